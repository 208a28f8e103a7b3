// A TCP relay that makes a server on 127.0.0.1 look far away to the benchmarks, which have no netem to ask: every
// byte read from one side leaves toward the other half a round trip later, and with a line rate no faster than that
// rate, shared by all the connections of one direction as they would share one line. Bytes pass untouched, so TLS
// runs end to end between the client and the real server and its certificate for 127.0.0.1 still verifies.
//
//   glimtide_delay_proxy --listen-port P --target-host IPV4 --target-port T --rtt-ms R [--line-mbit N]
//
// Listens on 127.0.0.1 only (port 0: any free one) and prints {"port": N} as its first line once it listens.
// Runs until it is terminated or the thread that started it ends.
//
// Each connection also waits one round trip before its first bytes leave the client's side: the client's connect()
// returns at once here, where over a real line the handshake would take that round trip, and a client that opens
// more connections has to pay for them as it would there. Only the delay and the line are modelled, not TCP's
// window growth: the proxy reads as fast as the client writes, up to a bound per connection.
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// Big reads keep the relay's cost per byte low enough for well over 1 GB/s on loopback. Each read lands in a
// buffer of its own that is queued as it is, and comes back to be read into again once sent: no copy in the
// proxy and no fresh pages to fault in.
constexpr std::size_t kReadSize = 1 << 20;
constexpr std::size_t kSpareBuffers = 64;
// A read this small is copied out of its buffer before it is queued, so that the buffers held for the round trip
// are at least a quarter full.
constexpr std::size_t kCopyBelow = kReadSize / 4;
// What one direction of one connection may hold at once: enough for more than 1 GB/s at a 50 ms round trip, so
// the proxy never becomes the bottleneck it is meant to leave to the line.
constexpr std::size_t kFlowCap = 32u << 20;
// How much of the line's future a direction may have queued before it stops reading: a short queue, so that a
// request on one connection is not stuck behind seconds of another's bulk data, yet long enough to keep the line
// busy between two wake-ups.
constexpr std::int64_t kLineBacklogNs = 5'000'000;
// A read under a line rate takes at most about a millisecond of the line, so that connections sharing it take
// turns at a fine grain.
constexpr std::int64_t kLineChunkNs = 1'000'000;
constexpr std::size_t kMinLineChunk = 16 * 1024;

std::int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "glimtide_delay_proxy: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// One direction's line: a queue that sends one byte after the other at the line rate.
struct Line {
    double nsPerByte = 0;    // 0: no line rate
    std::int64_t freeAt = 0; // when the line will have sent everything it accepted so far
    std::size_t chunk = kReadSize; // the most one read takes
};

struct Chunk {
    std::int64_t due;
    std::vector<char> data; // its bytes still to send are [sent, size)
    std::size_t size;
    std::size_t sent;
};

// One direction of one connection.
struct Flow {
    int from = -1;
    int to = -1;
    Line *line = nullptr;
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    std::int64_t notBefore = 0; // nothing read from `from` leaves before this (the handshake's round trip)
    bool readEnded = false;     // `from` sent its end (or failed); it is passed on once the queue is delivered
    std::int64_t endDue = 0;
    bool blocked = false;       // `to` took no more; wait for it to be writable
    bool done = false;          // the end is passed on, or `to` failed and the rest is dropped
};

struct Connection;

// What an epoll event points at.
struct Side {
    Connection *connection;
    bool server;
};

struct Connection {
    Flow up;   // client to server
    Flow down; // server to client
    Side clientSide{this, false};
    Side serverSide{this, true};
    bool connecting = true;
    bool closed = false;
    std::uint32_t clientMask = 0; // what each socket is registered for; 0: not registered
    std::uint32_t serverMask = 0;
};

struct Options {
    int listenPort = -1;
    std::string targetHost;
    int targetPort = -1;
    double rttMs = -1;
    double lineMbit = 0;
};

bool parseNumber(const char *text, double low, double high, double &out)
{
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno || end == text || *end || !(value >= low && value <= high))
        return false;
    out = value;
    return true;
}

Options parseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char *value = argv[i + 1];
        double number = 0;
        bool ok = true;
        if (name == "--listen-port" && (ok = parseNumber(value, 0, 65535, number)))
            options.listenPort = int(number);
        else if (name == "--target-port" && (ok = parseNumber(value, 1, 65535, number)))
            options.targetPort = int(number);
        else if (name == "--rtt-ms" && (ok = parseNumber(value, 0, 600'000, number)))
            options.rttMs = number;
        else if (name == "--line-mbit" && (ok = parseNumber(value, 0.001, 1e6, number)))
            options.lineMbit = number;
        else if (name == "--target-host")
            options.targetHost = value;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "glimtide_delay_proxy: bad option %s %s\n", name.c_str(), value);
            std::exit(2);
        }
    }
    if (argc % 2 == 0 || options.listenPort < 0 || options.targetPort < 0 || options.rttMs < 0
        || options.targetHost.empty()) {
        std::fprintf(stderr, "usage: glimtide_delay_proxy --listen-port P --target-host IPV4 --target-port T "
                             "--rtt-ms R [--line-mbit N]\n");
        std::exit(2);
    }
    return options;
}

class Proxy {
public:
    explicit Proxy(const Options &options) : halfRttNs_(std::int64_t(options.rttMs * 1e6 / 2)),
                                             rttNs_(2 * halfRttNs_)
    {
        target_.sin_family = AF_INET;
        target_.sin_port = htons(std::uint16_t(options.targetPort));
        // A numeric address only: nothing is looked up, so the target is exactly what the caller named.
        if (inet_pton(AF_INET, options.targetHost.c_str(), &target_.sin_addr) != 1) {
            std::fprintf(stderr, "glimtide_delay_proxy: --target-host must be an IPv4 address\n");
            std::exit(2);
        }
        if (options.lineMbit > 0) {
            const double bytesPerNs = options.lineMbit * 1e6 / 8 / 1e9;
            for (Line *line : {&upLine_, &downLine_}) {
                line->nsPerByte = 1 / bytesPerNs;
                line->chunk = std::clamp(std::size_t(bytesPerNs * kLineChunkNs), kMinLineChunk, kReadSize);
            }
        }

        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (epoll_ < 0 || timer_ < 0 || listener_ < 0)
            fail("setup");
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(options.listenPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 || listen(listener_, 512) < 0)
            fail("listen");
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        add(listener_, EPOLLIN, &listener_);
        add(timer_, EPOLLIN, &timer_);
    }

    int port() const { return port_; }

    [[noreturn]] void run()
    {
        epoll_event events[256];
        for (;;) {
            const int count = epoll_wait(epoll_, events, 256, -1);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                fail("epoll_wait");
            }
            std::int64_t now = nowNs();
            for (int i = 0; i < count; ++i) {
                void *tag = events[i].data.ptr;
                if (tag == &listener_) {
                    acceptAll(now);
                } else if (tag == &timer_) {
                    std::uint64_t expirations;
                    while (read(timer_, &expirations, sizeof expirations) > 0) {
                    }
                    armed_ = INT64_MAX; // spent: the next wake time is armed whatever it is
                } else {
                    handle(*static_cast<Side *>(tag), events[i].events, now);
                }
            }
            // Deliver whatever came due, pass on ends, close what is finished; then wait for the earliest due time.
            now = nowNs();
            std::int64_t wake = INT64_MAX;
            for (auto &connection : connections_) {
                if (connection->closed)
                    continue;
                for (Flow *flow : {&connection->up, &connection->down})
                    flush(*flow, *connection, now);
                if (connection->up.done && connection->down.done) {
                    close(*connection, false);
                    continue;
                }
                for (Flow *flow : {&connection->up, &connection->down})
                    wake = std::min(wake, wakeTime(*flow, *connection, now));
                updateInterest(*connection, now);
            }
            connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                               [](const auto &c) { return c->closed; }),
                               connections_.end());
            armTimer(wake);
        }
    }

private:
    void add(int fd, std::uint32_t events, void *tag)
    {
        epoll_event event{};
        event.events = events;
        event.data.ptr = tag;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) < 0)
            fail("epoll_ctl");
    }

    void acceptAll(std::int64_t now)
    {
        for (;;) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
                    std::fprintf(stderr, "glimtide_delay_proxy: accept: %s\n", std::strerror(errno));
                return;
            }
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (server < 0) {
                ::close(client);
                continue;
            }
            const int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto connection = std::make_unique<Connection>();
            Connection &c = *connection;
            c.up.from = c.down.to = client;
            c.up.to = c.down.from = server;
            c.up.line = &upLine_;
            c.down.line = &downLine_;
            c.up.notBefore = now + rttNs_;
            if (connect(server, reinterpret_cast<const sockaddr *>(&target_), sizeof target_) == 0)
                c.connecting = false;
            else if (errno != EINPROGRESS) {
                close(c, true);
                continue;
            }
            connections_.push_back(std::move(connection));
            updateInterest(c, now);
        }
    }

    void handle(Side &side, std::uint32_t events, std::int64_t now)
    {
        Connection &c = *side.connection;
        if (c.closed)
            return;
        if (side.server && c.connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(c.up.to, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error) {
                // Refused by the target: the client is refused too, as directly as the proxy can say so.
                close(c, true);
                return;
            }
            c.connecting = false;
            return;
        }
        Flow &outgoing = side.server ? c.down : c.up; // the flow this socket feeds
        Flow &incoming = side.server ? c.up : c.down; // the flow that writes into it
        // An error or hang-up is surfaced by the next read or write, which ends the flow concerned.
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
            incoming.blocked = false;
        if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && canRead(outgoing))
            readOnce(outgoing, c, now);
    }

    static bool canRead(const Flow &flow) { return !flow.readEnded && !flow.done && flow.queued < kFlowCap; }

    // One read per readiness, so that connections readable together take turns on a shared line.
    void readOnce(Flow &flow, Connection &c, std::int64_t now)
    {
        std::vector<char> buffer = takeBuffer();
        const std::size_t room = std::min(flow.line->chunk, kFlowCap - flow.queued);
        const ssize_t count = recv(flow.from, buffer.data(), room, 0);
        if (count <= 0)
            giveBack(std::move(buffer));
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        std::int64_t leaves = std::max(now, flow.notBefore);
        if (flow.line->nsPerByte > 0 && count > 0) {
            const std::int64_t onLine = std::int64_t(double(count) * flow.line->nsPerByte);
            flow.line->freeAt = std::max(leaves, flow.line->freeAt) + onLine;
            leaves = flow.line->freeAt;
        }
        const std::int64_t due = leaves + halfRttNs_;
        if (count <= 0) {
            // The end (or a reset, whose sender is gone: what it sent is still delivered) follows the data.
            flow.readEnded = true;
            flow.endDue = std::max(due, flow.line->nsPerByte > 0 ? flow.line->freeAt + halfRttNs_ : due);
            return;
        }
        const std::size_t size = std::size_t(count);
        std::size_t sent = 0;
        if (flow.queue.empty() && due <= now && !c.connecting && !flow.blocked) {
            // Nothing to wait for (round trip 0): pass the bytes straight on.
            const ssize_t written = send(flow.to, buffer.data(), size, MSG_NOSIGNAL);
            if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                giveBack(std::move(buffer));
                drop(flow);
                return;
            }
            sent = written > 0 ? std::size_t(written) : 0;
            if (sent < size)
                flow.blocked = true;
        }
        if (sent == size) {
            giveBack(std::move(buffer));
            return;
        }
        flow.queued += size - sent;
        if (size - sent < kCopyBelow) {
            std::vector<char> copy(buffer.data() + sent, buffer.data() + size);
            flow.queue.push_back(Chunk{due, std::move(copy), size - sent, 0});
            giveBack(std::move(buffer));
        } else {
            flow.queue.push_back(Chunk{due, std::move(buffer), size, sent});
        }
    }

    std::vector<char> takeBuffer()
    {
        if (spare_.empty())
            return std::vector<char>(kReadSize);
        std::vector<char> buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }

    void giveBack(std::vector<char> &&buffer)
    {
        if (buffer.size() == kReadSize && spare_.size() < kSpareBuffers)
            spare_.push_back(std::move(buffer));
    }

    // The receiving side is gone: what is still queued for it can go nowhere.
    void drop(Flow &flow)
    {
        flow.queue.clear();
        flow.queued = 0;
        flow.done = true;
    }

    void flush(Flow &flow, const Connection &c, std::int64_t now)
    {
        if (flow.done || c.connecting)
            return;
        while (!flow.queue.empty() && !flow.blocked) {
            Chunk &chunk = flow.queue.front();
            if (chunk.due > now)
                return;
            const ssize_t written =
                send(flow.to, chunk.data.data() + chunk.sent, chunk.size - chunk.sent, MSG_NOSIGNAL);
            if (written < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    flow.blocked = true;
                    return;
                }
                drop(flow);
                return;
            }
            chunk.sent += std::size_t(written);
            flow.queued -= std::size_t(written);
            if (chunk.sent < chunk.size) {
                flow.blocked = true;
                return;
            }
            giveBack(std::move(chunk.data));
            flow.queue.pop_front();
        }
        if (flow.queue.empty() && flow.readEnded && flow.endDue <= now) {
            shutdown(flow.to, SHUT_WR);
            flow.done = true;
        }
    }

    // The earliest time this flow has something to do without being told by a socket.
    static std::int64_t wakeTime(const Flow &flow, const Connection &c, std::int64_t now)
    {
        if (flow.done || c.connecting)
            return INT64_MAX;
        std::int64_t wake = INT64_MAX;
        if (!flow.queue.empty() && !flow.blocked)
            wake = flow.queue.front().due;
        if (flow.queue.empty() && flow.readEnded)
            wake = flow.endDue;
        if (canRead(flow) && lineFull(flow, now))
            wake = std::min(wake, flow.line->freeAt - kLineBacklogNs);
        return wake;
    }

    static bool lineFull(const Flow &flow, std::int64_t now)
    {
        return flow.line->nsPerByte > 0 && flow.line->freeAt - now > kLineBacklogNs;
    }

    void updateInterest(Connection &c, std::int64_t now)
    {
        const auto wants = [&](const Flow &reading, const Flow &writing) {
            std::uint32_t mask = 0;
            if (canRead(reading) && !lineFull(reading, now))
                mask |= EPOLLIN;
            if (writing.blocked && !writing.done)
                mask |= EPOLLOUT;
            return mask;
        };
        setMask(c.up.from, c.clientMask, wants(c.up, c.down), &c.clientSide);
        setMask(c.up.to, c.serverMask, c.connecting ? std::uint32_t(EPOLLOUT) : wants(c.down, c.up), &c.serverSide);
    }

    // A socket that wants nothing is taken out of the set: epoll reports errors and hang-ups whatever it is asked
    // for, and a socket closed at both ends would otherwise wake the loop until its connection is finished.
    void setMask(int fd, std::uint32_t &current, std::uint32_t wanted, Side *side)
    {
        if (wanted == current)
            return;
        epoll_event event{};
        event.events = wanted;
        event.data.ptr = side;
        const int operation = !wanted ? EPOLL_CTL_DEL : current ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (epoll_ctl(epoll_, operation, fd, &event) < 0)
            fail("epoll_ctl");
        current = wanted;
    }

    void close(Connection &c, bool reset)
    {
        if (reset) {
            const linger immediately{1, 0};
            setsockopt(c.up.from, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
        }
        // Closing a socket takes it out of the epoll set.
        ::close(c.up.from);
        ::close(c.up.to);
        c.closed = true;
    }

    void armTimer(std::int64_t wake)
    {
        if (wake == armed_)
            return;
        armed_ = wake;
        itimerspec spec{};
        if (wake != INT64_MAX) {
            // A time already past fires at once; 0 would disarm the timer instead.
            const std::int64_t at = std::max<std::int64_t>(wake, 1);
            spec.it_value.tv_sec = at / 1'000'000'000;
            spec.it_value.tv_nsec = at % 1'000'000'000;
        }
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    const std::int64_t halfRttNs_;
    const std::int64_t rttNs_;
    sockaddr_in target_{};
    Line upLine_;
    Line downLine_;
    std::vector<std::vector<char>> spare_;
    std::vector<std::unique_ptr<Connection>> connections_;
    int epoll_ = -1;
    int timer_ = -1;
    int listener_ = -1;
    int port_ = 0;
    std::int64_t armed_ = INT64_MAX;
};

} // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);
    // A benchmark that dies leaves no relay behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);
    Proxy proxy(options);
    std::printf("{\"port\": %d}\n", proxy.port());
    std::fflush(stdout);
    proxy.run();
}
