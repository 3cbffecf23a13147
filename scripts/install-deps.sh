#!/usr/bin/env bash
# Installs every Debian package that building and testing Corvane needs.
# Idempotent and non-interactive; a no-op when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  g++ clang-14 libclang-rt-14-dev lld-14
  libboost1.81-dev libssl-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev libnotify-dev
  libavahi-client-dev libbrotli-dev libpng-dev
  libx11-dev libxi-dev libxtst-dev libxext-dev libxrandr-dev
  xvfb openbox xcompmgr dbus x11-xserver-utils x11-utils libglib2.0-bin
  avahi-daemon util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# No service may start on its own while installing: avahi-daemon would
# multicast on the machine's real interfaces. Tests start their daemons in
# namespaces of their own.
policy=/usr/sbin/policy-rc.d
added_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  added_policy=1
fi
trap 'if [ -n "$added_policy" ]; then $sudo rm -f "$policy"; fi' EXIT
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
