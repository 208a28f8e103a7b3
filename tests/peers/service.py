#!/usr/bin/env python3
"""Stand-in for the photo-album service: its JSON API over HTTPS on 127.0.0.1, for the client's tests.

    python3 service.py --cert-dir DIR [--port N] [--untrusted]

Once listening it prints one line {"port": N, "ca": "<path>"} and serves until it is terminated. "ca" is the
file that makes this peer trusted: the run's test CA, or with --untrusted the peer's own self-signed certificate,
which no test CA signed (the client under test must refuse it; the control interface still reaches it by pinning
exactly that certificate).

Every operation answers {"Code": 0, "Msg": "", "Data": ...} by default, with "Data" of the type the client relies
on. Before answering, a POST is checked the way the real service checks it: the body must be a JSON object with
"ct" == "8" and "cv" == the configured version id; with "checkToken" on, every POST but the login and the version
check must also carry a "tt" that maps back to an issued token (the client's session form of it, see token_from_tt),
else it is answered with the session-ending code. A failed body, "ct" or "cv" check answers Code 1 with a Msg; so
does a login with an unknown phone number or a wrong password. Scripted replies apply after these checks, so a
refused request does not use up a scripted reply. Unknown paths answer 404, a POST to the logout or a GET elsewhere
405. The album search leaves out the albums of its Data whose "ID" is one of the comma-separated "ExceptIds", as the
service does. With "photos" configured, the photo search lists an album's pending photos the way the service does:
at most one page of 50, only photos with a file still unacknowledged of a kind the request's "PhotoStyle" wants
("1" originals, "2" both, anything else live pictures), and "IsDownloadOrigi" / "IsDownloadLive" true only for such
files; an acknowledgement ("/kvs/GtPho/DownloadCompleted" with "ID" and "DownloadType" 1 for the
original, 0 for the live picture) that is answered by default marks its file done until the next reset.

Control interface: POST /__control/<command> with a JSON object; the answer is JSON.

  script    {"path": "/kvs/...", "replies": [reply, ...], "repeat": false, "when": {field: value, ...}}
            Appends replies to the path's queue; each request of the path takes the next one. When the queue is
            empty the default answer applies, or with "repeat" the last reply is given again. With "when", the
            queue is one of its own, taken only by requests whose body holds every one of those fields with that
            value (e.g. {"ID": "p1", "DownloadType": 1}), so that a reply goes to the request it was meant for
            whatever the order in which requests on their way arrive; such a queue goes before the path's own.
            A reply may hold:
              "code", "msg", "data"   the ServiceReply members ("data" defaults to the path's default Data)
              "status"                HTTP status (200)
              "body"                  the raw body instead of the ServiceReply; a non-text value is sent as JSON
              "contentType"           ("application/json;charset=UTF-8")
              "headers"               {name: value} added to the answer, e.g. "x-request-id"
              "delayMs"               wait before answering
              "closeEarly"            close the connection without an answer
  requests  {} -> [{"method", "path", "headers": {...}, "body": JSON or text, "raw": text, "time": seconds,
                   "answered": seconds}, ...]
            every request of the API received since the last clear (control requests are not recorded); "headers"
            keep their names as sent, "raw" is the body as sent (for its layout and key order), "answered" when
            its answer was sent, after any delay (null until then, or when the connection was closed instead)
  clear     {} -> forgets the recorded requests
  reset     {} -> forgets scripts, recorded requests, counters, issued tokens and configuration
  stats     {} -> {"handled": requests that reached the handler since reset,
                   "handshakeFailures": connections whose TLS handshake failed}
  config    any of the keys below; each given key replaces its value, the others stay; answers the whole config
              "version"        the accepted "cv" ("37")
              "checkToken"     whether "tt" is checked (false)
              "tokens"         extra tokens accepted as issued, for tests that skip the login ([]); they too arrive
                               as "tt" in the client's session form
              "accounts"       [{"mobile", "password", "token", "id", "name", "isAuth", "headUrl"}, ...]; by
                               default one: "13800138000" / "test-password-1" with a token drawn at each reset
              "sessionEndCode" / "sessionEndMsg"   the answer to a refused "tt" (22, "登录已失效，请重新登录")
              "data"           {path: value}: the default "Data" of a path, replacing the built-in one
              "downloadSts" / "uploadSts"   members merged into the credential answers' "Data"
              "newStsToken"    when true, every credential answer not scripted carries a security token never
                               handed out before: its "SecurityToken" + "-" + a serial number (false). The
                               stand-in storage accepts any token for a credential it knows without a "token".
              "photos"         {AlbumID: [AlbumPhoto, ...]}: the photos the photo search lists statefully (none)
              "answerDelayMs"  {path: ms}: every answer of the path, the default one included, waits this long after
                               the request was handled, as over a slow line ({}); a scripted "delayMs" replaces it
"""
import itertools
import json
import os
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tlsserver  # noqa: E402

CONTROL_PREFIX = "/__control/"
JSON_TYPE = "application/json;charset=UTF-8"
LOGIN = "/kvs/GtSys/Login"
CHECK_VERSION = "/kvs/GtSys/CheckVersion"
# The login carries no "tt", and the version check runs at start-up, before any login, with an empty one.
TOKEN_FREE = {LOGIN, CHECK_VERSION}
GET_PATHS = {"/kvs/GtSys/Logout"}

# The "Data" each operation answers with when nothing else is configured or scripted.
DEFAULT_DATA = {
    "/kvs/GtSys/CheckVersion": {"IsNewest": True, "DownloadUrl": ""},
    "/kvs/GtSys/Logout": None,
    "/kvs/GtSys/CheckRun": None,
    "/kvs/GtAbm/SearchAlbum": [],
    "/kvs/GtAbm/SearchPhotographer": [],
    "/kvs/GtPho/ResetDownload": None,
    "/kvs/GtAbm/GetFilterText": "",
    "/kvs/GtPho/SearchPhoto": [],
    "/kvs/GtAbm/GetPhotographerFolder": "",
    "/kvs/GtPho/DownloadCompleted": None,
    "/kvs/GtPho/GetDownloadConfigSts": {
        "AccessKeyID": "test-access-key-id", "AccessKeySecret": "test-access-key-secret",
        "Endpoint": "127.0.0.1", "Bucket": "glimtide", "SecurityToken": "test-security-token", "Expire": 60,
    },
    "/kvs/GtPho/GetUploadConfigSts": {
        "AccessKeyID": "test-access-key-id", "AccessKeySecret": "test-access-key-secret",
        "Endpoint": "127.0.0.1", "Bucket": "glimtide", "SecurityToken": "test-security-token", "Expire": 60,
        "RootPath": "retouched/", "FileExts": "jpg,jpeg,png", "MaxFileSize": 0, "MinFileSize": 0,
        "FileNameRegex": "",
    },
    "/kvs/GtPho/UploadCompleted": None,
}


def default_config():
    return {
        "version": "37",
        "checkToken": False,
        "tokens": [],
        "accounts": [{"mobile": "13800138000", "password": "test-password-1", "token": secrets.token_urlsafe(24),
                      "id": "10001", "name": "测试修图师", "isAuth": True, "headUrl": ""}],
        "sessionEndCode": 22,
        "sessionEndMsg": "登录已失效，请重新登录",
        "data": {},
        "downloadSts": {},
        "uploadSts": {},
        "answerDelayMs": {},
    }


# The client keeps the login's token in its own session form and sends that as "tt": these substitutions, one
# after the other, then the prefix and the suffix. No replacement is a later original and none occurs in the tokens
# this peer issues (URL-safe base64), so the form is undone exactly.
TT_SUBSTITUTIONS = [("A", "."), ("e", "!"), ("7", "*"), ("_", "("), ("k", ")")]
TT_PREFIX = "Kv"
TT_SUFFIX = "g7"


def token_from_tt(tt):
    """Maps the "tt" a client sends back to the token the login handed out; None when it is not in the form."""
    if len(tt) < len(TT_PREFIX) + len(TT_SUFFIX) or not tt.startswith(TT_PREFIX) or not tt.endswith(TT_SUFFIX):
        return None
    token = tt[len(TT_PREFIX):len(tt) - len(TT_SUFFIX)]
    for original, replacement in reversed(TT_SUBSTITUTIONS):
        token = token.replace(replacement, original)
    return token


class State:
    """Everything the control interface changes; one lock guards it all."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.config = default_config()
        # path -> [{"when": {field: value} or None, "replies": [...], "repeat": bool, "last": reply or None}, ...]
        self.scripts = {}
        self.requests = []
        self.handled = 0
        self.handshake_failures = 0
        self.issued = set()
        self.acknowledged = set()  # (photo ID, DownloadType) of files whose acknowledgement was answered

    def script_for(self, path, when):
        """The path's queue for requests matching when (None: every request), made empty when missing."""
        scripts = self.scripts.setdefault(path, [])
        for script in scripts:
            if script["when"] == when:
                return script
        script = {"when": when, "replies": [], "repeat": False, "last": None}
        scripts.append(script)
        # Queues for some requests go before the path's own queue for every request (a stable sort).
        scripts.sort(key=lambda item: item["when"] is None)
        return script

    def next_scripted(self, path, body):
        for script in self.scripts.get(path, []):
            when = script["when"]
            if when is not None and not (isinstance(body, dict)
                                         and all(key in body and body[key] == value for key, value in when.items())):
                continue
            if script["replies"]:
                script["last"] = script["replies"].pop(0)
                return script["last"]
            if script["repeat"] and script["last"] is not None:
                return script["last"]
        return None

    def token_accepted(self, tt):
        if not isinstance(tt, str):
            return False
        token = token_from_tt(tt)
        return token is not None and (token in self.issued or token in self.config["tokens"])

    def default_data(self, path):
        data = self.config["data"]
        if path in data:
            return data[path]
        value = DEFAULT_DATA.get(path)
        if path == "/kvs/GtPho/GetDownloadConfigSts":
            value = {**value, **self.config["downloadSts"]}
        elif path == "/kvs/GtPho/GetUploadConfigSts":
            value = {**value, **self.config["uploadSts"]}
        return value


# Operations with behaviour of their own; every other known path answers its default Data.
def handle_login(state, body):
    for account in state.config["accounts"]:
        if account.get("mobile") == body.get("Mobile") and account.get("password") == body.get("Password"):
            state.issued.add(account["token"])
            return 0, "", {"Token": account["token"], "isAuth": account.get("isAuth", False),
                           "id": account.get("id", ""), "Name": account.get("name", ""),
                           "HeadUrl": account.get("headUrl", "")}
    return 1, "手机号或密码错误", None


def handle_default(path):
    return lambda state, body: (0, "", state.default_data(path))


_sts_serial = itertools.count(1)


def handle_sts(path):
    """A credential answer; with "newStsToken" each one brings a token of its own."""
    def handler(state, body):
        data = state.default_data(path)
        if state.config.get("newStsToken") and isinstance(data, dict):
            data = {**data, "SecurityToken": f"{data.get('SecurityToken', '')}-{next(_sts_serial)}"}
        return 0, "", data
    return handler


def handle_search_album(state, body):
    """The configured albums without those whose "ID" the request lists in "ExceptIds"."""
    albums = state.default_data("/kvs/GtAbm/SearchAlbum")
    excepted = {part for part in str(body.get("ExceptIds", "")).split(",") if part}
    if isinstance(albums, list):
        albums = [album for album in albums if not (isinstance(album, dict) and album.get("ID") in excepted)]
    return 0, "", albums


PHOTO_PAGE_SIZE = 50


def handle_search_photo(state, body):
    """The album's photos with a file still to fetch, one page at most; its default Data without "photos"."""
    albums = state.config.get("photos")
    if not albums:
        return 0, "", state.default_data("/kvs/GtPho/SearchPhoto")
    # Like the client, the service reads a "PhotoStyle" other than "1" (originals) or "2" (both) as live pictures
    # only: a file of a kind the album does not want is not pending.
    style = body.get("PhotoStyle")
    wanted = {1: style in ("1", "2"), 0: style not in ("1",)}
    page = []
    for photo in albums.get(str(body.get("AlbumID", "")), []):
        pending = {flag: wanted[kind] and photo.get(flag) is True and (photo.get("ID"), kind) not in state.acknowledged
                   for flag, kind in (("IsDownloadOrigi", 1), ("IsDownloadLive", 0))}
        if any(pending.values()):
            page.append({**photo, **pending})
            if len(page) == PHOTO_PAGE_SIZE:
                break
    return 0, "", page


def handle_download_completed(state, body):
    state.acknowledged.add((body.get("ID"), body.get("DownloadType")))
    return 0, "", state.default_data("/kvs/GtPho/DownloadCompleted")


HANDLERS = {path: handle_default(path) for path in DEFAULT_DATA}
HANDLERS["/kvs/GtPho/SearchPhoto"] = handle_search_photo
HANDLERS["/kvs/GtPho/DownloadCompleted"] = handle_download_completed
HANDLERS["/kvs/GtAbm/SearchAlbum"] = handle_search_album
HANDLERS[LOGIN] = handle_login
HANDLERS["/kvs/GtPho/GetDownloadConfigSts"] = handle_sts("/kvs/GtPho/GetDownloadConfigSts")
HANDLERS["/kvs/GtPho/GetUploadConfigSts"] = handle_sts("/kvs/GtPho/GetUploadConfigSts")


def refusal(state, path, body):
    """The service's own checks of a POST; None when the request passes."""
    if not isinstance(body, dict):
        return 1, "请求格式错误"
    if body.get("ct") != "8":
        return 1, "不支持的客户端类型"
    if body.get("cv") != state.config["version"]:
        return 1, "客户端版本不受支持"
    if state.config["checkToken"] and path not in TOKEN_FREE and not state.token_accepted(body.get("tt")):
        return state.config["sessionEndCode"], state.config["sessionEndMsg"]
    return None


def service_reply(code, msg, data):
    return {"Code": code, "Msg": msg, "Data": data}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the client's network layer expects

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def read_body(self):
        """The body parsed as JSON, or as text when it is not JSON; and the text as sent."""
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        text = raw.decode("utf-8", errors="replace")
        try:
            return json.loads(raw.decode("utf-8")), text
        except (UnicodeDecodeError, ValueError):
            return text, text

    def send(self, status, payload, content_type=JSON_TYPE, headers=None):
        if not isinstance(payload, (bytes, str)):
            payload = json.dumps(payload, ensure_ascii=False)
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
            for name, value in (headers or {}).items():
                self.send_header(name, str(value))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
        except OSError:
            # The client gave up (its time-out) while the answer was held back.
            self.close_connection = True

    def dispatch(self):
        state = self.server.state
        body, raw = self.read_body()
        if self.path.startswith(CONTROL_PREFIX):
            self.send(200, control(state, self.path[len(CONTROL_PREFIX):], body))
            return
        with state.lock:
            state.handled += 1
            record = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                      "body": body, "raw": raw, "time": time.time(), "answered": None}
            state.requests.append(record)
            reply = self.answer(state, body)
        self.deliver(reply, record)

    def answer(self, state, body):
        """What to send, as a scripted reply record; runs under the state lock."""
        path = self.path
        handler = HANDLERS.get(path)
        if handler is None:
            return {"status": 404, "body": "", "contentType": "text/plain"}
        wanted = "GET" if path in GET_PATHS else "POST"
        if self.command != wanted:
            return {"status": 405, "body": "", "contentType": "text/plain"}
        if wanted == "POST":
            refused = refusal(state, path, body)
            if refused:
                return {"code": refused[0], "msg": refused[1], "data": None}
        scripted = state.next_scripted(path, body)
        if scripted is not None:
            return dict(scripted)
        code, msg, data = handler(state, body)
        return {"code": code, "msg": msg, "data": data}

    def deliver(self, reply, record):
        with self.server.state.lock:
            delay_ms = reply.get("delayMs") or self.server.state.config["answerDelayMs"].get(self.path, 0)
        if delay_ms:
            time.sleep(delay_ms / 1000.0)
        if reply.get("closeEarly"):
            self.close_connection = True
            return
        with self.server.state.lock:
            record["answered"] = time.time()
        if "body" in reply:
            payload = reply["body"]
        else:
            data = reply["data"] if "data" in reply else self.server.state.default_data(self.path)
            payload = service_reply(reply.get("code", 0), reply.get("msg", ""), data)
        self.send(reply.get("status", 200), payload, reply.get("contentType", JSON_TYPE), reply.get("headers"))


def control(state, command, body):
    body = body if isinstance(body, dict) else {}
    with state.lock:
        if command == "script":
            if not isinstance(body.get("path"), str):
                return {"error": "script needs a path"}
            when = body.get("when")
            if when is not None and not isinstance(when, dict):
                return {"error": "when needs an object"}
            script = state.script_for(body["path"], when)
            script["replies"].extend(body.get("replies", []))
            script["repeat"] = bool(body.get("repeat", False))
            return {"queued": len(script["replies"])}
        if command == "requests":
            return list(state.requests)
        if command == "clear":
            state.requests.clear()
            return {}
        if command == "reset":
            state.reset()
            return {}
        if command == "stats":
            return {"handled": state.handled, "handshakeFailures": state.handshake_failures}
        if command == "config":
            state.config.update(body)
            return state.config
    return {"error": "unknown command " + command}


def main():
    args = tlsserver.argument_parser(__doc__.splitlines()[0]).parse_args()
    tlsserver.serve(args, Handler, State())


if __name__ == "__main__":
    main()
