#!/usr/bin/env python3
"""Time from a retouched file's last write to its acknowledgement: the upload cycle with the folder watcher against
the pause alone, in one run.

    bench/upload_latency_bench.sh [--small] [--build-dir DIR] [--rtt MS]

The upload cycle as the main window runs it (glimtide_upload_latency, built in Release: the upload worker, the 20 s
pause between batches and the folder watcher) against the stand-in service and storage server over TLS on
127.0.0.1, while a writer saves 50 files of 2-10 MB at random moments over 60 s at 20 MB/s into the retouched folder
(with --small 10 files over 20 s). Printed per run: per file, its last write to its confirmed acknowledgement; then
the median and the 95th percentile, and how many files were acknowledged before their last write (never any).
With --rtt the service and the storage server sit behind the delay proxy (bench/delay_proxy.cpp) with that round
trip.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import delay_proxy  # noqa: E402
import upload_bench  # noqa: E402
from upload_bench import ALBUM_CODE, ALBUM_FOLDER, ALBUM_ID, ACCOUNT, KEY_ID, SECRET, TOKEN, Peer  # noqa: E402

DRIVER = "glimtide_upload_latency"


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", upload_bench.ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DGLIMTIDE_SANITIZE=OFF", "-DGLIMTIDE_BUILD_TESTS=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir, DRIVER, delay_proxy.TARGET], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "tests", "scan", DRIVER), delay_proxy.binary(build_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="10 files over 20 s, for a quick check")
    parser.add_argument("--build-dir",
                        default=os.environ.get("GLIMTIDE_UPLOAD_BENCH_BUILD", os.path.join(upload_bench.ROOT,
                                                                                           "build-upbench")))
    parser.add_argument("--rtt", type=float, default=0, metavar="MS",
                        help="round trip added in front of the service and the storage server (default 0: none)")
    args = parser.parse_args()
    driver, proxy = build(os.path.abspath(args.build_dir))
    files, seconds = (10, 20) if args.small else (50, 60)

    work = tempfile.mkdtemp(prefix="glimtide-latency-")
    processes, peers = [], []
    root = None
    reach = delay_proxy.reacher(proxy, args.rtt, None, processes)
    try:
        os.chmod(work, 0o755)
        cert_dir = os.path.join(work, "certs")
        ca, _, _ = upload_bench.testca.ensure(cert_dir)
        root = tempfile.mkdtemp(prefix="glimtide-latency-objects-",
                                dir="/dev/shm" if os.path.isdir("/dev/shm") else work)
        service = Peer("service.py", cert_dir)
        storage_peer = Peer("storage.py", cert_dir, ["--root", root])
        peers += [service, storage_peer]
        storage_peer.control("credentials", {"credentials": [{"keyId": KEY_ID, "secret": SECRET}]})
        service_port, storage_port = reach(service.port), reach(storage_peer.port)

        print(f"{files} files of 2-10 MB written at random moments over {seconds} s at 20 MB/s"
              + (f", {delay_proxy.describe(args.rtt, None)}" if args.rtt else ", on 127.0.0.1"), flush=True)
        summaries = []
        for watcher in (True, False):
            run = os.path.join(work, "watcher" if watcher else "pause")
            folder, home = os.path.join(run, "retouched"), os.path.join(run, "home")
            os.makedirs(folder)
            os.makedirs(home)
            settings = os.path.join(run, "config.ini")
            with open(settings, "w") as f:
                f.write(f"[album]\ncodelist={ALBUM_CODE}\n{ALBUM_CODE}\\ID={ALBUM_ID}\n"
                        f"{ALBUM_CODE}\\foldername={ALBUM_FOLDER}\n")
            service.control("reset")
            service.control("config", {"uploadSts": {
                "Endpoint": f"127.0.0.1:{storage_port}", "RootPath": "latency/", "FileExts": ".jpg",
                "MinFileSize": 0, "MaxFileSize": 11 * 1024, "FileNameRegex": ""}})
            command = [driver, "--service", f"https://127.0.0.1:{service_port}", "--ca", ca, "--settings", settings,
                       "--folder", folder, "--account", ACCOUNT, "--token", TOKEN, "--files", str(files),
                       "--seconds", str(seconds)]
            if not watcher:
                command.append("--no-watcher")
            out = subprocess.run(command, env=dict(os.environ, HOME=home), stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
            lines = out.stdout.splitlines()
            for line in lines[:-1]:
                print("  " + line)
            summaries.append(lines[-1] if lines else f"{'watcher' if watcher else 'pause only'}: no output "
                             f"({out.returncode})")
            print(summaries[-1], flush=True)
            shutil.rmtree(os.path.join(root, upload_bench.BUCKET), ignore_errors=True)
        print("\n" + "\n".join(summaries))
    finally:
        upload_bench.storage_bench.stop_processes(processes)
        for peer in peers:
            peer.stop()
        shutil.rmtree(work, ignore_errors=True)
        if root:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
