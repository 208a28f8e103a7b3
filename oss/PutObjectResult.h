#pragma once

#include "Outcome.h"
#include "ServiceResult.h"

namespace oss {

class PutObjectResult : public ServiceResult
{
public:
    using ServiceResult::ServiceResult;
    PutObjectResult() = default;
    explicit PutObjectResult(ServiceResult info)
        : ServiceResult(std::move(info))
    { }
};

using PutObjectOutcome = Outcome<PutObjectResult>;

} // namespace oss
