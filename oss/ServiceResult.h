#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace oss {

// What every successful answer tells.
class ServiceResult
{
public:
    ServiceResult() = default;
    ServiceResult(std::string requestId, long httpStatus, std::int64_t contentLength, std::string eTag)
        : m_requestId(std::move(requestId))
        , m_httpStatus(httpStatus)
        , m_contentLength(contentLength)
        , m_eTag(std::move(eTag))
    { }

    const std::string &requestId() const { return m_requestId; }
    long httpStatus() const { return m_httpStatus; }
    // The answer's Content-Length; -1 when the server sent none.
    std::int64_t contentLength() const { return m_contentLength; }
    // Without the surrounding quotes.
    const std::string &eTag() const { return m_eTag; }

private:
    std::string m_requestId;
    long m_httpStatus = 0;
    std::int64_t m_contentLength = -1;
    std::string m_eTag;
};

} // namespace oss
