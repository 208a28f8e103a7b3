#pragma once

#include <map>
#include <string>

namespace oss {

// Headers sent with an uploaded object.
class ObjectMetaData
{
public:
    // Standard Base64 of the MD5 of the whole body; the server refuses the body when it does not match.
    void setContentMd5(const std::string &contentMd5) { m_contentMd5 = contentMd5; }
    const std::string &contentMd5() const { return m_contentMd5; }

    void setContentType(const std::string &contentType) { m_contentType = contentType; }
    const std::string &contentType() const { return m_contentType; }

    // Sent as "x-oss-meta-<name>" (name in lower case).
    void addUserMetadata(const std::string &name, const std::string &value);
    const std::map<std::string, std::string> &userMetadata() const { return m_userMetadata; }

private:
    std::string m_contentMd5;
    std::string m_contentType;
    std::map<std::string, std::string> m_userMetadata;
};

} // namespace oss
