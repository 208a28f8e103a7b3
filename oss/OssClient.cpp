#include "OssClient.h"

#include "CurlHandlePool.h"
#include "Endpoint.h"
#include "ErrorBody.h"
#include "Exchange.h"
#include "RequestSigner.h"

#include <curl/curl.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace oss {

namespace {

const char UserAgent[] = "glimtide-oss/1.0";

Error transportError(CURLcode code, const std::string &detail, const std::string &requestId)
{
    const long status = Error::ClientErrorBase + static_cast<long>(code);
    return Error(
        status, Error::clientErrorCode(status), std::string(curl_easy_strerror(code)) + "." + detail, requestId);
}

Error serverError(const Exchange &exchange)
{
    const ErrorBody body = ErrorBody::parse(exchange.errorBody);
    if (body.valid)
        return Error(
            exchange.status, body.code, body.message, body.requestId.empty() ? exchange.requestId : body.requestId);
    // Something other than the service answered (a proxy, a load balancer): keep its status and a short text.
    std::string message = exchange.errorBody.substr(0, 256);
    if (message.empty())
        message = "HTTP status " + std::to_string(exchange.status);
    return Error(exchange.status, "ServerError:" + std::to_string(exchange.status), message, exchange.requestId);
}

// Returns the handle to the pool and frees the header list however the attempt ends.
class AttemptResources
{
public:
    explicit AttemptResources(CurlHandlePool &pool)
        : m_pool(pool)
        , handle(pool.acquire())
    { }
    ~AttemptResources()
    {
        if (headers)
            curl_slist_free_all(headers);
        m_pool.release(handle);
    }
    AttemptResources(const AttemptResources &) = delete;
    AttemptResources &operator=(const AttemptResources &) = delete;

private:
    CurlHandlePool &m_pool;

public:
    CURL *handle;
    curl_slist *headers = nullptr;
};

} // namespace

OssClient::OssClient(const std::string &endpoint, const std::string &accessKeyId, const std::string &accessKeySecret,
    const std::string &securityToken, const ClientConfiguration &configuration)
    : m_endpoint(std::make_unique<Endpoint>(endpoint))
    , m_accessKeyId(accessKeyId)
    , m_accessKeySecret(accessKeySecret)
    , m_securityToken(securityToken)
    , m_configuration(configuration)
    , m_region(configuration.region.empty() ? m_endpoint->region() : configuration.region)
    , m_pool(std::make_unique<CurlHandlePool>())
{ }

OssClient::~OssClient() = default;

GetObjectOutcome OssClient::GetObject(const GetObjectRequest &request) const
{
    if (request.bucket().empty() || request.key().empty())
        return Error(0, "ValidateError", "The bucket name and the object key must not be empty.");
    Exchange exchange;
    exchange.bucket = request.bucket();
    exchange.key = request.key();
    exchange.url = m_endpoint->objectUrl(exchange.bucket, exchange.key, m_configuration.isCname);
    exchange.responseStreamFactory = &request.responseStreamFactory();
    exchange.progress = &request.transferProgress();
    Error error;
    if (!perform(exchange, error))
        return error;
    return GetObjectResult(
        ServiceResult(exchange.requestId, exchange.status, exchange.contentLength, exchange.eTag), exchange.stream);
}

PutObjectOutcome OssClient::PutObject(const PutObjectRequest &request) const
{
    if (request.bucket().empty() || request.key().empty())
        return Error(0, "ValidateError", "The bucket name and the object key must not be empty.");
    std::istream *body = request.content().get();
    if (!body || !*body)
        return Error(0, "ValidateError", "The request body stream is not readable.");
    // The length is sent ahead, and each retry rewinds to where the body began. A stream that was read to its end
    // before only has its end-of-file mark, which would make every position query fail.
    body->clear(body->rdstate() & ~std::ios::eofbit);
    const std::streamoff start = body->tellg();
    body->seekg(0, std::ios::end);
    const std::streamoff end = body->tellg();
    body->seekg(start);
    if (start < 0 || end < start || body->fail())
        return Error(0, "ValidateError", "The request body stream is not seekable.");

    Exchange exchange;
    exchange.isPut = true;
    exchange.bucket = request.bucket();
    exchange.key = request.key();
    exchange.url = m_endpoint->objectUrl(exchange.bucket, exchange.key, m_configuration.isCname);
    exchange.body = body;
    exchange.bodyStart = start;
    exchange.bodyLength = end - start;
    exchange.progress = &request.transferProgress();
    const ObjectMetaData &meta = request.metaData();
    if (!meta.contentMd5().empty())
        exchange.contentHeaders.emplace_back("Content-MD5", meta.contentMd5());
    if (!meta.contentType().empty())
        exchange.contentHeaders.emplace_back("Content-Type", meta.contentType());
    for (const auto &entry : meta.userMetadata())
        exchange.contentHeaders.emplace_back("x-oss-meta-" + entry.first, entry.second);
    Error error;
    if (!perform(exchange, error))
        return error;
    return PutObjectResult(ServiceResult(exchange.requestId, exchange.status, exchange.contentLength, exchange.eTag));
}

bool OssClient::perform(Exchange &exchange, Error &error) const
{
    const std::shared_ptr<RetryStrategy> strategy = m_configuration.retryStrategy;
    for (long retries = 0;; ++retries) {
        if (attempt(exchange, error))
            return true;
        if (!strategy || !strategy->shouldRetry(error, retries))
            return false;
        const long delayMs = strategy->calcDelayTimeMs(error, retries);
        if (delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
}

void OssClient::sign(Exchange &exchange) const
{
    const long long now = static_cast<long long>(std::time(nullptr));
    RequestSigner::Pairs headers = exchange.contentHeaders;
    if (!m_securityToken.empty())
        headers.emplace_back("x-oss-security-token", m_securityToken);
    headers.emplace_back("Date", RequestSigner::httpDate(now));
    const std::string method = exchange.isPut ? "PUT" : "GET";
    std::string authorization;
    if (!m_region.empty()) {
        const std::string timestamp = RequestSigner::iso8601Basic(now);
        headers.emplace_back("x-oss-date", timestamp);
        headers.emplace_back("x-oss-content-sha256", "UNSIGNED-PAYLOAD");
        authorization = RequestSigner::authorizationV4(m_accessKeyId, m_accessKeySecret, m_region, method,
            exchange.bucket, exchange.key, {}, headers, {}, timestamp);
    } else {
        authorization = RequestSigner::authorizationV1(
            m_accessKeyId, m_accessKeySecret, method, headers, "/" + exchange.bucket + "/" + exchange.key);
    }
    headers.emplace_back("Authorization", authorization);
    exchange.requestHeaders = std::move(headers);
}

bool OssClient::attempt(Exchange &exchange, Error &error) const
{
    if (!exchange.startAttempt()) {
        error = transportError(CURLE_SEND_FAIL_REWIND, "The request body could not be rewound.", std::string());
        return false;
    }
    AttemptResources resources(*m_pool);
    CURL *handle = resources.handle;
    if (!handle) {
        error = transportError(CURLE_FAILED_INIT, "No transfer handle.", std::string());
        return false;
    }

    sign(exchange);
    for (const auto &header : exchange.requestHeaders)
        resources.headers = curl_slist_append(resources.headers, (header.first + ": " + header.second).c_str());
    // The server answers an upload only after the whole body, so waiting for "100 Continue" would only cost time.
    resources.headers = curl_slist_append(resources.headers, "Expect:");

    curl_easy_setopt(handle, CURLOPT_URL, exchange.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, UserAgent);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, resources.headers);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, exchange.errorBuffer);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, m_configuration.connectTimeoutMs);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, m_configuration.lowSpeedLimit);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, m_configuration.lowSpeedTime);
    if (m_configuration.requestTimeoutMs > 0)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, m_configuration.requestTimeoutMs);
    // Trusted in addition to the system store, which stays in use through libcurl's CA path.
    if (!m_configuration.caFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, m_configuration.caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    if (exchange.isPut) {
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, &Exchange::onRead);
        curl_easy_setopt(handle, CURLOPT_READDATA, &exchange);
        curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &Exchange::onSeek);
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, &exchange);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(exchange.bodyLength));
    }

    if (m_configuration.httpInterceptor) {
        const auto request = std::make_shared<HttpRequest>(
            exchange.isPut ? "PUT" : "GET", exchange.url, exchange.bucket, exchange.key);
        m_configuration.httpInterceptor->interceptRequest(handle, request);
    }

    const CURLcode code = curl_easy_perform(handle);
    if (exchange.callbackException)
        std::rethrow_exception(exchange.callbackException);

    if (code != CURLE_OK) {
        error = transportError(code, exchange.errorBuffer, exchange.requestId);
        return false;
    }
    if (!exchange.isSuccessStatus()) {
        error = serverError(exchange);
        return false;
    }
    if (exchange.isPut)
        return true;

    if (!exchange.stream || !exchange.stream->flush()) {
        error = transportError(CURLE_WRITE_ERROR, "The response stream could not be written.", exchange.requestId);
        return false;
    }
    if (!exchange.crcHeader.empty()) {
        char *end = nullptr;
        const unsigned long long expected = std::strtoull(exchange.crcHeader.c_str(), &end, 10);
        if (!end || *end != '\0' || expected != exchange.crc) {
            error = Error(exchange.status, "CrcCheckError",
                "The CRC-64 of the received body does not match x-oss-hash-crc64ecma.", exchange.requestId);
            return false;
        }
    }
    return true;
}

} // namespace oss
