#pragma once

#include "Error.h"

namespace oss {

// Decides after a failed attempt whether the client tries again and how long it waits first.
// Called on the thread that performs the request; implementations must be safe for concurrent calls.
class RetryStrategy
{
public:
    virtual ~RetryStrategy();
    // attemptedRetries counts the retries already made (0 after the first attempt failed).
    virtual bool shouldRetry(const Error &error, long attemptedRetries) const = 0;
    virtual long calcDelayTimeMs(const Error &error, long attemptedRetries) const = 0;
};

} // namespace oss
