#!/usr/bin/env python3
"""Throughput of the storage client against curl, on the same objects from the same servers in one run.

    bench/storage_bench.sh [--small] [--build-dir DIR] [--repeat N] [--no-nginx] [--no-stand-in]

Serves two sets of objects (500 of 2 MB and 40 of 25 MB; with --small 50 of 256 KB and 5 of 4 MB) over TLS on
127.0.0.1 from the stand-in storage server (tests/peers/storage.py) and, when it is installed (as root the script
installs nginx-light), from nginx. Each set is fetched by the client's benchmark driver with 1 and 5 threads and by
curl --parallel with --parallel-max 1 and 5, every body written to /dev/null. nginx is told each object's
x-oss-hash-crc64ecma, so the client checks every body as it would against the real service; the stand-in server
sends none (its CRC is computed in Python, far slower than the transfer).

Printed per run: MB/s, files/s, CPU seconds per GB (user + system of the fetching process) and its peak memory;
then the ratios client/curl at equal concurrency. Each run is repeated (--repeat, default 2) and the faster kept.
"""
import argparse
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
import storage  # noqa: E402
import testca  # noqa: E402

BUCKET = "bench"
KEY_ID, SECRET, TOKEN = "STS.bench", "bench-secret", "bench-token"


def build_driver(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DGLIMTIDE_SANITIZE=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir, "glimtide_storage_bench"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "oss", "glimtide_storage_bench")


def object_crcs(driver, root, keys):
    """The CRC-64 of each object key under root's bucket, as the driver computes it, a thousand paths per run."""
    prefix = os.path.join(root, BUCKET) + "/"
    paths = [prefix + key for key in keys]
    crcs = {}
    for first in range(0, len(paths), 1000):
        out = subprocess.run([driver, "crc"] + paths[first:first + 1000], check=True, capture_output=True,
                             text=True).stdout
        crcs.update({path[len(prefix):]: int(value) for value, path in (line.split(" ", 1) for line in out.splitlines())})
    return crcs


def make_objects(root, name, count, size):
    folder = os.path.join(root, BUCKET, name)
    os.makedirs(folder)
    keys = []
    for i in range(count):
        key = f"{name}/obj-{i:03d}"
        write_random_file(os.path.join(root, BUCKET, key), size)
        keys.append(key)
    return keys


def write_random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 1 << 20))
            f.write(block)
            left -= len(block)


def stop_processes(processes):
    for process in processes:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, root, cert, key, crcs):
    if not shutil.which("nginx") and os.geteuid() == 0:
        subprocess.run(["apt-get", "install", "-y", "-q", "nginx-light"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not nginx:
        return None, None
    prefix = os.path.join(work, "nginx")
    os.makedirs(os.path.join(prefix, "tmp"))
    port = free_port()
    locations = "".join(f"        location = /{BUCKET}/{k} {{ add_header x-oss-hash-crc64ecma {c}; }}\n"
                        for k, c in crcs.items())
    conf = f"""
worker_processes 4;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/tmp;
    proxy_temp_path {prefix}/tmp;
    fastcgi_temp_path {prefix}/tmp;
    uwsgi_temp_path {prefix}/tmp;
    scgi_temp_path {prefix}/tmp;
    keepalive_requests 100000;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port} ssl reuseport;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {root};
{locations}    }}
}}
"""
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


def start_storage(cert_dir, root):
    process = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "peers", "storage.py"),
                                "--cert-dir", cert_dir, "--root", root], stdout=subprocess.PIPE)
    ready = json.loads(process.stdout.readline())
    context = ssl.create_default_context(cafile=ready["ca"])

    def control(command, body):
        request = urllib.request.Request(f"https://127.0.0.1:{ready['port']}/__control/{command}",
                                         data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(request, context=context) as answer:
            return json.loads(answer.read())

    control("credentials", {"credentials": [{"keyId": KEY_ID, "secret": SECRET, "token": TOKEN}]})
    control("config", {"crc": False})
    return process, ready["port"]


def measure(command):
    """(wall seconds, CPU seconds, peak memory in MB or None, standard output) of one process.

    Its peak memory is read through GNU time when that is installed: a child forked from this Python process
    would count this process's pages as its own until it runs the command.
    """
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "time")
        gnu_time = shutil.which("time") if os.path.exists("/usr/bin/time") else None
        wrapped = ["/usr/bin/time", "-f", "%M", "-o", report] + command if gnu_time else command
        with open(os.path.join(folder, "out"), "w+b") as out, open(os.path.join(folder, "err"), "w+b") as err:
            started = time.monotonic()
            process = subprocess.Popen(wrapped, stdout=out, stderr=err)
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.monotonic() - started
            process.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            output, errors = out.read(), err.read()
        peak = None
        if gnu_time and os.path.exists(report):
            with open(report) as f:
                lines = f.read().split()
            peak = int(lines[-1]) / 1024.0 if lines and lines[-1].isdigit() else None
    if process.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({process.returncode}): {output[-500:]!r} {errors[-500:]!r}")
    return wall, usage.ru_utime + usage.ru_stime, peak, output


def curl_config(path, port, ca, keys, concurrency, signed):
    with open(path, "w") as f:
        f.write(f"parallel\nparallel-max = {concurrency}\nsilent\nshow-error\n")
        for i, key in enumerate(keys):
            if i:
                f.write("next\n")
            f.write(f'url = "https://127.0.0.1:{port}/{BUCKET}/{key}"\noutput = "/dev/null"\n'
                    f'cacert = "{ca}"\nfail\nhttp1.1\n')
            if signed:
                date = formatdate(usegmt=True)
                headers = {"Date": date, "x-oss-security-token": TOKEN}
                signature = storage.v1_signature(SECRET, "GET", headers, f"/{BUCKET}/{key}")
                for name, value in dict(headers, Authorization=f"OSS {KEY_ID}:{signature}").items():
                    f.write(f'header = "{name}: {value}"\n')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="small sets, for a quick check")
    parser.add_argument("--build-dir", default=os.environ.get("GLIMTIDE_BENCH_BUILD", os.path.join(ROOT, "build-bench")))
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--no-nginx", action="store_true")
    parser.add_argument("--no-stand-in", action="store_true")
    args = parser.parse_args()

    driver = build_driver(os.path.abspath(args.build_dir))
    sets = [("set-256k", 50, 256 * 1024), ("set-4m", 5, 4 << 20)] if args.small else \
        [("set-2m", 500, 2 << 20), ("set-25m", 40, 25 << 20)]

    work = tempfile.mkdtemp(prefix="glimtide-bench-")
    processes = []
    try:
        os.chmod(work, 0o755)
        ca, cert, key = testca.ensure(os.path.join(work, "certs"))
        root = os.path.join(work, "root")
        keys = {name: make_objects(root, name, count, size) for name, count, size in sets}
        for folder, dirs, files in os.walk(work):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
            for f in files:
                if f.endswith(".key"):
                    continue
                os.chmod(os.path.join(folder, f), 0o644)
        crcs = object_crcs(driver, root, [k for ks in keys.values() for k in ks])

        servers = []
        storage_process, storage_port = start_storage(os.path.join(work, "certs"), root)
        processes.append(storage_process)
        if not args.no_nginx:
            nginx_process, nginx_port = start_nginx(work, root, cert, key, crcs)
            if nginx_process:
                processes.append(nginx_process)
                servers.append(("nginx", nginx_port, False))
            else:
                print("nginx is not available: only the stand-in server is measured")
        if not args.no_stand_in:
            servers.append(("stand-in", storage_port, True))

        rows = []
        for server, port, signed in servers:
            for name, count, size in sets:
                key_file = os.path.join(work, f"{name}.keys")
                with open(key_file, "w") as f:
                    f.write("\n".join(keys[name]) + "\n")
                total_bytes = count * size
                for concurrency in (1, 5):
                    runs = {
                        "client": [driver, "get", "--endpoint", f"https://127.0.0.1:{port}", "--ca", ca, "--bucket",
                                   BUCKET, "--keys", key_file, "--threads", str(concurrency), "--key-id", KEY_ID,
                                   "--secret", SECRET, "--token", TOKEN],
                    }
                    curl_file = os.path.join(work, f"curl-{server}-{name}-{concurrency}.cfg")
                    runs["curl"] = ["curl", "-K", curl_file]
                    for tool, command in runs.items():
                        best = None
                        for _ in range(args.repeat):
                            if tool == "curl":
                                curl_config(curl_file, port, ca, keys[name], concurrency, signed)
                            wall, cpu, rss, out = measure(command)
                            if tool == "client":
                                result = json.loads(out)
                                assert result["files"] == count and result["bytes"] == total_bytes, result
                            if best is None or wall < best[0]:
                                best = (wall, cpu, rss)
                        wall, cpu, rss = best
                        rows.append({"server": server, "set": name, "tool": tool, "concurrency": concurrency,
                                     "mbps": total_bytes / 1e6 / wall, "filesps": count / wall,
                                     "cpuPerGb": cpu / (total_bytes / 1e9), "rssMb": rss})
                        r = rows[-1]
                        print(f"{server:9} {name:9} {tool:6} x{concurrency}: {r['mbps']:8.1f} MB/s "
                              f"{r['filesps']:8.1f} files/s {r['cpuPerGb']:6.3f} CPU s/GB "
                              f"{'%7.1f MB' % r['rssMb'] if r['rssMb'] else 'n/a':>10} peak",
                              flush=True)

        print("\nclient / curl at equal concurrency (throughput ratio, CPU-per-GB ratio):")
        for r in rows:
            if r["tool"] != "client":
                continue
            c = next(x for x in rows if x["tool"] == "curl" and x["server"] == r["server"] and x["set"] == r["set"]
                     and x["concurrency"] == r["concurrency"])
            print(f"  {r['server']:9} {r['set']:9} x{r['concurrency']}: throughput {r['mbps'] / c['mbps']:.2f}x, "
                  f"CPU/GB {r['cpuPerGb'] / c['cpuPerGb']:.2f}x")
    finally:
        stop_processes(processes)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
