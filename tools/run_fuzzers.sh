#!/bin/sh
# Runs every libFuzzer target of a fuzz build in turn for a fixed time, niced, each with the
# input size its source names ("// max_len: N"), from a scratch copy of its committed seeds.
# Prints and records one line per target: name, seconds run, executions, clean or the failure.
# Usage: run_fuzzers.sh BUILD_DIR SECONDS [TARGET...]
set -u
build=$1
seconds=$2
shift 2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
results=$build/fuzz-results.txt
mkdir -p "$build/fuzz-work" "$build/fuzz-artifacts"
if [ $# -gt 0 ]; then
  targets="$*"
else
  targets=$(for f in "$source_dir"/fuzz/*_fuzz.cc; do basename "$f" .cc; done)
fi
status=0
for name in $targets; do
  binary=$build/fuzz/$name
  [ -x "$binary" ] || { echo "$name: not built" | tee -a "$results"; status=1; continue; }
  max_len=$(sed -n 's|^// max_len: \([0-9]*\)$|\1|p' "$source_dir/fuzz/$name.cc" | head -n 1)
  work=$build/fuzz-work/$name
  mkdir -p "$work"
  [ -d "$source_dir/fuzz/corpus/$name" ] && cp -n "$source_dir/fuzz/corpus/$name"/* "$work"/ 2>/dev/null
  log=$build/fuzz-work/$name.log
  start=$(date +%s)
  nice -n 15 "$binary" -max_len="${max_len:-4096}" -max_total_time="$seconds" -rss_limit_mb=4096 \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" >"$log" 2>&1
  rc=$?
  elapsed=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    outcome=clean
  else
    outcome="FAILED (exit $rc, see $log)"
    status=1
  fi
  line="$(date -u +%Y-%m-%dT%H:%M:%SZ) $name seconds=$elapsed executions=${runs:-?} max_len=${max_len:-4096} $outcome"
  echo "$line" | tee -a "$results"
done
exit $status
