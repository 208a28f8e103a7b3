#!/bin/sh
# Every benchmark in one run: storage client, download batch and upload batch against curl on the same local
# servers, the retouched-photo folder's watcher, and the transfer panel under load. Arguments (for example --small)
# go to each of them, but a line (--rtt MS, --line-mbit N) only to the download and upload benchmarks, the ones that
# talk to the service.
set -e
here=$(dirname "$0")

# Runs a benchmark without the line's options and their values; the function's arguments are its own.
without_line() {
    bench=$1
    shift
    skip=
    for argument in "$@"; do
        shift
        if [ -n "$skip" ]; then
            skip=
        elif [ "$argument" = "--rtt" ] || [ "$argument" = "--line-mbit" ]; then
            skip=1
        else
            set -- "$@" "$argument"
        fi
    done
    sh "$here/$bench.sh" "$@"
}

for bench in storage_bench download_bench upload_bench upload_selection_bench folder_watcher_bench panel_bench \
    journal_bench; do
    echo "=== $bench"
    case $bench in
        download_bench | upload_bench) sh "$here/$bench.sh" "$@" ;;
        *) without_line "$bench" "$@" ;;
    esac
done
