#pragma once

#include "TransferProgress.h"

#include <functional>
#include <iostream>
#include <memory>
#include <string>

namespace oss {

using IOStreamFactory = std::function<std::shared_ptr<std::iostream>()>;

class GetObjectRequest
{
public:
    GetObjectRequest(std::string bucket, std::string key);

    const std::string &bucket() const { return m_bucket; }
    const std::string &key() const { return m_key; }

    // Called once for every attempt that the server answers with success, also for an empty body, before any
    // body byte is written; an error body never reaches the stream. A null stream, or a stream that fails a write,
    // ends the attempt as a transport write failure (status 200023).
    void setResponseStreamFactory(IOStreamFactory factory) { m_factory = std::move(factory); }
    const IOStreamFactory &responseStreamFactory() const { return m_factory; }

    void setTransferProgress(TransferProgressHandler handler) { m_progress = std::move(handler); }
    const TransferProgressHandler &transferProgress() const { return m_progress; }

private:
    std::string m_bucket;
    std::string m_key;
    IOStreamFactory m_factory;
    TransferProgressHandler m_progress;
};

} // namespace oss
