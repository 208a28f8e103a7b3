#!/usr/bin/env python3
"""Throughput of a real download batch against curl, on the same objects from the same servers in one run.

    bench/download_bench.sh [--small] [--build-dir DIR] [--repeat N] [--no-nginx] [--no-stand-in]
                            [--rtt MS] [--line-mbit N]

Two sets of photos (500 of 2 MB in ten albums of 50, and 40 of 25 MB in one album; with --small 50 of 256 KB and
5 of 4 MB) are served over TLS on 127.0.0.1 by nginx (when installed; as root the script installs nginx-light) and
by the stand-in storage server, the way bench/storage_bench.sh serves them. The stand-in service
(tests/peers/service.py) lists them and takes the acknowledgements. Each set is

  - downloaded by the download runner (tests/download_kill): scan rounds as the main window runs them and one real
    download batch at concurrency 5, with credentials, staged files, the completion journal, an acknowledgement
    per file and the log, every photo written into its album folder;
  - fetched by curl --parallel --parallel-max 5, every object written into a file of its own on the same disk.

The batch's pause after its end (2000 ms) is shortened to 2 ms: it comes once per scan round, not per photo.
Printed per run: MB/s, files/s and the peak memory (the runner's getrusage maxrss; curl's through GNU time), for the
batch also the median round trip of its acknowledgements (from its log); then the ratio batch/curl against the goals
(at round trip 0: 0.7x for the 2 MB set, 1.0x for the 25 MB set; on a line with a round trip: 0.8x and 0.9x; with a
line rate as well: 0.9x and 0.95x), and where the worker thread's time goes per photo, from the runner's trace of the
worker's steps (nanosecond marks of its log events, signals, journal writes and event-loop waits): waiting in its
event loop for transfers and answers, the local check, the completion journal (the records written before the
acknowledgements and removed after their confirmations, several photos per write), the acknowledgements (sending
them and handling their answers), and the rest; then how many acknowledgements were on their way whenever one was
sent (median, max) and how many photos each journal write carried. Each run is repeated (--repeat, default 2) and
the faster kept.

With --rtt (a round trip in ms) or --line-mbit (a line rate per direction), the service and each storage server sit
behind a delay proxy of their own (bench/delay_proxy.cpp) with that round trip and line rate, and the batch and curl
both reach them through it; the run first prints what the proxy itself carries (its ceiling at round trip 0).
"""
import argparse
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import urllib.request
from email.utils import formatdate

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import delay_proxy  # noqa: E402
import storage  # noqa: E402
import storage_bench  # noqa: E402
import testca  # noqa: E402
from storage_bench import BUCKET, KEY_ID, SECRET, TOKEN  # noqa: E402

CONCURRENCY = 5
ALBUM_SIZE = 50
PAUSE_DIVISOR = 1000

def goals(rtt, line_mbit):
    """The ratio batch/curl each set should reach on this line."""
    if rtt == 0 and not line_mbit:
        return {"small": 0.7, "large": 1.0}
    if line_mbit:
        return {"small": 0.9, "large": 0.95}
    return {"small": 0.8, "large": 0.9}


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DGLIMTIDE_SANITIZE=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir, "glimtide_storage_bench", "glimtide_download_runner",
                    delay_proxy.TARGET], check=True, stdout=subprocess.DEVNULL)
    return (os.path.join(build_dir, "oss", "glimtide_storage_bench"),
            os.path.join(build_dir, "tests", "download_kill", "glimtide_download_runner"),
            delay_proxy.binary(build_dir))


class Service:
    """The stand-in service, listing the photos of one set and counting their acknowledgements."""

    def __init__(self, cert_dir):
        self.process = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "peers", "service.py"),
                                         "--cert-dir", cert_dir], stdout=subprocess.PIPE)
        ready = json.loads(self.process.stdout.readline())
        self.port, self.ca = ready["port"], ready["ca"]
        # Where the batch reaches it (a delay proxy's port, when there is one); the benchmark's own control
        # requests go straight to it.
        self.program_port = self.port
        self.context = ssl.create_default_context(cafile=self.ca)

    def control(self, command, body=None):
        request = urllib.request.Request(f"https://127.0.0.1:{self.port}/__control/{command}",
                                         data=json.dumps(body or {}).encode(), method="POST")
        with urllib.request.urlopen(request, context=self.context, timeout=60) as answer:
            return json.loads(answer.read())

    def serve(self, albums, storage_port):
        self.control("reset")
        self.control("config", {"photos": albums, "downloadSts": {
            "Endpoint": f"127.0.0.1:{storage_port}", "Bucket": BUCKET, "AccessKeyID": KEY_ID,
            "AccessKeySecret": SECRET, "SecurityToken": TOKEN, "Expire": 60}})

    def acknowledgements(self):
        return sum(1 for r in self.control("requests") if r["path"] == "/kvs/GtPho/DownloadCompleted")


def make_set(root, prefix, count, size):
    """Albums of at most 50 photos, live pictures only; (albums for the service, object keys)."""
    albums, keys = {}, []
    for first in range(0, count, ALBUM_SIZE):
        code = f"{prefix}{first // ALBUM_SIZE:02d}"
        album_keys = storage_bench.make_objects(root, f"photos/{code}", min(ALBUM_SIZE, count - first), size)
        albums[code] = [{"ID": f"{code}-{i:03d}", "ImageUrl": key, "IsDownloadOrigi": False, "IsDownloadLive": True,
                         "CreateUserID": "u1", "FileName": os.path.basename(key) + ".jpg"}
                        for i, key in enumerate(album_keys)]
        keys += album_keys
    return albums, keys


def write_settings(path, albums):
    # The INI form of "/album/<code>/photostyle" etc. as the settings class writes it.
    with open(path, "w") as f:
        f.write("[album]\n")
        for code in albums:
            f.write(f"{code}\\photostyle=0\n{code}\\foldername={code}\n{code}\\saveseat=0\n")


def run_batch(runner, work, service, albums, storage_port, count, total_bytes):
    service.serve(albums, storage_port)
    run = os.path.join(work, "run")
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(os.path.join(run, "downloads"))
    os.makedirs(os.path.join(run, "home"))
    settings = os.path.join(run, "config.ini")
    write_settings(settings, albums)
    trace = os.path.join(run, "trace.txt")
    command = [runner, "--service", f"https://127.0.0.1:{service.program_port}", "--ca", service.ca, "--settings",
               settings, "--root", os.path.join(run, "downloads"), "--albums", ",".join(albums), "--concurrency",
               str(CONCURRENCY), "--pause-divisor", str(PAUSE_DIVISOR), "--trace", trace]
    # The runner's log goes under its own home, as the program's does.
    wall, _, _, out = storage_bench.measure(["env", "HOME=" + os.path.join(run, "home")] + command)
    summary = json.loads(out.splitlines()[-1])
    saved = [os.path.join(folder, f) for folder, _, files in os.walk(os.path.join(run, "downloads")) for f in files]
    assert summary["complete"] and summary["filesSaved"] == count, summary
    assert len(saved) == count and sum(os.path.getsize(f) for f in saved) == total_bytes, len(saved)
    acks = service.acknowledgements()
    assert acks == count, acks
    steps = worker_breakdown(trace)
    if steps:
        steps["wall"] = wall
    return wall, summary["maxRssKb"] / 1024.0, median_ack_ms(os.path.join(run, "home")), steps


def worker_breakdown(path):
    """Milliseconds per saved photo of the worker thread, by step, the mean time of one transfer on its pool thread,
    the acknowledgements on their way whenever one is sent (median, max) and the photos per journal write.

    The worker waits in its event loop for results and answers ("block" to "awake"); it writes the journal
    ("journal.write" to "journal.written"); a result is checked up to its "download.transfer.result"; it sends an
    acknowledgement up to its "http.start" and handles an answer up to its "download.file.result"; everything else
    is the rest (planning, dispatch, the log, signals)."""
    marks = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            ns, thread, label = line.rstrip("\n").split(" ", 2)
            marks.append((int(ns), thread, label))
    marks.sort(key=lambda m: m[0])
    worker = next((m[1] for m in marks if m[2].startswith("download.transfer.start")), None)
    if worker is None:
        return None
    started, transfer_ns = {}, []
    for ns, _, label in marks:
        if label.startswith("transferStarted "):
            started.setdefault(label.split(" ", 1)[1], []).append(ns)
        elif label.startswith("transferEnded ") and started.get(label.split(" ", 1)[1]):
            transfer_ns.append(ns - started[label.split(" ", 1)[1]].pop(0))
    steps = {"transfer": 0, "digest": 0, "journal": 0, "acknowledgement": 0, "rest": 0}
    timeline = [m for m in marks if m[1] == worker]
    handled = sum(1 for m in timeline if m[2].startswith("download.transfer.result"))
    # The journal is written on a thread of its own while the worker goes on.
    writes = sum(1 for m in marks if m[2] == "journal.write")
    for (previous_ns, _, previous), (ns, _, label) in zip(timeline, timeline[1:]):
        gap = ns - previous_ns
        if previous == "block":
            steps["transfer"] += gap
        elif previous == "journal.write":
            steps["journal"] += gap
        elif label.startswith("download.transfer.result"):
            steps["digest"] += gap
        elif label == "http.start DownloadCompleted" or label.startswith("download.file.result"):
            steps["acknowledgement"] += gap
        else:
            steps["rest"] += gap
    if not handled:
        return None
    result = {name: value / 1e6 / handled for name, value in steps.items()}
    result["poolTransfer"] = sum(transfer_ns) / 1e6 / len(transfer_ns) if transfer_ns else 0.0
    in_flight, on_the_way = [], 0
    for _, _, label in timeline:
        if label == "http.start DownloadCompleted":
            on_the_way += 1
            in_flight.append(on_the_way)
        elif label == "http.result DownloadCompleted":
            on_the_way -= 1
    in_flight.sort()
    result["acksMedian"] = in_flight[len(in_flight) // 2] if in_flight else 0
    result["acksMax"] = in_flight[-1] if in_flight else 0
    # Each photo's record is written once and removed once.
    result["photosPerWrite"] = 2 * handled / writes if writes else 0.0
    first = next(m[0] for m in marks if m[2].startswith("transferStarted "))
    last = max(m[0] for m in marks if m[2].startswith("transferEnded "))
    result["transferSpan"] = (last - first) / 1e9
    return result


def median_ack_ms(home):
    """The median round trip of the batch's acknowledgements, from its log."""
    times = []
    for folder, _, files in os.walk(home):
        for name in files:
            if not name.endswith(".log"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for line in f:
                    start = line.find("{")
                    if start < 0 or "DownloadCompleted" not in line or '"http.result"' not in line:
                        continue
                    times.append(json.loads(line[start:]).get("elapsedMs", 0))
    times.sort()
    return times[len(times) // 2] if times else None


def run_curl(work, port, ca, keys, signed, total_bytes):
    out = os.path.join(work, "curl-out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    config = os.path.join(work, "curl.cfg")
    with open(config, "w") as f:
        f.write(f"parallel\nparallel-max = {CONCURRENCY}\nsilent\nshow-error\n")
        for i, key in enumerate(keys):
            if i:
                f.write("next\n")
            f.write(f'url = "https://127.0.0.1:{port}/{BUCKET}/{key}"\noutput = "{out}/{i:04d}"\n'
                    f'cacert = "{ca}"\nfail\nhttp1.1\n')
            if signed:
                headers = {"Date": formatdate(usegmt=True), "x-oss-security-token": TOKEN}
                signature = storage.v1_signature(SECRET, "GET", headers, f"/{BUCKET}/{key}")
                for name, value in dict(headers, Authorization=f"OSS {KEY_ID}:{signature}").items():
                    f.write(f'header = "{name}: {value}"\n')
    wall, _, peak, _ = storage_bench.measure(["curl", "-K", config])
    written = sum(os.path.getsize(os.path.join(out, f)) for f in os.listdir(out))
    assert written == total_bytes, written
    shutil.rmtree(out, ignore_errors=True)
    return wall, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="small sets, for a quick check")
    parser.add_argument("--build-dir", default=os.environ.get("GLIMTIDE_BENCH_BUILD", os.path.join(ROOT, "build-bench")))
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--no-nginx", action="store_true")
    parser.add_argument("--no-stand-in", action="store_true")
    parser.add_argument("--rtt", type=float, default=0, metavar="MS",
                        help="round trip added in front of the service and each server (default 0: none)")
    parser.add_argument("--line-mbit", type=float, default=None, metavar="N",
                        help="line rate per direction in front of the service and each server (default: none)")
    args = parser.parse_args()
    delayed = args.rtt > 0 or bool(args.line_mbit)

    crc_tool, runner, proxy = build(os.path.abspath(args.build_dir))
    if delayed:
        print(delay_proxy.ceiling_line(delay_proxy.ceiling(proxy)), flush=True)
        print(delay_proxy.describe(args.rtt, args.line_mbit), flush=True)
    sets = [("small", "Q", 50, 256 * 1024), ("large", "R", 5, 4 << 20)] if args.small else \
        [("small", "Q", 500, 2 << 20), ("large", "R", 40, 25 << 20)]

    work = tempfile.mkdtemp(prefix="glimtide-dlbench-")
    processes = []

    reach = delay_proxy.reacher(proxy, args.rtt, args.line_mbit, processes)

    try:
        os.chmod(work, 0o755)
        cert_dir = os.path.join(work, "certs")
        ca, cert, key = testca.ensure(cert_dir)
        root = os.path.join(work, "root")
        made = {name: make_set(root, prefix, count, size) for name, prefix, count, size in sets}
        for folder, dirs, files in os.walk(root):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
            for f in files:
                os.chmod(os.path.join(folder, f), 0o644)
        crcs = storage_bench.object_crcs(crc_tool, root, [k for _, keys in made.values() for k in keys])

        service = Service(cert_dir)
        processes.append(service.process)
        service.program_port = reach(service.port)
        servers = []
        if not args.no_nginx:
            nginx_process, nginx_port = storage_bench.start_nginx(work, root, cert, key, crcs)
            if nginx_process:
                processes.append(nginx_process)
                servers.append(("nginx", reach(nginx_port), False))
            else:
                print("nginx is not available: only the stand-in server is measured")
        if not args.no_stand_in:
            storage_process, storage_port = storage_bench.start_storage(cert_dir, root)
            processes.append(storage_process)
            servers.append(("stand-in", reach(storage_port), True))

        rows = []
        for server, port, signed in servers:
            for name, _, count, size in sets:
                albums, keys = made[name]
                total = count * size
                label = f"{count} x {size / (1 << 20):g} MB"
                best = {}
                for _ in range(args.repeat):
                    for tool in ("batch", "curl"):
                        if tool == "batch":
                            wall, peak, ack, steps = run_batch(runner, work, service, albums, port, count, total)
                        else:
                            (wall, peak), ack, steps = run_curl(work, port, ca, keys, signed, total), None, None
                        if tool not in best or wall < best[tool][0]:
                            best[tool] = (wall, peak, ack, steps)
                for tool in ("batch", "curl"):
                    wall, peak, ack, steps = best[tool]
                    rows.append({"server": server, "set": name, "label": label, "tool": tool, "wall": wall,
                                 "mbps": total / 1e6 / wall, "filesps": count / wall, "peak": peak, "steps": steps})
                    r = rows[-1]
                    print(f"{server:9} {label:13} {tool:5} x{CONCURRENCY}: {r['mbps']:8.1f} MB/s "
                          f"{r['filesps']:8.1f} files/s {'%7.1f MB' % peak if peak else 'n/a':>10} peak"
                          + (f", acknowledgement round trip {ack} ms (median)" if ack is not None else ""),
                          flush=True)

        print("\nbatch / curl at concurrency 5 (acknowledgements, journal and log included):")
        for r in rows:
            if r["tool"] != "batch":
                continue
            c = next(x for x in rows if x["tool"] == "curl" and x["server"] == r["server"] and x["set"] == r["set"])
            ratio = r["mbps"] / c["mbps"]
            goal = goals(args.rtt, args.line_mbit)[r["set"]]
            print(f"  {r['server']:9} {r['label']:13}: {ratio:.2f}x (goal {goal}x: {'met' if ratio >= goal else 'missed'}),"
                  f" batch peak {r['peak']:.1f} MB")

        print("\nwhere the download worker's time goes per photo (ms; the pool threads transfer and the acknowledgements"
              " travel meanwhile; waiting is the worker idle in its event loop):")
        for r in rows:
            steps = r["steps"]
            if r["tool"] != "batch" or not steps:
                continue
            print(f"  {r['server']:9} {r['label']:13}: transfer {steps['transfer']:.2f} (waiting; one transfer takes "
                  f"{steps['poolTransfer']:.1f} on its pool thread), digest {steps['digest']:.2f}, journal "
                  f"{steps['journal']:.2f}, acknowledgement {steps['acknowledgement']:.2f}, the rest {steps['rest']:.2f}")
            print(f"  {'':9} {'':13}  acknowledgements on their way {steps['acksMedian']} (median), "
                  f"{steps['acksMax']} (max); {steps['photosPerWrite']:.1f} photos per journal write; "
                  f"{steps['wall'] - steps['transferSpan']:.2f} s of {steps['wall']:.2f} s before the first transfer "
                  f"or after the last (start-up, the scan rounds' searches one album after another, the last "
                  f"acknowledgements)")
    finally:
        storage_bench.stop_processes(processes)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
