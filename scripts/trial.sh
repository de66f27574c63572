#!/bin/sh
# Installs what is missing (the compiler, CMake, SQLite and simdjson: nothing
# the tests alone need), builds the library and the programs, starts a
# collection server on loopback, sends it a few reports with the tool, and
# shows what it received.
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
tool=build/release/driver/vextaltest
collector=build/release/collector/vextal-collector

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
"$collector" --listen 127.0.0.1:0 --count 3 >"$work/received" 2>"$work/status" &
pid=$!
port=
for _ in $(seq 50); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/status")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/status"; exit 1; }

set -- -h 127.0.0.1 -p "$port" -l callsign,W1AW,locator,FN31 \
  -r callsign,K1ABC,locator,FN42,frequency,14070000 \
  -R "callsign=K2XYZ mode=FT8" -T 0 -d 1 -r callsign,DL1X -S
echo "== vextaltest $*"
"$tool" "$@"
wait "$pid"
echo "== the collector received"
cat "$work/received" "$work/status"
