#!/usr/bin/env bash
# Screenshots of the login window and of the main window, taken under Xvfb from the program's own start-up against
# the stand-in service (tests/peers/service.py) and a certificate authority made for this run.
#
#   tools/screenshots.sh [OUTPUT_DIR]        (default: docs/screenshots)
#
# Builds the driver in a Release tree ($GLIMTIDE_SHOTS_BUILD, else build-shots beside the sources) whose
# GLIMTIDE_EXTRA_CA_FILE names the run's CA, so the client trusts the stand-in the way the program trusts any extra
# CA; logs in with the stand-in's default account. Needs xvfb-run and fonts-noto-cjk (scripts/install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMTIDE_SHOTS_BUILD:-$root/build-shots}
output=$(realpath -m "${1:-$root/docs/screenshots}")
certs=$build/screenshot-certs

work=$(mktemp -d)
service_pid=""
cleanup() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# A new CA every run, at the path the build trusts.
rm -rf "$certs"
python3 - "$root/tests/peers" "$certs" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import testca
testca.ensure(sys.argv[2])
PY

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMTIDE_SANITIZE=OFF \
    -DGLIMTIDE_EXTRA_CA_FILE="$certs/ca.pem" >/dev/null
ninja -C "$build" glimtide_screenshots >/dev/null

python3 "$root/tests/peers/service.py" --cert-dir "$certs" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p' "$work/service.out" | head -n 1)
    [ -n "$port" ] && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
    sleep 0.1
done
[ -n "$port" ] || { echo "screenshots: the stand-in service did not start" >&2; exit 1; }

# A home of its own: settings, log and caches of this run stay out of the user's.
mkdir -p "$work/home"
env -u QT_QPA_PLATFORM HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CONFIG_HOME="$work/home/.config" LANG=C.UTF-8 \
    xvfb-run -a -s "-screen 0 1600x1000x24" \
    "$build/tests/panel/glimtide_screenshots" --service "https://127.0.0.1:$port" \
    --phone 13800138000 --password test-password-1 --output "$output"
