#pragma once

#include <cstdint>
#include <functional>

namespace oss {

// Called on the performing thread as body bytes move: the bytes since the last call, the bytes of the body moved
// so far in this attempt (a retried request starts again from 0), and the body's total (-1 when unknown).
using TransferProgressHandler
    = std::function<void(std::int64_t increment, std::int64_t transferred, std::int64_t total)>;

} // namespace oss
