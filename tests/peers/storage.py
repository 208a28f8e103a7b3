#!/usr/bin/env python3
"""Stand-in object storage: GET and PUT of objects over HTTPS on 127.0.0.1, for the storage client's tests.

    python3 storage.py --cert-dir DIR [--root DIR] [--port N] [--untrusted]

Once listening it prints one line {"port": N, "ca": "<path>"} and serves until it is terminated. "ca" is the file
that makes this peer trusted: the run's test CA, or with --untrusted the peer's own self-signed certificate, which
no test CA signed (a client that trusts the test CA must refuse it).

Objects are addressed path-style, https://127.0.0.1:<port>/<bucket>/<key> with the key percent-encoded, and kept as
files <root>/<bucket>/<key> (a temporary folder unless --root is given). Every request must be signed with one of
the configured credentials, by the V1 ("OSS <id>:<signature>") or the V4 ("OSS4-HMAC-SHA256 ...") header
signature, with the date no more than 15 minutes off and, when the credential has a token, the same token in
"x-oss-security-token". A PUT with "Content-MD5" is refused with 400 "InvalidDigest" when the body does not match.
Answers carry "x-oss-request-id"; object answers carry "x-oss-hash-crc64ecma" (CRC-64/ECMA-182 as in xz); errors
carry the service's XML body <Error><Code/><Message/><RequestId/><HostId/></Error>.

Control interface: POST /__control/<command> with a JSON object; the answer is JSON.

  credentials  {"credentials": [{"keyId", "secret", "token" (optional), "expired": false, "prefix" (optional)}, ...]}
               replaces the accepted credentials; an "expired" one is answered 403 "SecurityTokenExpired"; one with
               a "prefix" is scoped to the keys that start with it, as a temporary credential's policy scopes it,
               and any other key is answered 403 "AccessDenied"
  root         {"root": DIR} -> serve and store objects in DIR from now on
  fault        {"key": "<bucket>/<key>"} or {"token": "<security token>"}, plus
                 "mode"    one of the modes below
                 "count"   how many requests it applies to before the normal answer returns (default: all)
               modes:
                 "error"   answers "status" (403) with "code" and "message"; "xml": false sends a plain-text body
                 "cut"     sends the headers with the full length and then only "bytes" (half) of the body, then
                           closes the connection
                 "drip"    sends the body at "rate" bytes per second (512)
                 "stall"   waits "seconds" (30) before the headers
                 "hold"    waits before the headers until the fault is removed, the command "release" comes, or
                           "seconds" (120) have passed: the answer comes when the test lets it go
                 "badcrc"  sends a wrong "x-oss-hash-crc64ecma"
                 "chunked" sends the body chunked, without Content-Length
                 "close"   sends the body without Content-Length and closes the connection after it
               a fault by token applies to every request signed with that token; a fault by key applies after the
               signature check. {"key": ..., "mode": null} removes a fault.
  config       {"crc": true} whether object answers carry "x-oss-hash-crc64ecma"; answers the whole config
  stats        {} -> {"requests": {"<bucket>/<key>": n}, "connections": new connections that carried object
                   requests, "resumed": how many of them resumed a TLS session, "peakConnections": most such
                   connections open at once, "peakRequests": most object requests in progress at once,
                   "contentMd5": {"<bucket>/<key>": the "Content-MD5" of the last PUT of that key, or null},
                   "held": requests waiting in a "hold" fault now}
  release      {} -> lets the requests held by a "hold" fault go on, and those held later pass at once until the
                   next "reset"
  reset        {} -> forgets faults and statistics (credentials, root and config stay)
"""
import base64
import calendar
import hashlib
import hmac
import json
import os
import secrets
import ssl
import sys
import tempfile
import threading
import time
from email.utils import formatdate, parsedate_to_datetime
from http.server import BaseHTTPRequestHandler
from urllib.parse import quote, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tlsserver  # noqa: E402

CONTROL_PREFIX = "/__control/"
MAX_SKEW_S = 15 * 60
CHUNK = 256 * 1024

# CRC-64/ECMA-182, reflected (the xz variant): polynomial 0xC96C5795D7870F42, initial value and final XOR all ones.
_CRC_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ 0xC96C5795D7870F42 if _c & 1 else _c >> 1
    _CRC_TABLE.append(_c)
_MASK = 0xFFFFFFFFFFFFFFFF


def crc64(data, crc=0):
    crc ^= _MASK
    table = _CRC_TABLE
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ _MASK


class State:
    def __init__(self, root):
        self.lock = threading.Lock()
        # Signalled whenever a fault is removed or the held requests are released, for those a "hold" fault keeps
        # waiting.
        self.faults_changed = threading.Condition(self.lock)
        self.root = root
        self.credentials = []
        self.config = {"crc": True}
        self.crc_cache = {}
        self.reset()

    def reset(self):
        self.faults = {}
        self.held = 0
        # Set by "release": every held request goes on, and those held later pass at once.
        self.released = False
        self.requests = {}
        self.content_md5 = {}
        self.connections = 0
        self.resumed = 0
        self.open_connections = 0
        self.peak_connections = 0
        self.active_requests = 0
        self.peak_requests = 0

    def take_fault(self, selector):
        """The fault for selector, counting one use; None when there is none (left)."""
        with self.lock:
            fault = self.faults.get(selector)
            if fault is None:
                return None
            if fault.get("count") is not None:
                if fault["count"] <= 0:
                    return None
                fault["count"] -= 1
            return dict(fault)

    def object_crc(self, path):
        stat = os.stat(path)
        stamp = (stat.st_size, stat.st_mtime_ns)
        with self.lock:
            cached = self.crc_cache.get(path)
        if cached and cached[0] == stamp:
            return cached[1]
        crc = 0
        with open(path, "rb") as f:
            while True:
                block = f.read(CHUNK)
                if not block:
                    break
                crc = crc64(block, crc)
        with self.lock:
            self.crc_cache[path] = (stamp, crc)
        return crc


class Refusal(Exception):
    def __init__(self, status, code, message, xml=True):
        super().__init__(message)
        self.status, self.code, self.message, self.xml = status, code, message, xml


def _canonical_headers(headers):
    result = {}
    for name, value in headers.items():
        name = name.strip().lower()
        value = value.strip()
        result[name] = result[name] + "," + value if name in result else value
    return result


def _hmac(key, text, digest):
    return hmac.new(key, text.encode("utf-8"), digest).digest()


def v1_signature(secret, method, headers, resource):
    h = _canonical_headers(headers)
    text = "\n".join([method, h.get("content-md5", ""), h.get("content-type", ""), h.get("date", "")]) + "\n"
    text += "".join(f"{k}:{h[k]}\n" for k in sorted(h) if k.startswith("x-oss-"))
    text += resource
    return base64.b64encode(_hmac(secret.encode("utf-8"), text, hashlib.sha1)).decode()


def v4_signature(secret, method, bucket, key, headers, additional, scope, timestamp):
    h = _canonical_headers(headers)
    signed = sorted(k for k in h if k.startswith("x-oss-") or k in ("content-type", "content-md5") or k in additional)
    canonical = "\n".join([
        method,
        quote("/" + bucket + "/" + key, safe="/"),
        "",
        "".join(f"{k}:{h[k]}\n" for k in signed),
        ";".join(additional),
        h.get("x-oss-content-sha256", "UNSIGNED-PAYLOAD"),
    ])
    string_to_sign = "\n".join(["OSS4-HMAC-SHA256", timestamp, scope,
                                hashlib.sha256(canonical.encode("utf-8")).hexdigest()])
    date, region, product, terminator = scope.split("/")
    k = _hmac(("aliyun_v4" + secret).encode("utf-8"), date, hashlib.sha256)
    for part in (region, product, terminator):
        k = _hmac(k, part, hashlib.sha256)
    return hmac.new(k, string_to_sign.encode("utf-8"), hashlib.sha256).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "GlimtideStorage/1.0"

    def setup(self):
        super().setup()
        self.counted = False
        self.request_id = ""
        self.body_left = 0

    def finish(self):
        if self.counted:
            with self.server.state.lock:
                self.server.state.open_connections -= 1
        super().finish()

    def log_message(self, *args):
        pass  # requests carry signatures and tokens in their headers; nothing of them is written out

    # --- plumbing ---

    def _send(self, status, headers, body=b"", length=True):
        self.send_response(status)
        self.send_header("x-oss-request-id", self.request_id)
        self.send_header("Date", formatdate(usegmt=True))
        for name, value in headers.items():
            self.send_header(name, value)
        if length and "Content-Length" not in headers:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def _send_error(self, status, code, message, xml=True):
        if xml:
            body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n'
                    f"  <Code>{code}</Code>\n  <Message>{_escape(message)}</Message>\n"
                    f"  <RequestId>{self.request_id}</RequestId>\n  <HostId>127.0.0.1</HostId>\n</Error>\n")
            self._send(status, {"Content-Type": "application/xml"}, body.encode("utf-8"))
        else:
            self._send(status, {"Content-Type": "text/plain"}, f"{status} {message}\n".encode("utf-8"))

    def _read_body(self, size):
        block = self.rfile.read(min(size, self.body_left))
        self.body_left -= len(block)
        return block

    def _drain_body(self):
        # Whatever the answer, the rest of the body is read, so the connection stays usable for the next request.
        while self.body_left > 0 and self._read_body(CHUNK):
            pass

    # --- control ---

    def _control(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            body = {}
        answer = control(self.server.state, self.path[len(CONTROL_PREFIX):], body)
        self._send(200, {"Content-Type": "application/json"}, json.dumps(answer).encode("utf-8"))

    # --- objects ---

    def _object_path(self):
        """(bucket, key, file path) of the request, or a Refusal."""
        path = urlsplit(self.path).path
        bucket, _, encoded_key = path[1:].partition("/")
        key = unquote(encoded_key, errors="strict")
        parts = key.split("/")
        if not bucket or "/" in bucket or bucket in (".", "..") or not key \
                or any(p in ("", ".", "..") for p in parts):
            raise Refusal(400, "InvalidObjectName", "The object name is not supported here.")
        root = os.path.realpath(self.server.state.root)
        file_path = os.path.realpath(os.path.join(root, bucket, *parts))
        if not file_path.startswith(root + os.sep):
            raise Refusal(400, "InvalidObjectName", "The object name is not supported here.")
        return bucket, key, file_path

    def _authenticate(self, bucket, key):
        """The security token of the credential that signed the request, or a Refusal."""
        authorization = self.headers.get("Authorization", "")
        headers = {name: value for name, value in self.headers.items()}
        if authorization.startswith("OSS4-HMAC-SHA256 "):
            fields = dict(part.strip().partition("=")[::2] for part in authorization[17:].split(","))
            key_id, _, scope = fields.get("Credential", "").partition("/")
            credential = self._credential(key_id)
            timestamp = self.headers.get("x-oss-date", "")
            try:
                signed_at = calendar.timegm(time.strptime(timestamp, "%Y%m%dT%H%M%SZ"))
            except ValueError:
                raise Refusal(403, "AccessDenied", "The x-oss-date header is missing or malformed.")
            additional = [h for h in fields.get("AdditionalHeaders", "").split(";") if h]
            expected = v4_signature(credential["secret"], self.command, bucket, key, headers, additional, scope,
                                    timestamp)
            given = fields.get("Signature", "")
            if not scope.startswith(timestamp[:8] + "/"):
                raise Refusal(403, "SignatureDoesNotMatch", "The credential scope does not match the date.")
        elif authorization.startswith("OSS "):
            key_id, _, given = authorization[4:].partition(":")
            credential = self._credential(key_id)
            try:
                signed_at = parsedate_to_datetime(self.headers.get("Date", "")).timestamp()
            except (TypeError, ValueError):
                raise Refusal(403, "AccessDenied", "The Date header is missing or malformed.")
            expected = v1_signature(credential["secret"], self.command, headers, f"/{bucket}/{key}")
        else:
            raise Refusal(403, "AccessDenied", "The request is not signed.")
        if not hmac.compare_digest(expected, given):
            raise Refusal(403, "SignatureDoesNotMatch", "The request signature we calculated does not match.")
        if abs(time.time() - signed_at) > MAX_SKEW_S:
            raise Refusal(403, "RequestTimeTooSkewed", "The difference between the request time and the "
                                                       "current time is too large.")
        token = credential.get("token") or ""
        if token and not hmac.compare_digest(token, self.headers.get("x-oss-security-token", "")):
            raise Refusal(403, "InvalidAccessKeyId", "The security token you provided is invalid.")
        if credential.get("expired"):
            raise Refusal(403, "SecurityTokenExpired", "The security token you provided has expired.")
        prefix = credential.get("prefix")
        if isinstance(prefix, str) and not key.startswith(prefix):
            raise Refusal(403, "AccessDenied", "You have no right to access this object because of bucket acl.")
        return token

    def _credential(self, key_id):
        with self.server.state.lock:
            for credential in self.server.state.credentials:
                if credential.get("keyId") == key_id:
                    return credential
        raise Refusal(403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist.")

    def _begin_object_request(self, bucket, key):
        state = self.server.state
        with state.lock:
            state.requests[f"{bucket}/{key}"] = state.requests.get(f"{bucket}/{key}", 0) + 1
            if self.command == "PUT":
                state.content_md5[f"{bucket}/{key}"] = self.headers.get("Content-MD5")
            if not self.counted:
                self.counted = True
                state.connections += 1
                state.resumed += 1 if getattr(self.request, "session_reused", False) else 0
                state.open_connections += 1
                state.peak_connections = max(state.peak_connections, state.open_connections)
            state.active_requests += 1
            state.peak_requests = max(state.peak_requests, state.active_requests)

    def _end_object_request(self):
        with self.server.state.lock:
            self.server.state.active_requests -= 1

    def _handle_object(self, serve):
        self.request_id = secrets.token_hex(12).upper()
        if self.path.startswith(CONTROL_PREFIX):
            return self._control()
        counted = False
        self.body_left = int(self.headers.get("Content-Length") or 0) if self.command == "PUT" else 0
        try:
            bucket, key, file_path = self._object_path()
            self._begin_object_request(bucket, key)
            counted = True
            token = self._authenticate(bucket, key)
            selector = "token:" + token if token else None
            fault = self.server.state.take_fault(selector) if selector else None
            if fault is None:
                selector = "key:" + f"{bucket}/{key}"
                fault = self.server.state.take_fault(selector)
            if fault and fault["mode"] == "error":
                raise Refusal(fault.get("status", 403), fault.get("code", "AccessDenied"),
                              fault.get("message", "Refused by a test fault."), fault.get("xml", True))
            if fault and fault["mode"] == "stall":
                time.sleep(float(fault.get("seconds", 30)))
            if fault and fault["mode"] == "hold":
                self._hold(selector, float(fault.get("seconds", 120)))
            serve(file_path, fault)
        except Refusal as refusal:
            self._drain_body()
            self._send_error(refusal.status, refusal.code, refusal.message, refusal.xml)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
            self.close_connection = True
        finally:
            if counted:
                self._end_object_request()

    def _hold(self, selector, seconds):
        state = self.server.state
        with state.lock:
            state.held += 1
            try:
                state.faults_changed.wait_for(lambda: state.released or selector not in state.faults, seconds)
            finally:
                state.held -= 1

    def do_GET(self):
        self._handle_object(self._serve_get)

    def do_PUT(self):
        self._handle_object(self._serve_put)

    def do_POST(self):
        self.request_id = secrets.token_hex(12).upper()
        if self.path.startswith(CONTROL_PREFIX):
            return self._control()
        self.body_left = int(self.headers.get("Content-Length") or 0)
        self._drain_body()
        self._send_error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.")

    def _serve_get(self, file_path, fault):
        if not os.path.isfile(file_path):
            raise Refusal(404, "NoSuchKey", "The specified key does not exist.")
        mode = fault["mode"] if fault else None
        size = os.path.getsize(file_path)
        headers = {"Content-Type": "application/octet-stream",
                   "ETag": '"' + format(int(os.stat(file_path).st_mtime_ns), "X") + '"'}
        if self.server.state.config.get("crc", True) or mode == "badcrc":
            crc = self.server.state.object_crc(file_path)
            headers["x-oss-hash-crc64ecma"] = str(crc ^ 1 if mode == "badcrc" else crc)
        if mode == "chunked":
            headers["Transfer-Encoding"] = "chunked"
        elif mode == "close":
            headers["Connection"] = "close"
            self.close_connection = True
        else:
            headers["Content-Length"] = str(size)
        limit = int(fault.get("bytes", size // 2)) if mode == "cut" else size
        rate = float(fault.get("rate", 512)) if mode == "drip" else 0
        self._send(200, headers, length=False)
        sent = 0
        with open(file_path, "rb") as f:
            while sent < limit:
                block = f.read(min(CHUNK, limit - sent, max(1, int(rate / 4)) if rate else CHUNK))
                if not block:
                    break
                if mode == "chunked":
                    self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
                else:
                    self.wfile.write(block)
                sent += len(block)
                if rate:
                    time.sleep(len(block) / rate)
        if mode == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        if mode == "cut":
            self.close_connection = True

    def _serve_put(self, file_path, fault):
        if self.headers.get("Content-Length") is None:
            raise Refusal(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
        os.makedirs(os.path.dirname(file_path), exist_ok=True)
        md5 = hashlib.md5()
        fd, temp_path = tempfile.mkstemp(dir=os.path.dirname(file_path), prefix=".upload-")
        try:
            with os.fdopen(fd, "wb") as f:
                while self.body_left > 0:
                    block = self._read_body(CHUNK)
                    if not block:
                        raise ConnectionResetError("body ended early")
                    md5.update(block)
                    f.write(block)
            given = self.headers.get("Content-MD5")
            if given is not None and given != base64.b64encode(md5.digest()).decode():
                raise Refusal(400, "InvalidDigest", "The Content-MD5 you specified is not valid.")
            os.replace(temp_path, file_path)
        finally:
            if os.path.exists(temp_path):
                os.remove(temp_path)
        self._send(200, {"ETag": '"' + md5.hexdigest().upper() + '"'})


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def control(state, command, body):
    with state.lock:
        if command == "credentials":
            state.credentials = list(body.get("credentials", []))
            return {"credentials": len(state.credentials)}
        if command == "root":
            state.root = body["root"]
            return {"root": state.root}
        if command == "fault":
            selector = "token:" + body["token"] if "token" in body else "key:" + body["key"]
            if body.get("mode") is None:
                state.faults.pop(selector, None)
                state.faults_changed.notify_all()
            else:
                state.faults[selector] = dict(body)
            return {"faults": len(state.faults)}
        if command == "config":
            state.config.update(body)
            return state.config
        if command == "stats":
            return {"requests": dict(state.requests), "connections": state.connections, "resumed": state.resumed,
                    "peakConnections": state.peak_connections, "peakRequests": state.peak_requests,
                    "contentMd5": dict(state.content_md5), "held": state.held}
        if command == "release":
            state.released = True
            state.faults_changed.notify_all()
            return {"held": state.held}
        if command == "reset":
            state.reset()
            state.faults_changed.notify_all()
            return {}
    return {"error": "unknown command " + command}


def main():
    parser = tlsserver.argument_parser(__doc__.splitlines()[0])
    parser.add_argument("--root", help="folder of the buckets (a temporary folder by default)")
    args = parser.parse_args()
    tlsserver.serve(args, Handler, State(args.root or tempfile.mkdtemp(prefix="glimtide-storage-")))


if __name__ == "__main__":
    main()
