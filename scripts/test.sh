#!/usr/bin/env bash
# Installs what the build needs, builds every preset the suite uses and runs
# the tests.
#
#   scripts/test.sh            debug build: unit and scenario tests, fuzz smoke runs
#   scripts/test.sh --asan     the engine's and the UI's C++ unit tests under
#                              AddressSanitizer + UBSan instead of in the debug
#                              build, which then builds only the scenarios
#                              (netns), the QML scene tests and the host tests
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
  local configure=()
  if [ "$preset" = default ]; then
    # Each C++ unit test is built and run once: in the sanitizer build when
    # there is one.
    if [ "$asan" -eq 1 ]; then
      configure=(-DCRVN_BUILD_UNIT_TESTS=OFF)
    else
      configure=(-DCRVN_BUILD_UNIT_TESTS=ON)
    fi
  fi
  echo "==> preset $preset"
  cmake --preset "$preset" "${configure[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@" || status=1
}

run_preset default "${label[@]}"
if [ "$fuzz" -eq 1 ] && [ ${#label[@]} -eq 0 ]; then
  run_preset fuzz
fi
if [ "$asan" -eq 1 ]; then
  # The engine's tests and the UI's C++ tests (no QML scenes); the scenario
  # tests that need namespaces run in the debug build, above.
  run_preset asan -LE netns "${label[@]}"
fi

exit $status
