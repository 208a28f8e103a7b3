#include "Digest.h"

#include <openssl/evp.h>

#include <vector>

namespace oss {

namespace {

std::string hmac(const char *digest, const std::string &key, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outLength = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, sizeof out, &outLength))
        return std::string();
    return std::string(reinterpret_cast<const char *>(out), outLength);
}

} // namespace

std::string hmacSha1(const std::string &key, const std::string &data)
{
    return hmac("SHA1", key, data);
}

std::string hmacSha256(const std::string &key, const std::string &data)
{
    return hmac("SHA256", key, data);
}

std::string sha256(const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (!EVP_Digest(data.data(), data.size(), out, &outLength, EVP_sha256(), nullptr))
        return std::string();
    return std::string(reinterpret_cast<const char *>(out), outLength);
}

std::string hexEncode(const std::string &raw)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0x0f]);
    }
    return hex;
}

std::string base64Encode(const std::string &raw)
{
    std::vector<unsigned char> out(4 * ((raw.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(
        out.data(), reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()));
    return std::string(reinterpret_cast<const char *>(out.data()), static_cast<std::size_t>(length));
}

} // namespace oss
