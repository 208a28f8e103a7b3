#!/usr/bin/env bash
# Screenshots of the program at work, taken under Xvfb from the program's own start-up against the stand-in service
# and storage of scripts/demo.py (a sample account, three albums with photos, two retouched files to upload, and a
# certificate authority made for this run): the login window, the album table with its counters during the first
# scan round, the transfer panel while photos are on their way, and the download history after the round.
#
#   tools/screenshots.sh [OUTPUT_DIR]        (default: docs/screenshots)
#
# Builds the driver (tools/screenshots.cpp) in a Release tree ($GLIMTIDE_SHOTS_BUILD, else build-shots beside the
# sources) whose GLIMTIDE_EXTRA_CA_FILE names the run's CA, so the client trusts the stand-ins the way the program
# trusts any extra CA. The storage sends every photo slowly (demo.py --photo-rate), so that the round lasts long
# enough to be seen. Needs xvfb-run and fonts-noto-cjk (scripts/install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMTIDE_SHOTS_BUILD:-$root/build-shots}
output=$(realpath -m "${1:-$root/docs/screenshots}")
# The CA's path is built into the driver; demo.py makes a new CA there every run.
state=$build/screenshot-demo
# About two and a half seconds for each sample photo (2.6 kB).
photo_rate=1024

# Short, so that the folder names shown in the main window fit.
work=$(mktemp -d /tmp/gt.XXXXXX)
demo_pid=""
cleanup() {
    if [ -n "$demo_pid" ]; then
        kill "$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMTIDE_SANITIZE=OFF \
    -DGLIMTIDE_EXTRA_CA_FILE="$state/certs/ca.pem" >/dev/null
ninja -C "$build" glimtide_screenshots >/dev/null

# The stand-ins live as long as this script holds their standard input open.
mkdir -p "$state"
port=$(python3 "$root/scripts/demo.py" port)
coproc DEMO {
    exec python3 "$root/scripts/demo.py" serve --state "$state" --service-port "$port" --photo-rate "$photo_rate" \
        2>"$work/demo.log"
}
demo_pid=$DEMO_PID
if ! read -r ready <&"${DEMO[0]}"; then
    cat "$work/demo.log" >&2
    echo "screenshots: the stand-in service did not start" >&2
    exit 1
fi
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$ready" "$1"; }
albums=$(python3 -c 'import json, sys; print(",".join(json.loads(sys.argv[1])["albums"]))' "$ready")

# A home of its own: settings, log and caches of this run stay out of the user's. The folders are chosen through
# short names of their own, which the main window can show whole.
mkdir -p "$work/home"
ln -s "$(field downloads)" "$work/下载"
ln -s "$(field retouched)" "$work/修图"
env -u QT_QPA_PLATFORM HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CONFIG_HOME="$work/home/.config" LANG=C.UTF-8 \
    xvfb-run -a -s "-screen 0 1600x1000x24" \
    "$build/tests/panel/glimtide_screenshots" --service "$(field service)" \
    --phone "$(field phone)" --password "$(field password)" --albums "$albums" \
    --download "$work/下载" --retouched "$work/修图" --output "$output"
