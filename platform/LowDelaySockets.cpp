#include "LowDelaySockets.h"

#include <algorithm>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <dirent.h>
#endif

namespace {

template <typename Visit> void forEachDescriptor(Visit visit)
{
#ifdef Q_OS_LINUX
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return;
    const int own = ::dirfd(folder);
    while (const dirent *entry = ::readdir(folder)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        visit(int(fd));
    }
    ::closedir(folder);
#else
    // A program has few descriptors; the cap keeps a huge limit from costing a system call per possible number.
    const int limit = std::min(::getdtablesize(), 1 << 16);
    for (int fd = 0; fd < limit; ++fd)
        visit(fd);
#endif
}

bool isStreamPeerOnPort(int fd, quint16 port)
{
    sockaddr_storage peer {};
    socklen_t peerLength = sizeof peer;
    // Fails for anything that is not a connected socket.
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
        return false;
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
        return false;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port) == port;
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port) == port;
    return false;
}

} // namespace

int LowDelaySockets::enableForPeerPort(quint16 port)
{
    int changed = 0;
    forEachDescriptor([port, &changed](int fd) {
        if (!isStreamPeerOnPort(fd, port))
            return;
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) != 0 || noDelay)
            return;
        noDelay = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) == 0)
            ++changed;
    });
    return changed;
}
