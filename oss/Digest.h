#pragma once

#include <string>

// The digests the request signatures are built from, all through OpenSSL's EVP interface. Inputs and raw outputs
// are byte strings.
namespace oss {

std::string hmacSha1(const std::string &key, const std::string &data);
std::string hmacSha256(const std::string &key, const std::string &data);
std::string sha256(const std::string &data);
std::string hexEncode(const std::string &raw);
std::string base64Encode(const std::string &raw);

} // namespace oss
