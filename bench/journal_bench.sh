#!/bin/sh
# The completion journal at scale, with the program's own runners; see journal_bench.py for what is measured.
exec python3 "$(dirname "$0")/journal_bench.py" "$@"
