#pragma once

#include <string>

namespace oss {

// What a request hook may know about the request it is called for. Signing headers are deliberately not part of
// it, so a hook cannot leak credentials into a log.
class HttpRequest
{
public:
    HttpRequest(std::string method, std::string url, std::string bucket, std::string key);

    const std::string &method() const { return m_method; }
    const std::string &url() const { return m_url; }
    const std::string &bucket() const { return m_bucket; }
    const std::string &key() const { return m_key; }

private:
    std::string m_method;
    std::string m_url;
    std::string m_bucket;
    std::string m_key;
};

} // namespace oss
