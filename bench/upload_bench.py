#!/usr/bin/env python3
"""Throughput of the upload batch against curl -T, uploading the same files to the same server in one run.

    bench/upload_bench.sh [--small] [--build-dir DIR] [--repeat N] [--no-nginx] [--no-stand-in]
                          [--rtt MS] [--line-mbit N]

Makes 50 files of 10 MB (with --small 20 of 1 MB) and uploads them to each server over TLS on 127.0.0.1:

- the stand-in storage server (tests/peers/storage.py), which checks every request's signature and Content-MD5;
- nginx with WebDAV PUT, when it is installed (as root the script installs nginx-light): far faster than a Python
  server, so it shows what the client itself costs.

"batch" is the upload worker run as a program of its own (glimtide_upload_runner, built in Release) over a folder
holding the files: each file is digested, its Content-MD5 computed, uploaded, acknowledged to the stand-in service
(tests/peers/service.py), digested again and moved into the archive, with the completion journal written at every
step, exactly as in the program. "curl" is one curl process uploading the files one at a time with -T over one
reused connection, signed like the client's requests; "curlx5" is the same with --parallel --parallel-max 5. curl
neither hashes nor acknowledges anything. All are timed from process start to exit, and all skip the
"Expect: 100-continue" round trip.

Printed per run: MB/s, files/s and CPU seconds per GB of the uploading process, and for the batch how much of its
time went into object transfers and acknowledgements (from the program's own log; they overlap) and how much of its
run had neither on its way; then the ratio batch/curl per
server, against curl one at a time and five at a time. Each run is repeated (--repeat, default 2) and the faster
kept. The servers keep the objects in /dev/shm.

With --rtt (a round trip in ms) or --line-mbit (a line rate per direction), the service and each storage server sit
behind a delay proxy of their own (bench/delay_proxy.cpp) with that round trip and line rate, and the batch and curl
both reach them through it; the run first prints what the proxy itself carries (its ceiling at round trip 0).
"""
import argparse
import datetime
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
from email.utils import formatdate

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import delay_proxy  # noqa: E402
import storage  # noqa: E402
import storage_bench  # noqa: E402
import testca  # noqa: E402

BUCKET = "glimtide"
KEY_ID, SECRET = "test-access-key-id", "test-access-key-secret"
ALBUM_CODE, ALBUM_ID, ALBUM_FOLDER = "BEN", "901", "Bench"
# A batch takes a file only once nothing has written to it for 2 s.
SETTLE_WAIT_S = 2.1
ACCOUNT, TOKEN = "bench-account", "bench-session"


def build_driver(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DGLIMTIDE_SANITIZE=OFF", "-DGLIMTIDE_BUILD_TESTS=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir, "glimtide_upload_runner", delay_proxy.TARGET], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "tests", "upload", "glimtide_upload_runner"), delay_proxy.binary(build_dir)


def make_files(folder, count, size):
    os.makedirs(folder)
    names = []
    for i in range(count):
        name = f"IMG_{ALBUM_CODE}_{i:03d}.jpg"
        storage_bench.write_random_file(os.path.join(folder, name), size)
        names.append(name)
    return names


def start_nginx(work, root, cert, key):
    if not shutil.which("nginx") and os.geteuid() == 0:
        subprocess.run(["apt-get", "install", "-y", "-q", "nginx-light"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not nginx:
        return None, None
    prefix = os.path.join(work, "nginx")
    port = storage_bench.free_port()
    conf = f"""
worker_processes 4;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    # Bodies are spooled here and renamed into place, so it lies on the objects' file system.
    client_body_temp_path {root}/.nginx-body;
    proxy_temp_path {prefix};
    fastcgi_temp_path {prefix};
    uwsgi_temp_path {prefix};
    scgi_temp_path {prefix};
    keepalive_requests 100000;
    client_max_body_size 0;
    client_body_buffer_size 1m;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {root};
        location / {{
            dav_methods PUT;
            create_full_put_path on;
            dav_access user:rw;
        }}
    }}
}}
"""
    os.makedirs(prefix, exist_ok=True)
    conf_path = os.path.join(prefix, "nginx.conf")
    with open(conf_path, "w") as f:
        f.write(conf)
    process = subprocess.Popen([nginx, "-p", prefix, "-c", conf_path])
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    process.terminate()
    return None, None


class Peer:
    """A stand-in peer of tests/peers and its control interface."""

    def __init__(self, script, cert_dir, extra=()):
        self.process = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "peers", script),
                                         "--cert-dir", cert_dir, "--exit-with-stdin", *extra],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = json.loads(self.process.stdout.readline())
        self.port, self.ca = ready["port"], ready["ca"]
        self.context = ssl.create_default_context(cafile=self.ca)

    def control(self, command, body=None):
        request = urllib.request.Request(f"https://127.0.0.1:{self.port}/__control/{command}",
                                         data=json.dumps(body or {}).encode(), method="POST")
        with urllib.request.urlopen(request, context=self.context) as answer:
            return json.loads(answer.read())

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def measure(command, env=None):
    """(wall seconds, CPU seconds, standard output) of one process."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        process = subprocess.Popen(command, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - started
        out.seek(0)
        err.seek(0)
        output, errors = out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError(f"{command[0]} failed ({code}): {output[-800:]!r} {errors[-800:]!r}")
    return wall, usage.ru_utime + usage.ru_stime, output


def curl_config(path, port, ca, source, names, parallel):
    with open(path, "w") as f:
        f.write("silent\nshow-error\n")
        if parallel > 1:
            f.write(f"parallel\nparallel-max = {parallel}\n")
        for i, name in enumerate(names):
            if i:
                f.write("next\n")
            key = f"curl/{name}"
            date = formatdate(usegmt=True)
            signature = storage.v1_signature(SECRET, "PUT", {"Date": date}, f"/{BUCKET}/{key}")
            f.write(f'url = "https://127.0.0.1:{port}/{BUCKET}/{key}"\n'
                    f'upload-file = "{os.path.join(source, name)}"\noutput = "/dev/null"\n'
                    f'cacert = "{ca}"\nfail\nhttp1.1\n'
                    f'header = "Date: {date}"\nheader = "Authorization: OSS {KEY_ID}:{signature}"\n'
                    'header = "Expect:"\n')


def batch_breakdown(home):
    """Seconds the batch spent in object transfers and in acknowledgements, and the seconds of its run covered by
    neither (transfers and acknowledgements overlap, so the two do not add up), read from the program's own log: each
    step's end is its line's time, its start that less the time the step took."""
    transfers = acks = 0
    spans = []
    folder = os.path.join(home, "Library", "Logs", "Glimtide")
    for log in os.listdir(folder):
        with open(os.path.join(folder, log), encoding="utf-8") as f:
            for line in f:
                if "{" not in line or "[" not in line:
                    continue
                try:
                    event = json.loads(line[line.index("{"):])
                    stamp = line[line.index("[") + 1:line.index("]")]
                    end = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f").timestamp()
                except ValueError:
                    continue
                if event.get("event") == "upload.transfer.result":
                    took = event.get("ossElapsedMs", 0) / 1000
                    transfers += took
                elif event.get("event") == "http.result" and event.get("url", "").endswith("/UploadCompleted"):
                    took = event.get("elapsedMs", 0) / 1000
                    acks += took
                else:
                    continue
                spans.append((end - took, end))
    covered, reach = 0.0, None
    for start, end in sorted(spans):
        if reach is None or start > reach:
            covered += end - start
            reach = end
        elif end > reach:
            covered += end - reach
            reach = end
    return transfers, acks, covered


def upload_goal(rtt, line_mbit):
    """Which curl run the batch is held against on this line, and the ratio it should reach."""
    if rtt == 0 and not line_mbit:
        return "curlx5", 0.3
    if line_mbit:
        return "curlx5", 0.75
    return "curl", 0.9


def check_objects(folder, names, size):
    stored = [n for n in os.listdir(folder)] if os.path.isdir(folder) else []
    if len(stored) != len(names) or any(os.path.getsize(os.path.join(folder, n)) != size for n in stored):
        raise RuntimeError(f"{folder}: {len(stored)} objects stored, {len(names)} expected")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="20 files of 1 MB, for a quick check")
    parser.add_argument("--build-dir",
                        default=os.environ.get("GLIMTIDE_UPLOAD_BENCH_BUILD", os.path.join(ROOT, "build-upbench")))
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--no-nginx", action="store_true")
    parser.add_argument("--no-stand-in", action="store_true")
    parser.add_argument("--rtt", type=float, default=0, metavar="MS",
                        help="round trip added in front of the service and each server (default 0: none)")
    parser.add_argument("--line-mbit", type=float, default=None, metavar="N",
                        help="line rate per direction in front of the service and each server (default: none)")
    args = parser.parse_args()
    delayed = args.rtt > 0 or bool(args.line_mbit)

    runner, proxy = build_driver(os.path.abspath(args.build_dir))
    if delayed:
        print(delay_proxy.ceiling_line(delay_proxy.ceiling(proxy)), flush=True)
    count, size = (20, 1 << 20) if args.small else (50, 10 << 20)

    work = tempfile.mkdtemp(prefix="glimtide-upbench-")
    processes, peers = [], []
    root = None

    reach = delay_proxy.reacher(proxy, args.rtt, args.line_mbit, processes)

    try:
        os.chmod(work, 0o755)
        cert_dir = os.path.join(work, "certs")
        ca, cert, key = testca.ensure(cert_dir)
        os.chmod(cert_dir, 0o755)
        os.chmod(cert, 0o644)
        # The servers keep their objects in memory when they can: on the client's disk, their writes would be
        # flushed by every sync of the client's journal, a cost that a remote server never puts on the client.
        root = tempfile.mkdtemp(prefix="glimtide-upbench-objects-", dir="/dev/shm" if os.path.isdir("/dev/shm") else work)
        os.chmod(root, 0o777)
        source = os.path.join(work, "source")
        names = make_files(source, count, size)

        service = Peer("service.py", cert_dir)
        storage_peer = Peer("storage.py", cert_dir, ["--root", root])
        peers += [service, storage_peer]
        storage_peer.control("credentials", {"credentials": [{"keyId": KEY_ID, "secret": SECRET}]})
        storage_peer.control("config", {"crc": False})
        service_port = reach(service.port)

        servers = []
        if not args.no_nginx:
            nginx_process, nginx_port = start_nginx(work, root, cert, key)
            if nginx_process:
                processes.append(nginx_process)
                servers.append(("nginx", reach(nginx_port)))
            else:
                print("nginx is not available: only the stand-in server is measured")
        if not args.no_stand_in:
            servers.append(("stand-in", reach(storage_peer.port)))

        def run_batch(port):
            run = os.path.join(work, "run")
            shutil.rmtree(run, ignore_errors=True)
            folder, home = os.path.join(run, "retouched"), os.path.join(run, "home")
            os.makedirs(folder)
            os.makedirs(home)
            # Links, not copies: the archive move renames them, the sources stay.
            for name in names:
                os.link(os.path.join(source, name), os.path.join(folder, name))
            # A link moves the file's change time: the files are settled before the clock starts, as files saved
            # earlier are.
            time.sleep(SETTLE_WAIT_S)
            settings = os.path.join(run, "config.ini")
            with open(settings, "w") as f:
                f.write(f"[album]\ncodelist={ALBUM_CODE}\n{ALBUM_CODE}\\ID={ALBUM_ID}\n"
                        f"{ALBUM_CODE}\\foldername={ALBUM_FOLDER}\n")
            service.control("reset")
            service.control("config", {"uploadSts": {
                "Endpoint": f"127.0.0.1:{port}", "RootPath": "batch/", "FileExts": ".jpg",
                "MinFileSize": 0, "MaxFileSize": size // 1024 + 1024, "FileNameRegex": ""}})
            wall, cpu, out = measure([runner, "--service", f"https://127.0.0.1:{service_port}", "--ca", ca,
                                      "--settings", settings, "--folder", folder, "--account", ACCOUNT,
                                      "--token", TOKEN], env=dict(os.environ, HOME=home))
            summary = json.loads(out.splitlines()[-1].split(" ", 1)[1])
            acks = [r for r in service.control("requests") if r["path"] == "/kvs/GtPho/UploadCompleted"]
            archived = os.listdir(os.path.join(folder, "已上传", ALBUM_FOLDER))
            if summary["files"] != count or len(acks) != count or len(archived) != count:
                raise RuntimeError(f"batch: {summary}, {len(acks)} acknowledged, {len(archived)} archived")
            check_objects(os.path.join(root, BUCKET, "batch"), names, size)
            return wall, cpu, batch_breakdown(home)

        def run_curl(port, parallel=1):
            config = os.path.join(work, "curl.cfg")
            curl_config(config, port, ca, source, names, parallel)
            wall, cpu, _ = measure(["curl", "-K", config])
            check_objects(os.path.join(root, BUCKET, "curl"), names, size)
            return wall, cpu, None

        def run_curl_x5(port):
            return run_curl(port, 5)

        total = count * size
        rows = {}
        print(f"{count} files of {size >> 20} MB, best of {args.repeat}", flush=True)
        if delayed:
            print(delay_proxy.describe(args.rtt, args.line_mbit), flush=True)
        for server, port in servers:
            for _ in range(args.repeat):
                for tool, run in (("curl", run_curl), ("curlx5", run_curl_x5), ("batch", run_batch)):
                    shutil.rmtree(os.path.join(root, BUCKET), ignore_errors=True)
                    wall, cpu, parts = run(port)
                    best = rows.get((server, tool))
                    if best is None or wall < best[0]:
                        rows[(server, tool)] = (wall, cpu, parts)
            for tool in ("curl", "curlx5", "batch"):
                wall, cpu, parts = rows[(server, tool)]
                print(f"{server:9} {tool:6}: {total / 1e6 / wall:8.1f} MB/s {count / wall:7.1f} files/s "
                      f"{cpu / (total / 1e9):6.3f} CPU s/GB", flush=True)
                if parts:
                    transfers, acks, covered = parts
                    print(f"{'':18}{wall:.2f} s: object transfers {transfers:.2f} s, acknowledgements {acks:.2f} s, "
                          f"the rest {wall - covered:.2f} s (digests, journal, archive moves, start-up, while no "
                          f"object and no acknowledgement was on its way)")

        print("\nbatch / curl (throughput ratio):")
        for server, _ in servers:
            batch = rows[(server, 'batch')][0]
            ratios = {"curl": rows[(server, 'curl')][0] / batch, "curlx5": rows[(server, 'curlx5')][0] / batch}
            against, goal = upload_goal(args.rtt, args.line_mbit)
            met = "met" if ratios[against] >= goal else "missed"
            print(f"  {server:9} {ratios['curl']:.2f}x of curl -T one at a time, "
                  f"{ratios['curlx5']:.2f}x of curl -T x5 (goal {goal}x of "
                  f"{'curl -T x5' if against == 'curlx5' else 'curl -T one at a time'}: {met})")
    finally:
        storage_bench.stop_processes(processes)
        for peer in peers:
            peer.stop()
        shutil.rmtree(work, ignore_errors=True)
        if root:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
