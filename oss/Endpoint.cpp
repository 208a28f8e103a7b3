#include "Endpoint.h"

#include "AsciiText.h"
#include "RequestSigner.h"

#include <arpa/inet.h>

namespace oss {

namespace {

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

Endpoint::Endpoint(const std::string &endpoint)
{
    std::string rest = asciiTrimmed(endpoint, " \t\r\n");

    const auto schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos)
        rest = rest.substr(schemeEnd + 3);
    m_authority = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials in the authority are never sent anywhere.
    const auto at = m_authority.rfind('@');
    if (at != std::string::npos)
        m_authority = m_authority.substr(at + 1);

    if (!m_authority.empty() && m_authority.front() == '[') {
        const auto close = m_authority.find(']');
        m_host = m_authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        unsigned char address[16];
        m_isIpAddress = inet_pton(AF_INET6, m_host.c_str(), address) == 1;
    } else {
        m_host = m_authority.substr(0, m_authority.find(':'));
        unsigned char address[4];
        m_isIpAddress = inet_pton(AF_INET, m_host.c_str(), address) == 1;
    }
}

std::string Endpoint::objectUrl(const std::string &bucket, const std::string &key, bool isCname) const
{
    const std::string path = "/" + RequestSigner::uriEncode(key, true);
    if (m_isIpAddress)
        return "https://" + m_authority + "/" + bucket + path;
    if (isCname)
        return "https://" + m_authority + path;
    return "https://" + bucket + "." + m_authority + path;
}

std::string Endpoint::region() const
{
    const std::string host = asciiLower(m_host);
    const std::string suffix = ".aliyuncs.com";
    if (m_isIpAddress || !endsWith(host, suffix))
        return std::string();
    std::string label = host.substr(0, host.size() - suffix.size());
    label = label.substr(label.rfind('.') == std::string::npos ? 0 : label.rfind('.') + 1);
    if (label.compare(0, 4, "oss-") != 0)
        return std::string();
    std::string region = label.substr(4);
    if (endsWith(region, "-internal"))
        region.resize(region.size() - 9);
    // Global acceleration endpoints name no region.
    if (region.empty() || region.compare(0, 10, "accelerate") == 0)
        return std::string();
    return region;
}

} // namespace oss
