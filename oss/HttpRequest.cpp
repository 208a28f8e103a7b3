#include "HttpRequest.h"

namespace oss {

HttpRequest::HttpRequest(std::string method, std::string url, std::string bucket, std::string key)
    : m_method(std::move(method))
    , m_url(std::move(url))
    , m_bucket(std::move(bucket))
    , m_key(std::move(key))
{ }

} // namespace oss
