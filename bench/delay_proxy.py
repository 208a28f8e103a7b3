#!/usr/bin/env python3
"""The benchmarks' delay proxy (glimtide_delay_proxy, bench/delay_proxy.cpp): starting it, and its own ceiling.

    python3 bench/delay_proxy.py [--build-dir DIR] [--gigabytes N] [--connections N]

Run alone, it builds the proxy and pushes 2 GB through it at round trip 0 over plain TCP, from a local source to a
local sink, and prints the proxy's throughput, then the same source and sink without it: the proxy's figure means
something only while it stays well below the direct one. download_bench and upload_bench print the first line when
they run through the proxy, so that their own figures can be read against it.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET = "glimtide_delay_proxy"
BLOCK = 1 << 20


def binary(build_dir):
    return os.path.join(build_dir, "oss", TARGET)


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DGLIMTIDE_SANITIZE=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir, TARGET], check=True, stdout=subprocess.DEVNULL)
    return binary(build_dir)


def start(proxy, target_port, rtt_ms, line_mbit=None):
    """(process, port) of a proxy relaying 127.0.0.1:port to 127.0.0.1:target_port. It ends by itself with the
    thread that starts it, so a benchmark that dies leaves none behind."""
    command = [proxy, "--listen-port", "0", "--target-host", "127.0.0.1", "--target-port", str(target_port),
               "--rtt-ms", f"{rtt_ms:g}"]
    if line_mbit:
        command += ["--line-mbit", f"{line_mbit:g}"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE)
    line = process.stdout.readline()
    if not line:
        process.wait()
        raise RuntimeError(f"{TARGET} did not start ({process.returncode})")
    return process, json.loads(line)["port"]


def reacher(proxy, rtt_ms, line_mbit, processes):
    """A function giving the port the program and curl use for a server on a port: the server's own without a
    line, else that of a proxy started for it (added to processes, for the caller to stop)."""
    def reach(port):
        if not rtt_ms and not line_mbit:
            return port
        process, proxy_port = start(proxy, port, rtt_ms, line_mbit)
        processes.append(process)
        return proxy_port
    return reach


def describe(rtt_ms, line_mbit):
    line = f"line {line_mbit:g} Mbit/s each way" if line_mbit else "no line rate"
    return f"rtt {rtt_ms:g} ms, {line}, through {TARGET} in front of the service and each storage server"


def push(port, total, connections):
    """Seconds to move `total` bytes to 127.0.0.1:port over `connections` connections into a local sink: the time
    from the first byte sent until every sink has read its connection's end."""
    sink = socket.socket()
    sink.bind(("127.0.0.1", 0))
    sink.listen(connections)
    received = []

    def drain(connection):
        buffer = bytearray(BLOCK)
        view, count = memoryview(buffer), 0
        while True:
            n = connection.recv_into(view)
            if not n:
                break
            count += n
        connection.close()
        received.append(count)

    def accept_all():
        for _ in range(connections):
            connection, _ = sink.accept()
            threading.Thread(target=drain, args=(connection,)).start()

    acceptor = threading.Thread(target=accept_all)
    acceptor.start()
    sink_port = sink.getsockname()[1]
    target = sink_port if port is None else port(sink_port)
    block = memoryview(bytes(BLOCK))
    share = total // connections // BLOCK

    def feed(connection):
        for _ in range(share):
            connection.sendall(block)
        connection.shutdown(socket.SHUT_WR)

    sources = [socket.create_connection(("127.0.0.1", target)) for _ in range(connections)]
    started = time.monotonic()
    feeders = [threading.Thread(target=feed, args=(s,)) for s in sources]
    for t in feeders:
        t.start()
    for t in feeders:
        t.join()
    acceptor.join()
    while len(received) < connections:
        time.sleep(0.001)
    seconds = time.monotonic() - started
    for s in sources:
        s.close()
    sink.close()
    if sum(received) != share * connections * BLOCK:
        raise RuntimeError(f"{sum(received)} bytes arrived of {share * connections * BLOCK}")
    return seconds, share * connections * BLOCK


def ceiling(proxy, total=2_000_000_000, connections=1):
    """MB/s the proxy carries at round trip 0 (one direction), with a proxy of its own."""
    processes = []

    def through_proxy(sink_port):
        process, port = start(proxy, sink_port, 0)
        processes.append(process)
        return port

    try:
        seconds, moved = push(through_proxy, total, connections)
    finally:
        for process in processes:
            process.terminate()
            process.wait()
    return moved / 1e6 / seconds


def ceiling_line(mbps):
    return f"delay proxy ceiling: {mbps:.0f} MB/s (rtt 0 ms)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir",
                        default=os.environ.get("GLIMTIDE_BENCH_BUILD", os.path.join(ROOT, "build-bench")))
    parser.add_argument("--gigabytes", type=float, default=2)
    parser.add_argument("--connections", type=int, default=1)
    args = parser.parse_args()
    proxy = build(os.path.abspath(args.build_dir))
    total = int(args.gigabytes * 1e9)
    print(ceiling_line(ceiling(proxy, total, args.connections)), flush=True)
    seconds, moved = push(None, total, args.connections)
    print(f"source to sink without it: {moved / 1e6 / seconds:.0f} MB/s", flush=True)


if __name__ == "__main__":
    sys.exit(main())
