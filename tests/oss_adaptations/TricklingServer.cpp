#include "TricklingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

constexpr int ChunkBytes = 100;
constexpr int ChunkIntervalMs = 1000;
constexpr int PollStepMs = 50;

bool waitReadable(int fd, const std::atomic<bool> &stop)
{
    while (!stop) {
        pollfd entry { fd, POLLIN, 0 };
        const int ready = ::poll(&entry, 1, PollStepMs);
        if (ready > 0)
            return true;
        if (ready < 0)
            return false;
    }
    return false;
}

} // namespace

TricklingServer::TricklingServer()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(m_listenFd, 1) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

TricklingServer::~TricklingServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

void TricklingServer::serve()
{
    if (!waitReadable(m_listenFd, m_stop))
        return;
    const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;

    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && waitReadable(client, m_stop)) {
        const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        request.append(buffer, size_t(count));
    }

    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nContent-Type: image/jpeg\r\n"
                               "Connection: close\r\n\r\n";
    bool open = ::send(client, header.data(), header.size(), MSG_NOSIGNAL) == ssize_t(header.size());
    const std::string chunk(ChunkBytes, 'x');
    auto next = std::chrono::steady_clock::now();
    while (open && !m_stop) {
        if (std::chrono::steady_clock::now() >= next) {
            open = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) == ssize_t(chunk.size());
            next += std::chrono::milliseconds(ChunkIntervalMs);
        }
        // A closed connection shows up as readable with nothing to read.
        pollfd entry { client, POLLIN, 0 };
        if (::poll(&entry, 1, PollStepMs) > 0 && ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
            open = false;
    }
    ::close(client);
}
