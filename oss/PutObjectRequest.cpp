#include "PutObjectRequest.h"

namespace oss {

PutObjectRequest::PutObjectRequest(
    std::string bucket, std::string key, std::shared_ptr<std::istream> content, ObjectMetaData metaData)
    : m_bucket(std::move(bucket))
    , m_key(std::move(key))
    , m_content(std::move(content))
    , m_metaData(std::move(metaData))
{ }

} // namespace oss
