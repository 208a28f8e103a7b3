#pragma once

#include <string>

namespace oss {

// Where requests go. Whatever scheme the endpoint was given with, requests use https.
class Endpoint
{
public:
    explicit Endpoint(const std::string &endpoint);

    // Host and optional port, as given (an IPv6 address in brackets).
    const std::string &authority() const { return m_authority; }
    const std::string &host() const { return m_host; }
    bool isIpAddress() const { return m_isIpAddress; }

    // An IP address is addressed path-style (/bucket/key); a CNAME endpoint is the bucket's own domain (/key);
    // otherwise the bucket goes in front of the host. The key is percent-encoded with "/" kept.
    std::string objectUrl(const std::string &bucket, const std::string &key, bool isCname) const;

    // The region of an "oss-<region>.aliyuncs.com" host (also "-internal" ones and with a bucket in front);
    // empty for any other host.
    std::string region() const;

private:
    std::string m_authority;
    std::string m_host;
    bool m_isIpAddress = false;
};

} // namespace oss
