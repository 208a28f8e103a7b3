#include "CurlHandlePool.h"

namespace oss {

namespace {
// More idle handles than threads that use one client at once only hold sockets open.
constexpr std::size_t MaxIdleHandles = 16;
} // namespace

CurlHandlePool::CurlHandlePool()
{
    m_share = curl_share_init();
    if (m_share) {
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CurlHandlePool::lockShare);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CurlHandlePool::unlockShare);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
}

CurlHandlePool::~CurlHandlePool()
{
    for (CURL *handle : m_idle)
        curl_easy_cleanup(handle);
    if (m_share)
        curl_share_cleanup(m_share);
}

CURL *CurlHandlePool::acquire()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            CURL *handle = m_idle.back();
            m_idle.pop_back();
            curl_easy_reset(handle);
            return handle;
        }
    }
    CURL *handle = curl_easy_init();
    if (handle && m_share)
        curl_easy_setopt(handle, CURLOPT_SHARE, m_share);
    return handle;
}

void CurlHandlePool::release(CURL *handle)
{
    if (!handle)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_idle.size() < MaxIdleHandles) {
            m_idle.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

void CurlHandlePool::lockShare(CURL *, curl_lock_data data, curl_lock_access, void *pool)
{
    static_cast<CurlHandlePool *>(pool)->m_shareLocks[static_cast<std::size_t>(data)].lock();
}

void CurlHandlePool::unlockShare(CURL *, curl_lock_data data, void *pool)
{
    static_cast<CurlHandlePool *>(pool)->m_shareLocks[static_cast<std::size_t>(data)].unlock();
}

} // namespace oss
