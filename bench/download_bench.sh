#!/bin/sh
# A real download batch against curl on the same objects; see download_bench.py for what is measured.
exec python3 "$(dirname "$0")/download_bench.py" "$@"
