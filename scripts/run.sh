#!/usr/bin/env bash
# Installs what the build needs, builds Corvane (optimised) and starts the
# program on the engine library of the same build. Without a display it runs
# on a virtual X server that nobody sees; pass --offscreen to force that.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake --preset release >/dev/null
jobs=$(( $(nproc) < 3 ? $(nproc) : 3 ))
# The program and the engine library it loads, from this build tree.
cmake --build --preset release -j "$jobs" --target corvane crvn_ffi
engine=build/release/engine/crvn-ffi/libcrvn_ffi.so
if [ ! -f "$engine" ]; then
  echo "run: $engine was not built" >&2
  exit 1
fi
program=build/release/host/corvane
echo "run: $program on the engine library $engine"
args=(--engine-library "$PWD/$engine")
# The device's identity is kept in the desktop keyring, reached over the
# session bus: a shell without one (ssh, a bare console) gets a bus of its own.
bus=()
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  bus=(dbus-run-session --)
fi
if [ "${1:-}" = "--offscreen" ]; then
  shift
  exec env QT_QPA_PLATFORM=offscreen "${bus[@]}" "$program" "${args[@]}" "$@"
elif [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; starting on a virtual X server" >&2
  exec ./host/tests/with_xvfb.sh "${bus[@]}" "$program" "${args[@]}" "$@"
fi
exec "${bus[@]}" "$program" "${args[@]}" "$@"
