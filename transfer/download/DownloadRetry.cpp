#include "DownloadRetry.h"

#include "FolderFault.h"
#include "OssTimeout.h"

#include <QString>

#include <curl/curl.h>

namespace OssDownload {

namespace {

thread_local std::function<int()> localFileError;

} // namespace

DownloadRetry::LocalFile::LocalFile(std::function<int()> errorOfLocalFile)
{
    localFileError = std::move(errorOfLocalFile);
}

DownloadRetry::LocalFile::~LocalFile()
{
    localFileError = nullptr;
}

DownloadRetry::DownloadRetry(std::shared_ptr<oss::RetryStrategy> wrapped)
    : m_wrapped(std::move(wrapped))
{ }

DownloadRetry::~DownloadRetry() = default;

bool DownloadRetry::shouldRetry(const oss::Error &error, long attemptedRetries) const
{
    // Result 28 is also a connection time-out, which a new attempt may well cure; only the low-speed abort is
    // taken out of the wrapped rule.
    if (error.status() == oss::Error::ClientErrorBase + CURLE_OPERATION_TIMEDOUT
        && lowSpeedMatch(timeoutDetail(QString::fromStdString(error.message()))).hasMatch())
        return false;
    if (error.status() == oss::Error::ClientErrorBase + CURLE_WRITE_ERROR && localFileError
        && FolderFault::concernsFolder(localFileError()))
        return false;
    return m_wrapped->shouldRetry(error, attemptedRetries);
}

long DownloadRetry::calcDelayTimeMs(const oss::Error &error, long attemptedRetries) const
{
    return m_wrapped->calcDelayTimeMs(error, attemptedRetries);
}

} // namespace OssDownload
