#!/usr/bin/env bash
# Installs what the build needs, builds every preset the suite uses and runs
# the tests.
#
#   scripts/test.sh            debug build: unit and scenario tests, fuzz smoke runs
#   scripts/test.sh --asan     the same tests in the AddressSanitizer + UBSan
#                              build instead (one C++ build), fuzz smoke runs
#   scripts/test.sh --no-fuzz  skip the fuzz preset
#   scripts/test.sh -L proto   only the tests of one component (ctest label regex)
set -euo pipefail
cd "$(dirname "$0")/.."

asan=0
fuzz=1
label=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) asan=1 ;;
    --no-fuzz) fuzz=0 ;;
    -L) shift; label=(-L "$1") ;;
    *) echo "usage: $0 [--asan] [--no-fuzz] [-L label]" >&2; exit 2 ;;
  esac
  shift
done

./scripts/deps.sh

jobs=$(nproc)
status=0

run_preset() {
  local preset=$1; shift
  echo "==> preset $preset"
  cmake --preset "$preset" -DCRVN_BUILD_UNIT_TESTS=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@" || status=1
}

# Each test is built and run once: every C++ unit test, scenario and QML
# scene in the sanitizer build when there is one, else in the debug build.
if [ "$asan" -eq 1 ]; then
  run_preset asan "${label[@]}"
else
  run_preset default "${label[@]}"
fi
if [ "$fuzz" -eq 1 ] && [ ${#label[@]} -eq 0 ]; then
  run_preset fuzz
fi

exit $status
