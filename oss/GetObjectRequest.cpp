#include "GetObjectRequest.h"

namespace oss {

GetObjectRequest::GetObjectRequest(std::string bucket, std::string key)
    : m_bucket(std::move(bucket))
    , m_key(std::move(key))
{ }

} // namespace oss
