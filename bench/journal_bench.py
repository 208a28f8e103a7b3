#!/usr/bin/env python3
"""The completion journal at scale: what a batch pays for it when it holds thousands of records.

    bench/journal_bench.sh [--small] [--build-dir DIR] [--no-nginx]

With the program's own runners (release builds) against the stand-in service and storage on 127.0.0.1:

  (a) upload batches over N = 200, 1,000 and 3,000 retouched files of 50 kB whose archive move is blocked (a plain
      file where "已上传" should be), so that every file's record stays: per-file time over the first and the last
      10 % of the files (from the moments the runner reports each file's transfer), and the bytes the batch wrote to
      the disk (its rusage, the /proc/<pid>/io write_bytes counter) per journal change (three per file: prepared,
      transferred, confirmed);
  (b) a download batch of 2,000 photos of 100 kB with an empty journal and with the 3,000 upload records of (a)
      waiting in it: files/s of each, and the bytes written per journal change beyond the photos themselves;
  (c) 5,000 downloads of 10 kB whose acknowledgements the service rejects: the journal keeps every record; files/s,
      bytes per journal change and peak memory;
  (d) download batch against curl at round trip 0 (as bench/download_bench.sh runs them) for 500 photos of 2 MB and
      2,000 of 100 kB, from nginx when it is installed, else from the stand-in storage.

Goals printed beside the figures: (a) the last 10 %'s per-file time within 1.2x of the first's at every N; (b) the
full journal's rate within 10 % of the empty one's; at most 16 kB written per journal change on average; (d) 1.0x of
curl for 2 MB photos and 0.5x for 100 kB photos. --small divides every count by 10, for a quick check.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import download_bench  # noqa: E402
import storage_bench  # noqa: E402
import testca  # noqa: E402
import upload_bench  # noqa: E402

ALBUM_CODE, ALBUM_ID, ALBUM_FOLDER = upload_bench.ALBUM_CODE, upload_bench.ALBUM_ID, upload_bench.ALBUM_FOLDER
JOURNAL_SUFFIX = ".transfers.db"
CHANGE_GOAL_KB = 16


def build(build_dir):
    """(the storage benchmark driver, the download runner, the upload runner)"""
    crc_tool, download_runner, _ = download_bench.build(build_dir)
    subprocess.run(["ninja", "-C", build_dir, "glimtide_upload_runner"], check=True, stdout=subprocess.DEVNULL)
    return crc_tool, download_runner, os.path.join(build_dir, "tests", "upload", "glimtide_upload_runner")


def run_measured(command, env, on_line=None):
    """(wall seconds, bytes written to the disk, peak memory in MB, output lines, exit code) of one process; on_line
    is called with each line of its output and the moment it came."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    lines = []
    for line in process.stdout:
        lines.append(line.rstrip("\n"))
        if on_line:
            on_line(lines[-1], time.monotonic())
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - started
    return wall, usage.ru_oublock * 512, usage.ru_maxrss / 1024.0, lines, os.waitstatus_to_exitcode(status)


def upload_blocked(runner, work, service, service_port, storage_port, ca, count, size=50 * 1024):
    """(a): one upload batch over count files whose archive cannot be made; returns the figures and the journal."""
    run = os.path.join(work, f"upload-{count}")
    shutil.rmtree(run, ignore_errors=True)
    folder, home = os.path.join(run, "retouched"), os.path.join(run, "home")
    os.makedirs(folder)
    os.makedirs(home)
    for i in range(count):
        storage_bench.write_random_file(os.path.join(folder, f"IMG_{ALBUM_CODE}_{i:05d}.jpg"), size)
    with open(os.path.join(folder, "已上传"), "w") as f:
        f.write("not a folder\n")
    # Settled before the clock starts, as files saved earlier are.
    time.sleep(upload_bench.SETTLE_WAIT_S)
    settings = os.path.join(run, "config.ini")
    with open(settings, "w") as f:
        f.write(f"[album]\ncodelist={ALBUM_CODE}\n{ALBUM_CODE}\\ID={ALBUM_ID}\n{ALBUM_CODE}\\foldername={ALBUM_FOLDER}\n")
    service.control("reset")
    service.control("config", {"uploadSts": {
        "Endpoint": f"127.0.0.1:{storage_port}", "RootPath": "batch/", "FileExts": ".jpg",
        "MinFileSize": 0, "MaxFileSize": size // 1024 + 1024, "FileNameRegex": ""}})
    os.sync()
    starts = []

    def on_line(line, moment):
        if line.startswith("transfer "):
            starts.append(moment)

    # The batch archives nothing: the runner ends after it with status 3.
    wall, written, peak, lines, code = run_measured(
        [runner, "--service", f"https://127.0.0.1:{service_port}", "--ca", ca, "--settings", settings, "--folder",
         folder, "--account", upload_bench.ACCOUNT, "--token", upload_bench.TOKEN],
        dict(os.environ, HOME=home), on_line)
    if code != 3 or len(starts) != count:
        raise RuntimeError(f"upload batch: exit {code}, {len(starts)} of {count} files, {lines[-3:]}")
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    tenth = max(1, len(gaps) // 10)
    first, last = sum(gaps[:tenth]) / tenth, sum(gaps[-tenth:]) / tenth
    return {"count": count, "wall": wall, "firstMs": first * 1000, "lastMs": last * 1000,
            "perChange": written / (3 * count), "written": written, "peak": peak}, settings + JOURNAL_SUFFIX


def download_batch(runner, work, service, service_port, albums, storage_port, ca, count, size, journal=None,
                   rejected=False):
    """(b), (c): one download runner over the albums; with journal, that journal file lies beside its settings."""
    service.serve(albums, storage_port)
    if rejected:
        service.control("script", {"path": "/kvs/GtPho/DownloadCompleted",
                                   "replies": [{"code": 7, "msg": "rejected"}], "repeat": True})
    run = os.path.join(work, "download")
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(os.path.join(run, "downloads"))
    os.makedirs(os.path.join(run, "home"))
    settings = os.path.join(run, "config.ini")
    download_bench.write_settings(settings, albums)
    if journal:
        shutil.copy(journal, settings + JOURNAL_SUFFIX)
    os.sync()
    command = [runner, "--service", f"https://127.0.0.1:{service_port}", "--ca", ca, "--settings", settings,
               "--root", os.path.join(run, "downloads"), "--albums", ",".join(albums), "--concurrency",
               str(download_bench.CONCURRENCY), "--pause-divisor", str(download_bench.PAUSE_DIVISOR)]
    if rejected:
        command += ["--max-rounds", "1"]
    wall, written, _, lines, _ = run_measured(["env", "HOME=" + os.path.join(run, "home")] + command, None)
    summary = json.loads(lines[-1])
    if summary["filesSaved"] != count:
        raise RuntimeError(f"download batch: {summary}")
    # A confirmed photo's record is written and removed; a rejected one's only written.
    changes = count if rejected else 2 * count
    return {"wall": wall, "filesps": count / wall, "perChange": max(0, written - count * size) / changes,
            "peak": summary["maxRssKb"] / 1024.0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="every count divided by 10")
    parser.add_argument("--build-dir", default=os.environ.get("GLIMTIDE_BENCH_BUILD", os.path.join(ROOT, "build-bench")))
    parser.add_argument("--no-nginx", action="store_true")
    args = parser.parse_args()
    scale = 10 if args.small else 1
    crc_tool, download_runner, upload_runner = build(os.path.abspath(args.build_dir))

    work = tempfile.mkdtemp(prefix="glimtide-journalbench-")
    processes, peers = [], []
    objects = None
    try:
        os.chmod(work, 0o755)
        cert_dir = os.path.join(work, "certs")
        ca, cert, key = testca.ensure(cert_dir)
        os.chmod(cert_dir, 0o755)
        os.chmod(cert, 0o644)

        # (a) The upload side: its objects go to the stand-in storage, kept in memory.
        objects = tempfile.mkdtemp(prefix="glimtide-journalbench-objects-",
                                   dir="/dev/shm" if os.path.isdir("/dev/shm") else work)
        os.chmod(objects, 0o777)
        service = upload_bench.Peer("service.py", cert_dir)
        upload_storage = upload_bench.Peer("storage.py", cert_dir, ["--root", objects])
        peers += [service, upload_storage]
        upload_storage.control("credentials", {"credentials": [{"keyId": upload_bench.KEY_ID,
                                                                 "secret": upload_bench.SECRET}]})
        upload_storage.control("config", {"crc": False})
        print("(a) upload batch, archive move blocked (every record stays):", flush=True)
        full_journal = None
        for count in (200 // scale, 1000 // scale, 3000 // scale):
            figures, journal = upload_blocked(upload_runner, work, service, service.port, upload_storage.port,
                                              service.ca, count)
            ratio = figures["lastMs"] / figures["firstMs"]
            print(f"  N = {count:5}: {figures['wall']:6.2f} s, per file {figures['firstMs']:.2f} ms (first 10 %) "
                  f"{figures['lastMs']:.2f} ms (last 10 %), {ratio:.2f}x (goal 1.2x: {'met' if ratio <= 1.2 else 'missed'}); "
                  f"{figures['written'] / 1e6:.1f} MB written, {figures['perChange'] / 1024:.1f} kB per journal change "
                  f"(goal {CHANGE_GOAL_KB} kB: {'met' if figures['perChange'] <= CHANGE_GOAL_KB * 1024 else 'missed'}), "
                  f"peak {figures['peak']:.1f} MB", flush=True)
            full_journal = os.path.join(work, "full-journal.db")
            shutil.copy(journal, full_journal)

        # The download side: photos served by nginx when there is one, else by the stand-in storage.
        root = os.path.join(work, "root")
        sets = {"b": ("J", 2000 // scale, 100 * 1024), "c": ("K", 5000 // scale, 10 * 1024),
                "d2": ("Q", 500 // scale, 2 << 20)}
        made = {name: download_bench.make_set(root, prefix, count, size) for name, (prefix, count, size) in sets.items()}
        for folder, dirs, files in os.walk(root):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
            for f in files:
                os.chmod(os.path.join(folder, f), 0o644)
        crcs = storage_bench.object_crcs(crc_tool, root, [k for _, keys in made.values() for k in keys])
        dl_service = download_bench.Service(cert_dir)
        processes.append(dl_service.process)
        port, signed, server = None, True, "stand-in"
        if not args.no_nginx:
            nginx_process, nginx_port = storage_bench.start_nginx(work, root, cert, key, crcs)
            if nginx_process:
                processes.append(nginx_process)
                port, signed, server = nginx_port, False, "nginx"
        if port is None:
            storage_process, port = storage_bench.start_storage(cert_dir, root)
            processes.append(storage_process)

        albums, keys = made["b"]
        _, count, size = sets["b"]
        print(f"(b) download batch, {count} photos of 100 kB from {server}:", flush=True)
        empty = download_batch(download_runner, work, dl_service, dl_service.port, albums, port, dl_service.ca,
                               count, size)
        full = download_batch(download_runner, work, dl_service, dl_service.port, albums, port, dl_service.ca,
                              count, size, journal=full_journal)
        for label, figures in (("empty journal", empty), (f"{3000 // scale} upload records waiting", full)):
            print(f"  {label:27}: {figures['filesps']:7.1f} files/s, {figures['perChange'] / 1024:.1f} kB per journal "
                  f"change, peak {figures['peak']:.1f} MB", flush=True)
        share = full["filesps"] / empty["filesps"]
        print(f"  full / empty: {share:.2f} (goal within 10 %: {'met' if share >= 0.9 else 'missed'})", flush=True)

        albums, keys = made["c"]
        _, count, size = sets["c"]
        rejected = download_batch(download_runner, work, dl_service, dl_service.port, albums, port, dl_service.ca,
                                  count, size, rejected=True)
        print(f"(c) {count} downloads whose acknowledgements are rejected: {rejected['filesps']:.1f} files/s, "
              f"{rejected['perChange'] / 1024:.1f} kB per journal change, peak {rejected['peak']:.1f} MB", flush=True)

        print(f"(d) download batch / curl at round trip 0, from {server}:", flush=True)
        for name, goal in (("d2", 1.0), ("b", 0.5)):
            albums, keys = made[name]
            _, count, size = sets[name]
            total = count * size
            best = {}
            for _ in range(2):
                wall, peak, _, _ = download_bench.run_batch(download_runner, work, dl_service, albums, port, count,
                                                           total)
                best["batch"] = min(best.get("batch", (wall, peak)), (wall, peak))
                wall, peak = download_bench.run_curl(work, port, dl_service.ca, keys, signed, total)
                best["curl"] = min(best.get("curl", (wall, peak)), (wall, peak))
            ratio = best["curl"][0] / best["batch"][0]
            print(f"  {count} x {size / 1024:g} kB: batch {count / best['batch'][0]:.1f} files/s, curl "
                  f"{count / best['curl'][0]:.1f} files/s, {ratio:.2f}x (goal {goal}x: {'met' if ratio >= goal else 'missed'}), "
                  f"batch peak {best['batch'][1]:.1f} MB", flush=True)
    finally:
        storage_bench.stop_processes(processes)
        for peer in peers:
            peer.stop()
        shutil.rmtree(work, ignore_errors=True)
        if objects:
            shutil.rmtree(objects, ignore_errors=True)


if __name__ == "__main__":
    main()
