#pragma once

#include "HttpInterceptor.h"

namespace OssDownload {

// Makes the transport give up on a download that stays below 1024 bytes per second for 20 seconds, instead of
// the client's own far lower limit. Holds no state, so one object serves every request of a client at once.
// Only OssDownload::configure creates it.
class LowSpeedInterceptor : public oss::HttpInterceptor
{
public:
    ~LowSpeedInterceptor() override;
    void interceptRequest(void *curlHandle, const std::shared_ptr<oss::HttpRequest> &request) override;
};

} // namespace OssDownload
