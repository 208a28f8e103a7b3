#include "HttpInterceptor.h"

namespace oss {

HttpInterceptor::~HttpInterceptor() = default;

} // namespace oss
