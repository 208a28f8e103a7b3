#include "Error.h"

namespace oss {

Error::Error(long status, std::string code, std::string message, std::string requestId)
    : m_status(status)
    , m_code(std::move(code))
    , m_message(std::move(message))
    , m_requestId(std::move(requestId))
{ }

std::string Error::clientErrorCode(long status)
{
    return ClientErrorPrefix + std::to_string(status);
}

} // namespace oss
