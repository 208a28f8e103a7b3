// The storage server's XML error body.
#include "ErrorBody.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    oss::ErrorBody::parse(std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}
