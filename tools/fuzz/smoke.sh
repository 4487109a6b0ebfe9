#!/usr/bin/env bash
# Runs one libFuzzer binary for a few seconds, starting from a fixed seed
# corpus copied into a scratch folder so the checked-in seeds never change,
# with the target's dictionary when it has one.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 dict=${4:-}
seconds=${CRVN_FUZZ_SECONDS:-5}
rm -rf "$work" && mkdir -p "$work"
cp -r "$seeds"/. "$work"/
extra=()
if [[ -n "$dict" ]]; then
  extra+=("-dict=$dict")
fi
exec "$fuzzer" -seed=1 -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  "${extra[@]}" "$work"
