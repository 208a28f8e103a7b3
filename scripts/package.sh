#!/usr/bin/env bash
# Builds the Debian package of the client: a release build without sanitizers or tests, packed by CPack into
# build-package/korvessa-glimtide_<version>_<architecture>.deb (GLIMTIDE_PACKAGE_BUILD_DIR names another folder).
# The package's path is the one line it prints on standard output. Installs the missing Debian packages with apt-get
# first. Arguments go to CMake (for example -DGLIMTIDE_SERVICE_URL=https://api.example.com).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2

build_dir=${GLIMTIDE_PACKAGE_BUILD_DIR:-build-package}
# Debian's hardening flags, as every package of the distribution is built with them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS=$(dpkg-buildflags --get CFLAGS)
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

# Everything but the package's path goes to standard error, so that a script can take the path from the output.
{
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMTIDE_SANITIZE=OFF -DGLIMTIDE_BUILD_TESTS=OFF "$@"
    cmake --build "$build_dir" --parallel "$(nproc)"
    rm -f "$build_dir"/*.deb
    cpack --config "$build_dir/CPackConfig.cmake" -B "$build_dir" -G DEB
} >&2
ls "$(cd "$build_dir" && pwd)"/*.deb
