#!/usr/bin/env bash
# Installs the Debian packages that building and testing Corvane need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-19 libclang-rt-19-dev lld-19
  libssl-dev libasio-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 nftables util-linux procps
  # discovery, credentials, cross-network tests
  libavahi-core-dev libavahi-common-dev libsecret-1-dev libicu-dev
  gnome-keyring dbus dbus-x11 libsecret-tools coturn python3-zeroconf
  # UI and host program
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qt6-multimedia-dev qt6-pdf-dev
  qt6-tools-dev qt6-l10n-tools libqt6opengl6-dev libqt6sql6-sqlite
  qml6-module-qtqml qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtqml-workerscript qml6-module-qtquick-dialogs qml6-module-qtcore
  qml6-module-qt-labs-platform qml6-module-qtquick-shapes qml6-module-qttest
  # Qt Quick's own file and folder dialogs, where the desktop has no native one
  qml6-module-qt-labs-folderlistmodel
  qml6-module-qtquick-pdf qml6-module-qtmultimedia
  libqrencode-dev zbar-tools fonts-noto-core fonts-noto-cjk xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
