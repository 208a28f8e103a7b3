#pragma once

#include "DefaultRetryStrategy.h"
#include "HttpInterceptor.h"
#include "RetryStrategy.h"

#include <memory>
#include <string>

namespace oss {

struct ClientConfiguration
{
    long connectTimeoutMs = 5000;
    // A transfer slower than lowSpeedLimit bytes per second for lowSpeedTime seconds is aborted (libcurl 28).
    long lowSpeedLimit = 1;
    long lowSpeedTime = 10;
    // Whole-request time limit; 0 means none.
    long requestTimeoutMs = 0;
    // The endpoint is the bucket's own domain: the bucket is not put in front of the host.
    bool isCname = false;
    // PEM file of certificate authorities trusted in addition to the system ones; empty = system ones only.
    std::string caFile;
    // Region for the V4 signature; empty = derived from an "oss-<region>.aliyuncs.com" endpoint, else V1 signing.
    std::string region;
    std::shared_ptr<RetryStrategy> retryStrategy = std::make_shared<DefaultRetryStrategy>();
    std::shared_ptr<HttpInterceptor> httpInterceptor;
};

} // namespace oss
