#pragma once

#include <string>

namespace oss {

// The fields of the service's XML error body:
// <Error><Code>..</Code><Message>..</Message><RequestId>..</RequestId></Error>.
struct ErrorBody
{
    bool valid = false; // an <Error> element with a Code was found
    std::string code;
    std::string message;
    std::string requestId;

    static ErrorBody parse(const std::string &body);
};

} // namespace oss
