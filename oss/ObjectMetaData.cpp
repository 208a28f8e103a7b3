#include "ObjectMetaData.h"

#include "AsciiText.h"

namespace oss {

void ObjectMetaData::addUserMetadata(const std::string &name, const std::string &value)
{
    m_userMetadata[asciiLower(name)] = value;
}

} // namespace oss
