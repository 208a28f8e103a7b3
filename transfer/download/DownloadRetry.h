#pragma once

#include "RetryStrategy.h"

#include <functional>
#include <memory>

namespace OssDownload {

// Keeps the client from repeating a download that was aborted for low speed: that file goes back to the
// download batch at once. Nor does it repeat one whose local file failed for its folder (gone, full, read-only, a
// drive or share away): the transport reports that write as its own failure (libcurl 23), and a new attempt would
// fetch the object again only to fail alike. Every other decision is the wrapped strategy's. Only
// OssDownload::configure creates it.
class DownloadRetry : public oss::RetryStrategy
{
public:
    // While one lives, the download under way on its thread tells the rule why its local file failed: the errno
    // that errorOfLocalFile answers, 0 while it has not. The client retries on the thread that called it.
    class LocalFile
    {
    public:
        explicit LocalFile(std::function<int()> errorOfLocalFile);
        ~LocalFile();
        LocalFile(const LocalFile &) = delete;
        LocalFile &operator=(const LocalFile &) = delete;
    };

    explicit DownloadRetry(std::shared_ptr<oss::RetryStrategy> wrapped);
    ~DownloadRetry() override;

    bool shouldRetry(const oss::Error &error, long attemptedRetries) const override;
    long calcDelayTimeMs(const oss::Error &error, long attemptedRetries) const override;

private:
    std::shared_ptr<oss::RetryStrategy> m_wrapped;
};

} // namespace OssDownload
