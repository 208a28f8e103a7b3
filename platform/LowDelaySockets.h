#pragma once

#include <QtGlobal>

// Switches Nagle's algorithm off on the process's own TCP connections to one peer port.
//
// Qt 5 writes a request's headers and its body as separate segments and offers no access to the sockets of a
// network access manager. With Nagle's algorithm on, the body waits until the peer has acknowledged the headers,
// which a peer that delays its acknowledgements does only after about 40 ms: every small request would pay that
// on top of its round trip. The sockets are therefore found among the process's descriptors, right after a
// connection's handshake and before its first request is written.
//
// On Linux the open descriptors are listed from /proc/self/fd; the macOS build has no /proc and walks its
// descriptor table up to the process's limit instead. The socket option itself is the same on both.
class LowDelaySockets
{
public:
    // Sets TCP_NODELAY on every connected TCP socket of the process whose peer port is port and that still has
    // Nagle's algorithm on. Returns how many sockets it changed.
    static int enableForPeerPort(quint16 port);
};
