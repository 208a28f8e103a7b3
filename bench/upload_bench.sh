#!/bin/sh
# The upload batch against curl -T on the same files and server; see upload_bench.py for what is measured.
exec python3 "$(dirname "$0")/upload_bench.py" "$@"
