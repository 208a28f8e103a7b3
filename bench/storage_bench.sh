#!/bin/sh
# Storage client against curl on the same objects; see storage_bench.py for what is measured.
exec python3 "$(dirname "$0")/storage_bench.py" "$@"
