#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. Idempotent: packages
# already present are skipped, and apt is not touched at all when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libjavascriptcoregtk-4.1-dev libsoup-3.0-dev
  libx11-dev libxtst-dev libgnutls28-dev
  libwayland-dev wayland-protocols libxkbcommon-dev zlib1g-dev libgtk-4-dev libsdl2-dev
  xvfb x11-utils xauth openssl
  bubblewrap xdg-dbus-proxy
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  util-linux procps
  python3 python3-tk imagemagick
  qt6-base-dev
  fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
