#include "RetryStrategy.h"

namespace oss {

RetryStrategy::~RetryStrategy() = default;

} // namespace oss
