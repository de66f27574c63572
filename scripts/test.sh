#!/bin/sh
# Installs what is missing, builds natively and for 32-bit Windows, and runs
# every test: the Windows programs under wine.
set -eu
cd "$(dirname "$0")/.."
VEXTAL_WINDOWS=1
. scripts/deps.sh
jobs=$(nproc)

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

# wine sets up its folder on first use; doing it here keeps that out of the
# tests' time. Mono and Gecko are not needed by a console program.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1 || true
cmake --preset mingw32
cmake --build --preset mingw32 -j "$jobs"
ctest --preset mingw32 -j "$jobs"
