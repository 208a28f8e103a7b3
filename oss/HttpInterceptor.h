#pragma once

#include "HttpRequest.h"

#include <memory>

namespace oss {

// A per-request hook: called with the request's libcurl easy handle (CURL *) after the client has set all of its
// own options and right before the transfer, on the thread that performs it. Whatever it sets on the handle
// lasts for that one request; the next request on the same handle starts from the client's own options again.
// One hook object serves every request of a client, several threads at once.
class HttpInterceptor
{
public:
    virtual ~HttpInterceptor();
    virtual void interceptRequest(void *curlHandle, const std::shared_ptr<HttpRequest> &request) = 0;
};

} // namespace oss
