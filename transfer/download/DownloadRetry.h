#pragma once

#include "RetryStrategy.h"

#include <memory>

namespace OssDownload {

// Keeps the client from repeating a download that was aborted for low speed: that file goes back to the
// download batch at once. Every other decision is the wrapped strategy's. Only OssDownload::configure creates it.
class DownloadRetry : public oss::RetryStrategy
{
public:
    explicit DownloadRetry(std::shared_ptr<oss::RetryStrategy> wrapped);
    ~DownloadRetry() override;

    bool shouldRetry(const oss::Error &error, long attemptedRetries) const override;
    long calcDelayTimeMs(const oss::Error &error, long attemptedRetries) const override;

private:
    std::shared_ptr<oss::RetryStrategy> m_wrapped;
};

} // namespace OssDownload
