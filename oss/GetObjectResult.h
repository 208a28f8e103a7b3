#pragma once

#include "Outcome.h"
#include "ServiceResult.h"

#include <iostream>
#include <memory>

namespace oss {

class GetObjectResult : public ServiceResult
{
public:
    GetObjectResult() = default;
    GetObjectResult(ServiceResult info, std::shared_ptr<std::iostream> content)
        : ServiceResult(std::move(info))
        , m_content(std::move(content))
    { }

    // The stream the response-stream factory gave for the successful attempt, holding the whole body.
    const std::shared_ptr<std::iostream> &content() const { return m_content; }

private:
    std::shared_ptr<std::iostream> m_content;
};

using GetObjectOutcome = Outcome<GetObjectResult>;

} // namespace oss
