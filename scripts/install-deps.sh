#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent: when every
# package is present it only runs dpkg-query and returns within seconds.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  # GUI shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libayatana-appindicator3-1
  # runtime, networking, data
  libboost1.81-dev libboost-filesystem1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libssl-dev libcurl4-openssl-dev libbrotli-dev libzip-dev libpng-dev
  libxcb1-dev libxcb-ewmh-dev libsecret-1-dev libdbus-1-dev
  libasound2-dev libpulse-dev libavformat-dev libavcodec-dev libswresample-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils xdotool dbus dbus-x11 pulseaudio pulseaudio-utils gnome-keyring
  python3 python3-websockets minisign brotli desktop-file-utils xdg-utils procps
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Refresh the package lists once per machine (or when they are older than a day).
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -1)" ]; then
    $SUDO apt-get update -q
  fi
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
