#include "RequestSigner.h"

#include "AsciiText.h"
#include "Digest.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

namespace oss {

namespace {

const char V4Algorithm[] = "OSS4-HMAC-SHA256";
const char V4Product[] = "oss";
const char V4Terminator[] = "aliyun_v4_request";

// Spaces and tabs around a header's name and value are not signed.
std::string trimmed(const std::string &text)
{
    return asciiTrimmed(text, " \t");
}

// Lower-cased names with trimmed values, sorted by name; repeated names are joined with commas.
std::map<std::string, std::string> canonicalHeaders(const RequestSigner::Pairs &headers)
{
    std::map<std::string, std::string> result;
    for (const auto &header : headers) {
        const std::string name = asciiLower(trimmed(header.first));
        auto it = result.find(name);
        if (it == result.end())
            result.emplace(name, trimmed(header.second));
        else
            it->second += "," + trimmed(header.second);
    }
    return result;
}

std::string headerValue(const std::map<std::string, std::string> &headers, const std::string &name)
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isDefaultV4Header(const std::string &lowerName)
{
    return startsWith(lowerName, "x-oss-") || lowerName == "content-type" || lowerName == "content-md5";
}

std::tm utc(long long secondsSinceEpoch)
{
    const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm tm {};
    gmtime_r(&time, &tm);
    return tm;
}

std::string twoDigits(int value)
{
    return std::string { static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10) };
}

} // namespace

std::string RequestSigner::uriEncode(const std::string &text, bool keepSlash)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[c >> 4]);
            encoded.push_back(digits[c & 0x0f]);
        }
    }
    return encoded;
}

std::string RequestSigner::authorizationV1(const std::string &accessKeyId, const std::string &accessKeySecret,
    const std::string &method, const Pairs &headers, const std::string &resource)
{
    const auto canonical = canonicalHeaders(headers);
    std::string stringToSign = method + "\n" + headerValue(canonical, "content-md5") + "\n"
        + headerValue(canonical, "content-type") + "\n" + headerValue(canonical, "date") + "\n";
    for (const auto &header : canonical) {
        if (startsWith(header.first, "x-oss-"))
            stringToSign += header.first + ":" + header.second + "\n";
    }
    stringToSign += resource;
    return "OSS " + accessKeyId + ":" + base64Encode(hmacSha1(accessKeySecret, stringToSign));
}

std::string RequestSigner::authorizationV4(const std::string &accessKeyId, const std::string &accessKeySecret,
    const std::string &region, const std::string &method, const std::string &bucket, const std::string &key,
    const Pairs &query, const Pairs &headers, const std::vector<std::string> &additionalHeaders,
    const std::string &timestamp)
{
    const auto canonical = canonicalHeaders(headers);

    // Further headers count only when the request carries them with a value.
    std::set<std::string> additional;
    for (const auto &name : additionalHeaders) {
        const std::string lowerName = asciiLower(trimmed(name));
        if (!isDefaultV4Header(lowerName) && !headerValue(canonical, lowerName).empty())
            additional.insert(lowerName);
    }
    std::string additionalList;
    for (const auto &name : additional)
        additionalList += (additionalList.empty() ? "" : ";") + name;

    std::string uri = "/";
    if (!bucket.empty())
        uri += bucket + "/";
    uri += key;

    std::vector<std::pair<std::string, std::string>> encodedQuery;
    for (const auto &parameter : query)
        encodedQuery.emplace_back(uriEncode(parameter.first, false), uriEncode(parameter.second, false));
    std::sort(encodedQuery.begin(), encodedQuery.end());
    std::string canonicalQuery;
    for (const auto &parameter : encodedQuery) {
        if (!canonicalQuery.empty())
            canonicalQuery += "&";
        canonicalQuery += parameter.first;
        if (!parameter.second.empty())
            canonicalQuery += "=" + parameter.second;
    }

    std::string canonicalHeaderText;
    for (const auto &header : canonical) {
        if (isDefaultV4Header(header.first) || additional.count(header.first))
            canonicalHeaderText += header.first + ":" + header.second + "\n";
    }
    std::string payloadHash = headerValue(canonical, "x-oss-content-sha256");
    if (payloadHash.empty())
        payloadHash = "UNSIGNED-PAYLOAD";

    const std::string canonicalRequest = method + "\n" + uriEncode(uri, true) + "\n" + canonicalQuery + "\n"
        + canonicalHeaderText + "\n" + additionalList + "\n" + payloadHash;

    const std::string date = timestamp.substr(0, 8);
    const std::string scope = date + "/" + region + "/" + V4Product + "/" + V4Terminator;
    const std::string stringToSign
        = std::string(V4Algorithm) + "\n" + timestamp + "\n" + scope + "\n" + hexEncode(sha256(canonicalRequest));

    std::string signingKey = hmacSha256("aliyun_v4" + accessKeySecret, date);
    signingKey = hmacSha256(signingKey, region);
    signingKey = hmacSha256(signingKey, V4Product);
    signingKey = hmacSha256(signingKey, V4Terminator);
    const std::string signature = hexEncode(hmacSha256(signingKey, stringToSign));

    std::string authorization = std::string(V4Algorithm) + " Credential=" + accessKeyId + "/" + scope;
    if (!additionalList.empty())
        authorization += ",AdditionalHeaders=" + additionalList;
    return authorization + ",Signature=" + signature;
}

std::string RequestSigner::httpDate(long long secondsSinceEpoch)
{
    // Fixed English names: the locale must not change what is signed.
    static const char *const days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static const char *const months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const std::tm tm = utc(secondsSinceEpoch);
    return std::string(days[tm.tm_wday]) + ", " + twoDigits(tm.tm_mday) + " " + months[tm.tm_mon] + " "
        + std::to_string(tm.tm_year + 1900) + " " + twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":"
        + twoDigits(tm.tm_sec) + " GMT";
}

std::string RequestSigner::iso8601Basic(long long secondsSinceEpoch)
{
    const std::tm tm = utc(secondsSinceEpoch);
    return std::to_string(tm.tm_year + 1900) + twoDigits(tm.tm_mon + 1) + twoDigits(tm.tm_mday) + "T"
        + twoDigits(tm.tm_hour) + twoDigits(tm.tm_min) + twoDigits(tm.tm_sec) + "Z";
}

} // namespace oss
