#pragma once

#include <cstddef>
#include <cstdint>

namespace oss {

// CRC-64/ECMA-182 in the reflected form the storage service sends as "x-oss-hash-crc64ecma" (the CRC-64 of xz:
// initial value and final XOR all ones). Downloads are checked with it at line speed, so on x86-64 processors
// with carry-less multiplication the data is folded 64 bytes at a time; elsewhere an 8-byte table is used.
class Crc64
{
public:
    // Continues crc (0 for an empty input) over size more bytes.
    static std::uint64_t update(std::uint64_t crc, const void *data, std::size_t size);
    // The same with the table only; the reference the folded form is tested against.
    static std::uint64_t updatePortable(std::uint64_t crc, const void *data, std::size_t size);
};

} // namespace oss
