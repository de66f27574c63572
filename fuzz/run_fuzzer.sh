#!/bin/sh
# fuzzer seconds seeds regressions: fuzzes for that long from the seeds,
# after running every regression input. New inputs go to a scratch folder,
# never into the committed seeds; a failing input is kept there and shown,
# to be added to the regressions.
set -eu
fuzzer=$1 seconds=$2 seeds=$3 regressions=$4
scratch=$(mktemp -d)
mkdir "$scratch/corpus"
set -- -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch/corpus" "$seeds"
if "$fuzzer" "$@" "$regressions"; then
  rm -rf "$scratch"
else
  echo "fuzzing failed; the input is kept in $scratch:" >&2
  ls "$scratch" >&2
  for artifact in "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/leak-* "$scratch"/oom-*; do
    [ -f "$artifact" ] && od -c "$artifact" | head -20 >&2
  done
  exit 1
fi
