#!/bin/sh
# Runs a test in a private D-Bus session whose Secret Service is a gnome-keyring unlocked with a test password,
# with a temporary home, so the test never touches the user's own keyring.
#   run-in-keyring.sh <test executable> [arguments...]
set -eu

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/runtime"

status=0
HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/.local/share" \
XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    dbus-run-session -- sh -c '
        printf %s glimtide-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        exec "$@"' run-in-keyring "$@" || status=$?
exit "$status"
