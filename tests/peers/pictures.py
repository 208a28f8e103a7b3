#!/usr/bin/env python3
"""Stand-in picture server: serves the files of one folder over HTTPS on 127.0.0.1, for the avatar of the login.

    python3 pictures.py --cert-dir DIR [--root DIR] [--exit-with-stdin]

Once listening it prints one line {"port": N, "ca": "<path>"} and serves until it is terminated. GET /<name> answers
the file <root>/<name> (a temporary folder unless --root is given) as application/octet-stream, or 404.

Control interface: POST /__control/<command> with a JSON object; the answer is JSON.

  put       {"name": "<name>", "base64": "<content>"} -> stores the file
  delay     {"ms": N} -> every later GET waits N ms before answering (0 to stop)
  requests  {} -> ["/<name>", ...] every GET received since the start
"""
import base64
import json
import os
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tlsserver  # noqa: E402

CONTROL_PREFIX = "/__control/"


class State:
    def __init__(self, root):
        self.lock = threading.Lock()
        self.root = root
        self.delay_ms = 0
        self.requests = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            # The client gave up (its time-out) while the answer was held back.
            self.close_connection = True

    def do_GET(self):
        state = self.server.state
        with state.lock:
            state.requests.append(self.path)
            delay_ms = state.delay_ms
        if delay_ms:
            time.sleep(delay_ms / 1000.0)
        name = unquote(urlsplit(self.path).path).lstrip("/")
        path = os.path.join(state.root, name)
        if "/" in name or name in ("", ".", "..") or not os.path.isfile(path):
            self.send(404, b"", "text/plain")
            return
        with open(path, "rb") as f:
            self.send(200, f.read(), "application/octet-stream")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        if not self.path.startswith(CONTROL_PREFIX):
            self.send(405, b"", "text/plain")
            return
        try:
            body = json.loads(raw.decode("utf-8")) if raw else {}
        except ValueError:
            body = {}
        answer = control(self.server.state, self.path[len(CONTROL_PREFIX):], body if isinstance(body, dict) else {})
        self.send(200, json.dumps(answer).encode("utf-8"), "application/json")


def control(state, command, body):
    with state.lock:
        if command == "put":
            name = body.get("name", "")
            if not isinstance(name, str) or "/" in name or name in ("", ".", ".."):
                return {"error": "put needs a plain file name"}
            with open(os.path.join(state.root, name), "wb") as f:
                f.write(base64.b64decode(body.get("base64", "")))
            return {}
        if command == "delay":
            state.delay_ms = int(body.get("ms", 0))
            return {}
        if command == "requests":
            return list(state.requests)
    return {"error": "unknown command " + command}


def main():
    parser = tlsserver.argument_parser(__doc__.splitlines()[0])
    parser.add_argument("--root")
    args = parser.parse_args()
    tlsserver.serve(args, Handler, State(args.root or tempfile.mkdtemp(prefix="glimtide-pictures-")))


if __name__ == "__main__":
    main()
