#pragma once

#include "ObjectMetaData.h"
#include "TransferProgress.h"

#include <istream>
#include <memory>
#include <string>

namespace oss {

class PutObjectRequest
{
public:
    // The body is read from the content stream's current position to its end; the stream must be seekable, since
    // a retried request rewinds it to that position.
    PutObjectRequest(std::string bucket, std::string key, std::shared_ptr<std::istream> content,
        ObjectMetaData metaData = ObjectMetaData());

    const std::string &bucket() const { return m_bucket; }
    const std::string &key() const { return m_key; }
    const std::shared_ptr<std::istream> &content() const { return m_content; }

    ObjectMetaData &metaData() { return m_metaData; }
    const ObjectMetaData &metaData() const { return m_metaData; }

    void setTransferProgress(TransferProgressHandler handler) { m_progress = std::move(handler); }
    const TransferProgressHandler &transferProgress() const { return m_progress; }

private:
    std::string m_bucket;
    std::string m_key;
    std::shared_ptr<std::istream> m_content;
    ObjectMetaData m_metaData;
    TransferProgressHandler m_progress;
};

} // namespace oss
