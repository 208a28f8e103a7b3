#!/usr/bin/env bash
# Installs the Debian packages the client, its tests and its benchmarks need; skips what is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qtbase5-dev qtbase5-dev-tools qttools5-dev-tools qtmultimedia5-dev libqt5multimedia5-plugins qttranslations5-l10n
    gstreamer1.0-plugins-good qtkeychain-qt5-dev
    libcurl4-openssl-dev libssl-dev curl openssl libsqlite3-dev
    python3 gnome-keyring dbus dbus-x11 xvfb xauth fonts-noto-cjk
    locales  # locale sources: storage tests build single-byte locales with localedef
    exfatprogs exfat-fuse mount util-linux  # exfat tests: mkfs.exfat, mount.exfat-fuse, losetup, flock
    openssh-server openssh-client sshfs  # share tests: a network share over SSH, mounted through FUSE
    dpkg-dev lintian desktop-file-utils appstream  # the Debian package: dpkg-shlibdeps, and the checks of its files
)

# scripts/fuzz.sh builds with clang and libFuzzer; CI's build needs neither.
if [ "${1:-}" = "--fuzz" ]; then
    packages+=(clang libfuzzer-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo_cmd apt-get update -q
    $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
