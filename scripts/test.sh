#!/bin/sh
# Installs what is missing, builds natively (plainly, under the sanitizers,
# the library under ThreadSanitizer, as fuzz targets, and as the release
# the packages are made of) and for 32-bit Windows, and runs every test in
# each build: the Windows programs under wine.
set -eu
cd "$(dirname "$0")/.."
VEXTAL_NEEDS=test
. scripts/deps.sh
jobs=$(nproc)

for preset in default sanitize; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# The library's unit tests again under ThreadSanitizer: it takes calls from
# any thread.
cmake --preset thread
cmake --build --preset thread -j "$jobs"
ctest --preset thread -j "$jobs"

# The fuzz targets, built by clang with libFuzzer, fuzz for a few seconds each.
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"

# The Debian packages, installed into a scratch root and used from there alone.
cmake --preset release
cmake --build --preset release -j "$jobs"
rm -rf build/release/packages
(cd build/release && cpack)
python3 tests/package.py --packages build/release/packages --build build/release

# wine sets up its folder on first use; doing it here keeps that out of the
# tests' time. Mono and Gecko are not needed by a console program. The folder
# is the build's own, the one its tests use (tests/CMakeLists.txt), so that
# the user's wine, running or not, plays no part.
export WINEPREFIX="$PWD/build/mingw32/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p build/mingw32
wineboot -i >/dev/null 2>&1 || true
cmake --preset mingw32
cmake --build --preset mingw32 -j "$jobs"
ctest --preset mingw32 -j "$jobs"
rm -rf build/mingw32/packages
(cd build/mingw32 && cpack)
python3 tests/windows_package.py --zip build/mingw32/packages/vextal-*-win32.zip \
  --collector build/default/collector/vextal-collector
