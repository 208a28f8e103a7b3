#include "ObjectMetaData.h"

#include <algorithm>
#include <cctype>

namespace oss {

void ObjectMetaData::addUserMetadata(const std::string &name, const std::string &value)
{
    std::string lower = name;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    m_userMetadata[lower] = value;
}

} // namespace oss
