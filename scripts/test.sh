#!/bin/sh
# Installs what is missing, builds natively (plainly, under the sanitizers,
# the library under ThreadSanitizer, and as fuzz targets) and for 32-bit Windows, and runs every test in each
# build: the Windows programs under wine.
set -eu
cd "$(dirname "$0")/.."
VEXTAL_WINDOWS=1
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

# wine sets up its folder on first use; doing it here keeps that out of the
# tests' time. Mono and Gecko are not needed by a console program.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1 || true
cmake --preset mingw32
cmake --build --preset mingw32 -j "$jobs"
ctest --preset mingw32 -j "$jobs"
