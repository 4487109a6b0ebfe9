#!/bin/sh
# Runs a command on a fresh X server without a window manager. Xvfb picks a
# free display itself (-displayfd), so parallel runs never collide.
set -u
tmp=$(mktemp -d)
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$tmp/display" 2>"$tmp/log" &
pid=$!
while ! grep -q . "$tmp/display" 2>/dev/null; do
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$tmp/log" >&2
    rm -rf "$tmp"
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n1 "$tmp/display")"
export DISPLAY
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
"$@"
rc=$?
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
rm -rf "$tmp"
exit "$rc"
