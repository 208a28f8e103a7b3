#pragma once

#include <string>

namespace oss {

// A failed storage request. Transport failures carry status 200000 + the libcurl result code and the code
// "ClientError:<status>"; failures answered by the server carry its HTTP status and the service's own error code.
class Error
{
public:
    Error() = default;
    Error(long status, std::string code, std::string message, std::string requestId = std::string());

    long status() const { return m_status; }
    const std::string &code() const { return m_code; }
    const std::string &message() const { return m_message; }
    const std::string &requestId() const { return m_requestId; }

    // Status of a transport failure for a libcurl result code.
    static constexpr long ClientErrorBase = 200000;
    // The code of a transport failure: this prefix and its status in decimal digits.
    static constexpr char ClientErrorPrefix[] = "ClientError:";
    static std::string clientErrorCode(long status);

private:
    long m_status = 0;
    std::string m_code;
    std::string m_message;
    std::string m_requestId;
};

} // namespace oss
