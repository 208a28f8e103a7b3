#include "DefaultRetryStrategy.h"

#include <algorithm>

namespace oss {

namespace {

// libcurl results after which the same request may well succeed: could not connect (7), body cut short (18),
// write into the output failed (23), timed out (28), empty reply (52), send and receive failures (55, 56),
// and a rewind of the upload body failed (65).
bool isRetryableTransportCode(long curlCode)
{
    switch (curlCode) {
    case 7:
    case 18:
    case 23:
    case 28:
    case 52:
    case 55:
    case 56:
    case 65:
        return true;
    default:
        return false;
    }
}

} // namespace

DefaultRetryStrategy::DefaultRetryStrategy(long maxRetries, long scaleFactorMs)
    : m_maxRetries(maxRetries)
    , m_scaleFactorMs(scaleFactorMs)
{ }

bool DefaultRetryStrategy::shouldRetry(const Error &error, long attemptedRetries) const
{
    if (attemptedRetries >= m_maxRetries)
        return false;
    const long status = error.status();
    if (status >= 500 && status < 600)
        return true;
    if (status == 403 && error.code() == "RequestTimeTooSkewed")
        return true;
    if (status > Error::ClientErrorBase)
        return isRetryableTransportCode(status - Error::ClientErrorBase);
    return false;
}

long DefaultRetryStrategy::calcDelayTimeMs(const Error &, long attemptedRetries) const
{
    const long shift = std::clamp(attemptedRetries, 0L, 20L);
    return m_scaleFactorMs * (1L << shift);
}

} // namespace oss
