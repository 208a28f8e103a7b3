#include "Sdk.h"

#include <curl/curl.h>

#include <signal.h>

#include <atomic>
#include <mutex>

namespace oss {

namespace {
std::mutex sdkMutex;
std::atomic<bool> sdkInitialized { false };
} // namespace

void InitializeSdk()
{
    std::lock_guard<std::mutex> lock(sdkMutex);
    if (sdkInitialized)
        return;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Transfers run with signals off (several threads at once), so a write into a connection the server has closed
    // must not end the process: SIGPIPE is ignored unless the program has its own handler.
    struct sigaction current = {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
    sdkInitialized = true;
}

void ShutdownSdk()
{
    std::lock_guard<std::mutex> lock(sdkMutex);
    if (!sdkInitialized)
        return;
    curl_global_cleanup();
    sdkInitialized = false;
}

bool IsSdkInitialized()
{
    return sdkInitialized;
}

} // namespace oss
