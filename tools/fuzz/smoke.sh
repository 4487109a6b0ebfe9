#!/usr/bin/env bash
# Runs one libFuzzer binary for a few seconds, starting from a fixed seed
# corpus copied into a scratch folder so the checked-in seeds never change.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3
seconds=${CRVN_FUZZ_SECONDS:-5}
rm -rf "$work" && mkdir -p "$work"
cp -r "$seeds"/. "$work"/
exec "$fuzzer" -seed=1 -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 "$work"
