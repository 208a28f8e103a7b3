#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// What every target shares: the input as bytes or text, silence for the log lines the parsers write for bad input,
// and a check that ends the run when a property of the parser does not hold.
namespace FuzzSupport {

// Called once by each target before its first input: no log output, a core application where a parser needs one.
void prepare();

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

inline QString text(const uint8_t *data, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
}

[[noreturn]] void fail(const char *what);

} // namespace FuzzSupport

#define FUZZ_EXPECT(condition)                                                                                         \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            FuzzSupport::fail(#condition);                                                                             \
    } while (false)
