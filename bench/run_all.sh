#!/bin/sh
# Every benchmark in one run: storage client, download batch and upload batch against curl on the same local
# servers, and the transfer panel under load. Arguments (for example --small) go to each of them.
set -e
here=$(dirname "$0")
for bench in storage_bench download_bench upload_bench panel_bench; do
    echo "=== $bench"
    sh "$here/$bench.sh" "$@"
done
