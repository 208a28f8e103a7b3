#pragma once

#include <atomic>
#include <thread>

// A plain HTTP server on 127.0.0.1 that answers one request with a long body sent at about 100 bytes per
// second: far below the download low-speed limit, far above the client's own.
class TricklingServer
{
public:
    TricklingServer();
    ~TricklingServer();

    TricklingServer(const TricklingServer &) = delete;
    TricklingServer &operator=(const TricklingServer &) = delete;

    bool isListening() const { return m_port != 0; }
    int port() const { return m_port; }

private:
    void serve();

    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};
