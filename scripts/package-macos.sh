#!/usr/bin/env bash
# On a Mac: builds KorvessaGlimtide.app (release, no tests), copies the Qt frameworks and plugins it uses into it
# with macdeployqt and makes the disk image build-macos/KorvessaGlimtide-<version>.dmg, whose path is the one line it
# prints on standard output. Needs Xcode's command line tools, CMake, Ninja, Qt 5.15 with macdeployqt on the PATH
# (or named by MACDEPLOYQT) and qtkeychain built for that Qt, all found by CMake (for example through
# -DCMAKE_PREFIX_PATH=...). Arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${GLIMTIDE_PACKAGE_BUILD_DIR:-build-macos}
app=$build_dir/KorvessaGlimtide.app
staging=$build_dir/dmg
{
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMTIDE_SANITIZE=OFF -DGLIMTIDE_BUILD_TESTS=OFF "$@"
    cmake --build "$build_dir" --parallel "$(sysctl -n hw.ncpu)"
    "${MACDEPLOYQT:-macdeployqt}" "$app" -always-overwrite

    # The image holds the application beside a link to /Applications: the user drags it there, since the login
    # window refuses to run from a mounted image.
    rm -rf "$staging"
    mkdir -p "$staging"
    cp -R "$app" "$staging/"
    ln -s /Applications "$staging/Applications"
} >&2

version=$(/usr/libexec/PlistBuddy -c "Print :CFBundleShortVersionString" "$app/Contents/Info.plist")
image=$build_dir/KorvessaGlimtide-$version.dmg
hdiutil create -volname KorvessaGlimtide -srcfolder "$staging" -fs HFS+ -format UDZO -ov "$image" >&2
echo "$(cd "$build_dir" && pwd)/KorvessaGlimtide-$version.dmg"
