#!/usr/bin/env python3
"""The stand-in service and storage of tests/peers, filled with a sample account, albums and photos, for trying the
client on this machine without the real service.

    python3 demo.py port [--preferred N]
        prints a free port on 127.0.0.1: N (47443) when it is free, else the next free one above it

    python3 demo.py serve --state DIR --service-port N [--photo-rate BYTES]
        starts the service on port N and the storage on any free port, both on 127.0.0.1 with certificates of a
        certificate authority made for this run (DIR/certs/ca.pem), puts the sample photos into the storage, makes
        the two folders to choose in the client (DIR/folders/downloads and DIR/folders/retouched, the latter with two
        retouched samples), prints one JSON line describing all of it, and serves until standard input closes or
        it is terminated. Every run starts afresh: the photos are pending again and both folders are made anew.
        With --photo-rate the storage sends every photo at that many bytes per second, so that a round lasts long
        enough to be watched (tools/screenshots.sh); uploads keep their full speed.
"""
import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "tests", "peers")
sys.path.insert(0, HERE)
import png  # noqa: E402

PHONE = "13800138000"
PASSWORD = "glimtide-demo"
BUCKET = "glimtide"
UPLOAD_ROOT = "retouched/"
# The upload batch takes only files with these extensions whose size lies strictly between the two bounds (KiB).
UPLOAD_EXTENSIONS = ".jpg,.jpeg,.png"
UPLOAD_MIN_KIB = 0
UPLOAD_MAX_KIB = 50 * 1024

ALBUMS = [
    {"ID": "1001", "Code": "KV2501", "Name": "西湖春季婚礼", "ActivityDate": "2025-04-12", "City": "杭州",
     "FolderName": "KV2501 西湖婚礼", "FilterText": "全部照片"},
    {"ID": "1002", "Code": "KV2502", "Name": "年会晚宴", "ActivityDate": "2025-01-18", "City": "上海",
     "FolderName": "KV2502 年会", "FilterText": "全部照片"},
    {"ID": "1003", "Code": "KV2503", "Name": "城市马拉松", "ActivityDate": "2025-03-30", "City": "苏州",
     "FolderName": "KV2503 马拉松", "FilterText": "全部照片"},
]
PHOTOS_PER_ALBUM = (6, 5, 4)
PHOTOGRAPHERS = [{"Key": "501", "Value": "林晓"}, {"Key": "502", "Value": "周远"}]


def free_port(preferred):
    for port in range(preferred, preferred + 200):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise SystemExit("no free port from %d on" % preferred)


def sample_photos(objects):
    """The photo lists of the service, {album ID: [AlbumPhoto, ...]}, with every object written into objects."""
    photos = {}
    seed = 0
    for album, count in zip(ALBUMS, PHOTOS_PER_ALBUM):
        listed = []
        for n in range(1, count + 1):
            seed += 1
            key = "photos/%s/IMG_%04d.png" % (album["Code"], n)
            path = os.path.join(objects, BUCKET, *key.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(png.sample_photo(480, 320, seed))
            listed.append({"ID": "%s%03d" % (album["ID"], n), "ImageUrl": key, "FileName": "IMG_%04d.png" % n,
                           "IsDownloadOrigi": True, "IsDownloadLive": True,
                           "CreateUserID": PHOTOGRAPHERS[n % 2]["Key"]})
        photos[album["ID"]] = listed
    return photos


def retouched_samples(folder):
    """Two finished files as a retoucher would name them: "<anything>_<album code>_<anything>.<extension>"."""
    for n, album in enumerate(ALBUMS[:2], start=1):
        name = "IMG_%04d_%s_修图.png" % (n, album["Code"])
        with open(os.path.join(folder, name), "wb") as f:
            f.write(png.sample_photo(480, 320, 100 + n))


class Peer:
    """One peer of tests/peers as a child process; it ends when this process ends (its standard input closes)."""

    def __init__(self, script, cert_dir, *args):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(PEERS, script), "--cert-dir", cert_dir, "--exit-with-stdin", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit("%s did not start" % script)
        ready = json.loads(line)
        self.port, self.ca = ready["port"], ready["ca"]
        self.context = ssl.create_default_context(cafile=self.ca)

    def control(self, command, body):
        request = urllib.request.Request("https://127.0.0.1:%d/__control/%s" % (self.port, command),
                                         data=json.dumps(body).encode("utf-8"),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context, timeout=15) as answer:
            return json.loads(answer.read())

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def serve(state, service_port, photo_rate):
    certs = os.path.join(state, "certs")
    objects = os.path.join(state, "objects")
    downloads = os.path.join(state, "folders", "downloads")
    retouched = os.path.join(state, "folders", "retouched")
    # A certificate authority of this run only, and the sample data as new.
    for folder in (certs, objects, os.path.join(state, "folders")):
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(downloads)
    os.makedirs(retouched)
    os.makedirs(objects)
    photos = sample_photos(objects)
    retouched_samples(retouched)

    service = Peer("service.py", certs, "--port", str(service_port))
    storage = Peer("storage.py", certs, "--root", objects)
    key_id, secret = "demo-" + secrets.token_hex(8), secrets.token_urlsafe(24)
    storage.control("credentials", {"credentials": [{"keyId": key_id, "secret": secret}]})
    if photo_rate > 0:
        for listed in photos.values():
            for photo in listed:
                storage.control("fault", {"key": BUCKET + "/" + photo["ImageUrl"], "mode": "drip",
                                          "rate": photo_rate})
    credential = {"AccessKeyID": key_id, "AccessKeySecret": secret, "Endpoint": "127.0.0.1:%d" % storage.port,
                  "Bucket": BUCKET, "SecurityToken": secrets.token_urlsafe(16), "Expire": 60}
    service.control("config", {
        "checkToken": True,
        "accounts": [{"mobile": PHONE, "password": PASSWORD, "token": secrets.token_urlsafe(24), "id": "20001",
                      "name": "演示修图师", "isAuth": True, "headUrl": ""}],
        "data": {"/kvs/GtAbm/SearchAlbum": ALBUMS, "/kvs/GtAbm/SearchPhotographer": PHOTOGRAPHERS,
                 "/kvs/GtAbm/GetFilterText": "按所选条件下载", "/kvs/GtAbm/GetPhotographerFolder": "机位1"},
        "photos": photos,
        "downloadSts": credential,
        "uploadSts": {**credential, "RootPath": UPLOAD_ROOT, "FileExts": UPLOAD_EXTENSIONS,
                      "MinFileSize": UPLOAD_MIN_KIB, "MaxFileSize": UPLOAD_MAX_KIB, "FileNameRegex": ""},
    })

    print(json.dumps({"service": "https://127.0.0.1:%d" % service.port, "storage": storage.port,
                      "ca": service.ca, "phone": PHONE, "password": PASSWORD, "downloads": downloads,
                      "retouched": retouched, "albums": [a["Code"] for a in ALBUMS],
                      "uploaded": os.path.join(objects, BUCKET, UPLOAD_ROOT),
                      "extensions": UPLOAD_EXTENSIONS}, ensure_ascii=False), flush=True)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while os.read(0, 4096):
            pass
    finally:
        storage.stop()
        service.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    port = commands.add_parser("port")
    port.add_argument("--preferred", type=int, default=47443)
    run = commands.add_parser("serve")
    run.add_argument("--state", required=True)
    run.add_argument("--service-port", type=int, required=True)
    run.add_argument("--photo-rate", type=int, default=0, help="bytes per second of every photo (0: full speed)")
    args = parser.parse_args()
    if args.command == "port":
        print(free_port(args.preferred))
    else:
        serve(os.path.abspath(args.state), args.service_port, args.photo_rate)


if __name__ == "__main__":
    main()
