#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>

namespace oss {
class OssClient;
}

namespace OssDownload {

// A ready storage client with what belongs to its credential. It never changes once built, so the worker can
// replace or drop it in its cache while transfers on other threads still hold and use it.
class Source
{
public:
    Source(std::shared_ptr<const oss::OssClient> client, std::string bucket, QByteArray tokenDigest, QString rootPath)
        : client(std::move(client))
        , bucket(std::move(bucket))
        , tokenDigest(std::move(tokenDigest))
        , rootPath(std::move(rootPath))
    { }

    const std::shared_ptr<const oss::OssClient> client;
    const std::string bucket;
    // Raw SHA-256 of the security token: tells tokens apart without keeping one.
    const QByteArray tokenDigest;
    // Key prefix of uploaded objects; empty for download sources.
    const QString rootPath;
};

} // namespace OssDownload
