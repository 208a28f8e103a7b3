#include "Crc64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define GLIMTIDE_CRC64_CLMUL 1
#endif

namespace oss {

namespace {

// x^64 + x^62 + x^57 + ... (ECMA-182), without the x^64 term; and the same bits reversed for the reflected form.
constexpr std::uint64_t Polynomial = 0x42F0E1EBA9EA3693ULL;
constexpr std::uint64_t ReflectedPolynomial = 0xC96C5795D7870F42ULL;

using Tables = std::array<std::array<std::uint64_t, 256>, 8>;

constexpr Tables makeTables()
{
    Tables tables {};
    for (std::uint64_t n = 0; n < 256; ++n) {
        std::uint64_t crc = n;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ ReflectedPolynomial : crc >> 1;
        tables[0][n] = crc;
    }
    for (std::size_t n = 0; n < 256; ++n)
        for (std::size_t k = 1; k < 8; ++k)
            tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xff];
    return tables;
}

constexpr Tables tables = makeTables();

// The running state here is the register itself (not inverted).
std::uint64_t tableUpdate(std::uint64_t state, const unsigned char *p, std::size_t size)
{
    while (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        state ^= word;
        state = tables[7][state & 0xff] ^ tables[6][(state >> 8) & 0xff] ^ tables[5][(state >> 16) & 0xff]
            ^ tables[4][(state >> 24) & 0xff] ^ tables[3][(state >> 32) & 0xff] ^ tables[2][(state >> 40) & 0xff]
            ^ tables[1][(state >> 48) & 0xff] ^ tables[0][state >> 56];
        p += 8;
        size -= 8;
    }
    while (size--)
        state = tables[0][(state ^ *p++) & 0xff] ^ (state >> 8);
    return state;
}

#ifdef GLIMTIDE_CRC64_CLMUL

// In the reflected form a 64-bit word w stands for the polynomial sum(w_i * x^(63-i)); a carry-less product of two
// such words, read as a 128-bit reflected value, is x * a * b. Folding a 128-bit remainder A = H*x^64 + L forward by
// d bits therefore multiplies H by (x^(d+63) mod P) and L by (x^(d-1) mod P), both as reflected words.
std::uint64_t reflectedPowerOfX(unsigned exponent)
{
    std::uint64_t r = 1;
    for (unsigned i = 0; i < exponent; ++i)
        r = (r & (1ULL << 63)) ? (r << 1) ^ Polynomial : r << 1;
    std::uint64_t reflected = 0;
    for (int bit = 0; bit < 64; ++bit)
        if (r & (1ULL << bit))
            reflected |= 1ULL << (63 - bit);
    return reflected;
}

struct FoldConstants
{
    std::uint64_t by16Low = reflectedPowerOfX(128 + 63);
    std::uint64_t by16High = reflectedPowerOfX(128 - 1);
    std::uint64_t by64Low = reflectedPowerOfX(512 + 63);
    std::uint64_t by64High = reflectedPowerOfX(512 - 1);
};

const FoldConstants foldConstants;

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse2"))) std::uint64_t clmulUpdate(
    std::uint64_t state, const unsigned char *p, std::size_t size)
{
    const __m128i k16
        = _mm_set_epi64x(static_cast<long long>(foldConstants.by16High), static_cast<long long>(foldConstants.by16Low));
    const __m128i k64
        = _mm_set_epi64x(static_cast<long long>(foldConstants.by64High), static_cast<long long>(foldConstants.by64Low));
    auto load = [](const unsigned char *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); };

    // The running register joins the data by XOR into its first eight bytes.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi64_si128(static_cast<long long>(state)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    size -= 64;
    while (size >= 64) {
        x0 = fold(x0, k64, load(p));
        x1 = fold(x1, k64, load(p + 16));
        x2 = fold(x2, k64, load(p + 32));
        x3 = fold(x3, k64, load(p + 48));
        p += 64;
        size -= 64;
    }
    __m128i x = fold(x0, k16, x1);
    x = fold(x, k16, x2);
    x = fold(x, k16, x3);
    while (size >= 16) {
        x = fold(x, k16, load(p));
        p += 16;
        size -= 16;
    }
    // The remaining 128-bit value is reduced by running it through the table from a zero register.
    unsigned char folded[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(folded), x);
    return tableUpdate(tableUpdate(0, folded, sizeof folded), p, size);
}

bool hasClmul()
{
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return supported;
}

#endif

} // namespace

std::uint64_t Crc64::update(std::uint64_t crc, const void *data, std::size_t size)
{
#ifdef GLIMTIDE_CRC64_CLMUL
    if (size >= 64 && hasClmul())
        return ~clmulUpdate(~crc, static_cast<const unsigned char *>(data), size);
#endif
    return ~tableUpdate(~crc, static_cast<const unsigned char *>(data), size);
}

std::uint64_t Crc64::updatePortable(std::uint64_t crc, const void *data, std::size_t size)
{
    return ~tableUpdate(~crc, static_cast<const unsigned char *>(data), size);
}

} // namespace oss
