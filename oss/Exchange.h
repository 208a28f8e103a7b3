#pragma once

#include "GetObjectRequest.h"
#include "RequestSigner.h"
#include "TransferProgress.h"

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <string>

namespace oss {

// One request with the state of its current attempt, and the libcurl callbacks that move its data.
struct Exchange
{
    // What the request is.
    bool isPut = false;
    std::string bucket;
    std::string key;
    std::string url;
    RequestSigner::Pairs contentHeaders; // Content-MD5, Content-Type, x-oss-meta-*
    const IOStreamFactory *responseStreamFactory = nullptr;
    const TransferProgressHandler *progress = nullptr;
    std::istream *body = nullptr;
    std::streamoff bodyStart = 0;
    std::int64_t bodyLength = 0;

    // The current attempt.
    RequestSigner::Pairs requestHeaders;
    long status = 0;
    bool headersComplete = false;
    std::string requestId;
    std::string eTag;
    std::string crcHeader;
    std::int64_t contentLength = -1;
    std::shared_ptr<std::iostream> stream;
    std::string errorBody;
    std::int64_t transferred = 0;
    std::uint64_t crc = 0;
    std::exception_ptr callbackException;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Clears the answer of a previous attempt and rewinds the upload body; false when it cannot be rewound.
    bool startAttempt();
    bool isSuccessStatus() const { return status >= 200 && status < 300; }
    // A body that goes to the caller: the answer of a successful download.
    bool bodyGoesToStream() const { return !isPut && isSuccessStatus(); }

    static std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *exchange);
    static std::size_t onWrite(char *data, std::size_t size, std::size_t count, void *exchange);
    static std::size_t onRead(char *buffer, std::size_t size, std::size_t count, void *exchange);
    static int onSeek(void *exchange, curl_off_t offset, int origin);

private:
    bool headerLine(const std::string &line);
    std::size_t write(const char *data, std::size_t size);
    std::size_t read(char *buffer, std::size_t size);
    void reportProgress(std::int64_t increment, std::int64_t total);
};

} // namespace oss
