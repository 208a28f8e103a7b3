#pragma once

#include "Error.h"

#include <utility>

namespace oss {

// Either the result of a request or why it failed.
template <typename Result> class Outcome
{
public:
    Outcome(Result result)
        : m_success(true)
        , m_result(std::move(result))
    { }
    Outcome(Error error)
        : m_success(false)
        , m_error(std::move(error))
    { }

    bool isSuccess() const { return m_success; }
    const Error &error() const { return m_error; }
    const Result &result() const { return m_result; }

private:
    bool m_success;
    Result m_result;
    Error m_error;
};

} // namespace oss
