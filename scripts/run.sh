#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
#
# Without a service URL among the arguments this is a demonstration that needs no network: the client is built
# against the stand-in service and storage of scripts/demo.py, started here on 127.0.0.1 with a sample account,
# albums and photos, and they stop when the client exits. With -DGLIMTIDE_SERVICE_URL=... the client is built for
# that service and started alone. Other arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

for arg in "$@"; do
    case "$arg" in
    -DGLIMTIDE_SERVICE_URL=* | -DGLIMTIDE_SERVICE_URL:*)
        build_dir=${GLIMTIDE_BUILD_DIR:-build}
        cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMTIDE_BUILD_TESTS=OFF "$@"
        cmake --build "$build_dir" --parallel "$(nproc)"
        exec "$build_dir/KorvessaGlimtide"
        ;;
    esac
done

# The service address and the extra certificate authority are built into the client, so the demo has a build
# folder of its own and keeps its port from run to run while that port is free.
build_dir=${GLIMTIDE_DEMO_BUILD_DIR:-build-demo}
mkdir -p "$build_dir"
state=$(cd "$build_dir" && pwd)/demo
port=$(python3 scripts/demo.py port)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMTIDE_BUILD_TESTS=OFF \
    -DGLIMTIDE_SERVICE_URL="https://127.0.0.1:$port" -DGLIMTIDE_EXTRA_CA_FILE="$state/certs/ca.pem" "$@"
cmake --build "$build_dir" --parallel "$(nproc)"

helpers=()
cleanup() {
    local pid
    for pid in "${helpers[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The peers live as long as this script holds their standard input open, so they also end if it is killed.
coproc DEMO { exec python3 scripts/demo.py serve --state "$state" --service-port "$port"; }
helpers+=("$DEMO_PID")
if ! read -r ready <&"${DEMO[0]}"; then
    echo "The stand-in service did not start." >&2
    exit 1
fi
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$ready" "$1"; }

# The demo's client keeps its settings, log, cache and remembered password under the demo folder, never in the
# user's own home or keyring.
client_home=$state/home
mkdir -p "$client_home/runtime"
chmod 700 "$client_home/runtime"

screen_note=""
if [ -z "${DISPLAY:-}" ]; then
    display=99
    while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
        display=$((display + 1))
    done
    rm -rf "$state/screen" "$state/screenshots"
    mkdir -p "$state/screen"
    Xvfb ":$display" -screen 0 1280x800x24 -fbdir "$state/screen" -nolisten tcp >"$state/xvfb.log" 2>&1 &
    helpers+=("$!")
    for _ in $(seq 50); do
        [ -e "/tmp/.X11-unix/X$display" ] && break
        sleep 0.1
    done
    export DISPLAY=":$display"
    python3 scripts/screenshots.py --framebuffer "$state/screen/Xvfb_screen0" --out "$state/screenshots" &
    helpers+=("$!")
    screen_note="No display was set: the client runs on the virtual screen $DISPLAY.
  Screenshots every 2 s: $state/screenshots (latest.png is the newest)."
    if command -v x11vnc >/dev/null; then
        vnc_password=$(python3 -c 'import secrets; print(secrets.token_hex(6))')
        x11vnc -storepasswd "$vnc_password" "$state/vncpass" >/dev/null 2>&1
        vnc_port=$(python3 scripts/demo.py port --preferred 5900)
        x11vnc -display "$DISPLAY" -localhost -rfbport "$vnc_port" -rfbauth "$state/vncpass" -forever -shared \
            -quiet >"$state/x11vnc.log" 2>&1 &
        helpers+=("$!")
        screen_note="$screen_note
  To use it: connect a VNC viewer to 127.0.0.1:$vnc_port with the password $vnc_password."
    else
        screen_note="$screen_note
  To use it rather than watch it, install x11vnc or run this script from a desktop session."
    fi
elif [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    # The client gets a home of its own below; the display's key stays where it is.
    export XAUTHORITY=$HOME/.Xauthority
fi

cat <<EOF

KorvessaGlimtide demo: stand-in service $(field service), storage on 127.0.0.1:$(field storage).
  Log in with the phone number $(field phone) and the password $(field password).
  Folders (the two "设置" buttons):
    照片下载后保存的文件夹  $(field downloads)
    修图后照片所在的文件夹  $(field retouched)
  "添加修图相册" lists the albums $(field albums | tr -d "[]'"); add them, then press "启动".
  Retouched files to upload go directly into the retouched folder, named <anything>_<album code>_<anything><ext>
  (for example IMG_0009_KV2501_修图.png), with <ext> one of $(field extensions), not empty and under 50 MiB, for an
  album that was listed when the work was started. Two such files wait there already. Uploaded files move into
  "已上传/<album folder>" inside that folder; the storage keeps them in $(field uploaded).
  The client's log: $client_home/Library/Logs/Glimtide
${screen_note:+  $screen_note
}
EOF

status=0
HOME="$client_home" XDG_RUNTIME_DIR="$client_home/runtime" XDG_DATA_HOME="$client_home/.local/share" \
XDG_CONFIG_HOME="$client_home/.config" XDG_CACHE_HOME="$client_home/.cache" \
    dbus-run-session -- sh -c '
        printf %s glimtide-demo-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        exec "$@"' run-demo "$build_dir/KorvessaGlimtide" || status=$?
exit "$status"
