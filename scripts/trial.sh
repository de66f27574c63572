#!/bin/sh
# Installs what is missing, builds, and runs the tool with a few reports.
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
tool=build/default/driver/vextaltest
set -x
"$tool" -h localhost -p 17760 -l call,W1AW,locator,FN31 \
  -r callsign,K1ABC,frequency,14070000 -R "callsign=K2XYZ mode=FT8" -t -S
