"""The HTTPS server every stand-in peer runs: TLS with the run's test CA on 127.0.0.1, one thread per connection,
the ready line tests wait for ({"port": N, "ca": "<path>"}), and an end when the test is gone."""
import argparse
import json
import signal
import socket
import ssl
import sys
from http.server import ThreadingHTTPServer

import lifetime
import testca

HANDSHAKE_TIMEOUT_S = 10


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, handler, context, state, port=0):
        super().__init__(("127.0.0.1", port), handler)
        self.context = context
        self.state = state

    def get_request(self):
        sock, address = self.socket.accept()
        # An answer goes out as several writes (headers, then body); without this the body would wait for the
        # client's delayed acknowledgement of the headers, a 40 ms stall per request that web servers do not add.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake runs in the connection's own thread, so a slow or refusing client stalls nobody else.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.settimeout(HANDSHAKE_TIMEOUT_S)
            request.do_handshake()
            request.settimeout(None)
        except (ssl.SSLError, OSError):
            counter = getattr(self.state, "handshake_failures", None)
            if counter is not None:
                with self.state.lock:
                    self.state.handshake_failures += 1
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # Clients that abort (time-outs, refused certificates) are part of the tests, not failures of the peer.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def argument_parser(description):
    """The options every peer takes; a peer adds its own."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="end when standard input closes (the starting test has gone)")
    parser.add_argument("--untrusted", action="store_true", help="present a certificate no test CA signed")
    parser.add_argument("--port", type=int, default=0, help="listen on this port (any free one by default)")
    return parser


def serve(args, handler, state):
    """Listens, prints the ready line and serves until terminated."""
    ca, cert, key = testca.ensure(args.cert_dir)
    if args.untrusted:
        # "ca" is then the peer's own certificate, so that the control interface can still pin it.
        cert, key = testca.self_signed(args.cert_dir)
        ca = cert
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    server = TlsServer(handler, context, state, args.port)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if args.exit_with_stdin:
        lifetime.exit_with_parent()
    print(json.dumps({"port": server.server_address[1], "ca": ca}), flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
