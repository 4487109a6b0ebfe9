#!/usr/bin/env bash
# Installs what the build needs, builds Corvane (optimised) and starts the
# program on the engine library of the same build. Without a display it runs
# on a virtual X server and saves nothing; pass --offscreen to force that.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake --preset release >/dev/null
jobs=$(( $(nproc) < 3 ? $(nproc) : 3 ))
cmake --build --preset release -j "$jobs" --target corvane
if cmake --build --preset release -j "$jobs" --target crvn_ffi >/dev/null 2>&1; then
  echo "run: engine library build/release/engine/crvn-ffi/libcrvn_ffi.so"
else
  echo "run: the engine library is not part of this tree yet; the program runs on its in-memory engine" >&2
fi
program=build/release/host/corvane
if [ "${1:-}" = "--offscreen" ]; then
  shift
  exec env QT_QPA_PLATFORM=offscreen "$program" "$@"
elif [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec ./host/tests/with_xvfb.sh "$program" "$@"
fi
exec "$program" "$@"
