#include "LowSpeedInterceptor.h"

#include <QtGlobal>

#include <curl/curl.h>

namespace {

constexpr long LowSpeedLimitBytesPerSecond = 1024;
constexpr long LowSpeedTimeSeconds = 20;

} // namespace

namespace OssDownload {

LowSpeedInterceptor::~LowSpeedInterceptor() = default;

void LowSpeedInterceptor::interceptRequest(void *curlHandle, const std::shared_ptr<oss::HttpRequest> &)
{
    CURL *handle = static_cast<CURL *>(curlHandle);
    const CURLcode limitResult = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, LowSpeedLimitBytesPerSecond);
    const CURLcode timeResult = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, LowSpeedTimeSeconds);
    // The download still runs with the client's own low-speed settings, so this is only worth a warning.
    if (limitResult != CURLE_OK || timeResult != CURLE_OK)
        qWarning("Could not set OSS download low-speed options (%d, %d)", int(limitResult), int(timeResult));
}

} // namespace OssDownload
