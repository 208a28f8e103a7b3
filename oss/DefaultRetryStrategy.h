#pragma once

#include "RetryStrategy.h"

namespace oss {

// The client's own rule: at most 3 retries, 300 ms doubled per retry, for server faults (5xx), a clock skew
// the server complains about, and transport failures that a new attempt can cure.
class DefaultRetryStrategy : public RetryStrategy
{
public:
    explicit DefaultRetryStrategy(long maxRetries = 3, long scaleFactorMs = 300);

    bool shouldRetry(const Error &error, long attemptedRetries) const override;
    long calcDelayTimeMs(const Error &error, long attemptedRetries) const override;

private:
    long m_maxRetries;
    long m_scaleFactorMs;
};

} // namespace oss
