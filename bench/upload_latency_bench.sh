#!/bin/sh
# Time from a retouched file's last write to its acknowledgement, with and without the folder watcher; see
# upload_latency_bench.py.
exec python3 "$(dirname "$0")/upload_latency_bench.py" "$@"
