#include "Exchange.h"

#include "AsciiText.h"
#include "Crc64.h"

#include <algorithm>
#include <cstdlib>

namespace oss {

namespace {

// An error body is only read for its code, message and request id.
constexpr std::size_t MaxErrorBodyBytes = 64 * 1024;

// A header line comes with its line end.
std::string trimmed(const std::string &text)
{
    return asciiTrimmed(text, " \t\r\n");
}

} // namespace

bool Exchange::startAttempt()
{
    requestHeaders.clear();
    status = 0;
    headersComplete = false;
    requestId.clear();
    eTag.clear();
    crcHeader.clear();
    contentLength = -1;
    stream.reset();
    errorBody.clear();
    transferred = 0;
    crc = 0;
    errorBuffer[0] = '\0';
    if (isPut) {
        body->clear();
        body->seekg(bodyStart);
        return !body->fail();
    }
    return true;
}

bool Exchange::headerLine(const std::string &line)
{
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new answer begins (after an interim "100 Continue" too): forget the previous one's headers.
        const auto space = line.find(' ');
        status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
        requestId.clear();
        eTag.clear();
        crcHeader.clear();
        contentLength = -1;
        return true;
    }
    if (trimmed(line).empty()) {
        if (status >= 100 && status < 200)
            return true;
        headersComplete = true;
        if (bodyGoesToStream()) {
            stream = (responseStreamFactory && *responseStreamFactory) ? (*responseStreamFactory)() : nullptr;
            // Without a stream the body has nowhere to go: the attempt ends as a write failure.
            return stream != nullptr;
        }
        return true;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return true;
    const std::string name = asciiLower(trimmed(line.substr(0, colon)));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "x-oss-request-id") {
        requestId = value;
    } else if (name == "etag") {
        eTag = value;
        if (eTag.size() >= 2 && eTag.front() == '"' && eTag.back() == '"')
            eTag = eTag.substr(1, eTag.size() - 2);
    } else if (name == "x-oss-hash-crc64ecma") {
        crcHeader = value;
    } else if (name == "content-length") {
        char *end = nullptr;
        const long long length = std::strtoll(value.c_str(), &end, 10);
        contentLength = (!value.empty() && end && *end == '\0' && length >= 0) ? length : -1;
    }
    return true;
}

std::size_t Exchange::write(const char *data, std::size_t size)
{
    if (!bodyGoesToStream()) {
        if (errorBody.size() < MaxErrorBodyBytes)
            errorBody.append(data, std::min(size, MaxErrorBodyBytes - errorBody.size()));
        return size;
    }
    if (!stream || !stream->write(data, static_cast<std::streamsize>(size)))
        return 0;
    if (!crcHeader.empty())
        crc = Crc64::update(crc, data, size);
    transferred += static_cast<std::int64_t>(size);
    reportProgress(static_cast<std::int64_t>(size), contentLength);
    return size;
}

std::size_t Exchange::read(char *buffer, std::size_t size)
{
    const std::int64_t left = bodyLength - transferred;
    if (left <= 0)
        return 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(size)));
    body->read(buffer, static_cast<std::streamsize>(wanted));
    const std::size_t got = static_cast<std::size_t>(body->gcount());
    // The body ended before its announced length (or could not be read): sending less would leave the server
    // waiting for the rest, so the attempt stops here.
    if (got == 0)
        return CURL_READFUNC_ABORT;
    transferred += static_cast<std::int64_t>(got);
    reportProgress(static_cast<std::int64_t>(got), bodyLength);
    return got;
}

void Exchange::reportProgress(std::int64_t increment, std::int64_t total)
{
    if (progress && *progress)
        (*progress)(increment, transferred, total);
}

// The callbacks run inside libcurl's C frames, so an exception thrown by the caller's factory, stream or progress
// handler is kept, the transfer is stopped, and the exception is thrown again once the handle is back in order.
std::size_t Exchange::onHeader(char *data, std::size_t size, std::size_t count, void *exchange)
{
    auto *self = static_cast<Exchange *>(exchange);
    try {
        return self->headerLine(std::string(data, size * count)) ? size * count : 0;
    } catch (...) {
        self->callbackException = std::current_exception();
        return 0;
    }
}

std::size_t Exchange::onWrite(char *data, std::size_t size, std::size_t count, void *exchange)
{
    auto *self = static_cast<Exchange *>(exchange);
    try {
        return self->write(data, size * count);
    } catch (...) {
        self->callbackException = std::current_exception();
        return 0;
    }
}

std::size_t Exchange::onRead(char *buffer, std::size_t size, std::size_t count, void *exchange)
{
    auto *self = static_cast<Exchange *>(exchange);
    try {
        return self->read(buffer, size * count);
    } catch (...) {
        self->callbackException = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

int Exchange::onSeek(void *exchange, curl_off_t offset, int origin)
{
    auto *self = static_cast<Exchange *>(exchange);
    if (origin != SEEK_SET || offset < 0 || offset > self->bodyLength)
        return CURL_SEEKFUNC_CANTSEEK;
    self->body->clear();
    self->body->seekg(self->bodyStart + static_cast<std::streamoff>(offset));
    if (self->body->fail())
        return CURL_SEEKFUNC_FAIL;
    self->transferred = offset;
    return CURL_SEEKFUNC_OK;
}

} // namespace oss
