#!/bin/sh
# with_keyring.sh COMMAND [ARG...]
# Runs COMMAND in a private D-Bus session with an unlocked gnome-keyring of
# its own, whose files live in a temporary home: no test touches the user's
# bus or keyring, and it works as root without a desktop. When the daemon
# cannot start, COMMAND still runs, with CRVN_KEYRING_UNAVAILABLE saying why;
# else CRVN_KEYRING_DAEMON_PID names the daemon.
set -u

tmp=$(mktemp -d "${TMPDIR:-/tmp}/crvn-keyring-XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home/.local/share" "$tmp/home/.config" "$tmp/home/.cache"
mkdir -m 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache" \
  XDG_RUNTIME_DIR="$tmp/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

if ! command -v dbus-run-session >/dev/null 2>&1; then
  CRVN_KEYRING_UNAVAILABLE="dbus-run-session is not installed" "$@"
  exit $?
fi

# Inside the session: start and unlock the keyring, run the command, then
# stop the daemon (found by its bus name, so only ours) before the bus goes.
inner='
  daemon=""
  if ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    export CRVN_KEYRING_UNAVAILABLE="gnome-keyring-daemon is not installed"
  elif ! out=$(printf %s crvn-test | gnome-keyring-daemon --unlock --components=secrets 2>&1); then
    export CRVN_KEYRING_UNAVAILABLE="gnome-keyring-daemon did not start: $out"
  elif ! gdbus wait --session --timeout 10 org.freedesktop.secrets >/dev/null 2>&1; then
    export CRVN_KEYRING_UNAVAILABLE="gnome-keyring-daemon started but never took org.freedesktop.secrets"
  else
    daemon=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
      string:org.freedesktop.secrets 2>/dev/null | awk "{print \$2}")
    export CRVN_KEYRING_DAEMON_PID="$daemon"
  fi
  "$@"
  rc=$?
  if [ -n "$daemon" ]; then
    kill -CONT "$daemon" 2>/dev/null
    kill "$daemon" 2>/dev/null
  fi
  exit $rc
'
dbus-run-session -- sh -c "$inner" sh "$@"
