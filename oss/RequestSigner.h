#pragma once

#include <string>
#include <utility>
#include <vector>

namespace oss {

// The Authorization values of the storage service's two header signatures. Header names may come in any letter
// case; values are used as given (trimmed for the canonical form).
class RequestSigner
{
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    // V1: "OSS <keyId>:" + base64(hmac-sha1(secret, verb, Content-MD5, Content-Type, Date, canonical x-oss- headers,
    // resource)), the resource being "/bucket/key" with the key as it is (not encoded).
    static std::string authorizationV1(const std::string &accessKeyId, const std::string &accessKeySecret,
        const std::string &method, const Pairs &headers, const std::string &resource);

    // V4 ("OSS4-HMAC-SHA256"): HMAC-SHA256 with a key derived for the date, region and product. timestamp is the
    // "x-oss-date" value (yyyyMMddTHHmmssZ); query holds the parameters unencoded; additionalHeaders names further
    // headers to sign besides x-oss-*, Content-Type and Content-MD5.
    static std::string authorizationV4(const std::string &accessKeyId, const std::string &accessKeySecret,
        const std::string &region, const std::string &method, const std::string &bucket, const std::string &key,
        const Pairs &query, const Pairs &headers, const std::vector<std::string> &additionalHeaders,
        const std::string &timestamp);

    // The forms of the signing time: "Wed, 28 Dec 2022 10:27:41 GMT" and "20221228T102741Z".
    static std::string httpDate(long long secondsSinceEpoch);
    static std::string iso8601Basic(long long secondsSinceEpoch);

    // Percent-encoding (upper-case hex) of every byte but the ASCII unreserved characters A-Z a-z 0-9 - _ . ~ (and
    // "/" when keepSlash), whatever the process locale.
    static std::string uriEncode(const std::string &text, bool keepSlash);
};

} // namespace oss
