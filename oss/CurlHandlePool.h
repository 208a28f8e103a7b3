#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <vector>

namespace oss {

// Easy handles kept between requests. Each idle handle keeps its open connections, so a thread that takes a handle
// usually finds a connection to the endpoint ready; the handles also share TLS sessions and resolved names, so
// a new connection can resume a session instead of making a full handshake.
class CurlHandlePool
{
public:
    CurlHandlePool();
    ~CurlHandlePool();

    CurlHandlePool(const CurlHandlePool &) = delete;
    CurlHandlePool &operator=(const CurlHandlePool &) = delete;

    // A handle with none of the options of its previous request (connections and caches stay); null when libcurl
    // cannot make one.
    CURL *acquire();
    void release(CURL *handle);

private:
    static void lockShare(CURL *handle, curl_lock_data data, curl_lock_access access, void *pool);
    static void unlockShare(CURL *handle, curl_lock_data data, void *pool);

    std::mutex m_mutex;
    std::vector<CURL *> m_idle;
    CURLSH *m_share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_shareLocks;
};

} // namespace oss
