#!/usr/bin/env bash
# Installs every Debian package that building and testing Corvane needs.
# Idempotent and non-interactive; a no-op when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  g++ clang-14 libclang-rt-14-dev lld-14 lld
  libboost1.81-dev libssl-dev libspdlog-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps python3
  libpng-dev libturbojpeg0-dev libstb-dev zlib1g-dev
  libx11-dev libxi-dev libxtst-dev libxext-dev libxrandr-dev libxfixes-dev libxss-dev
  libxcb1-dev libxcb-xfixes0-dev libxcb-shm0-dev libxcb-randr0-dev
  xvfb xclip openbox xcompmgr x11-utils libglib2.0-bin
  # A real screen locker, for the test that input gives it the keyboard.
  i3lock
  chromium
  libavahi-client-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev libnotify-dev
  # The shell lists the installed fonts for its pages.
  libfontconfig-dev
  # The SVG icons the GUI tests draw.
  librsvg2-common
  # The Debian package's check (tests/package).
  lintian
  # The simulated computers of the multi-host tests (tests/testhost).
  util-linux nftables iputils-ping dbus avahi-daemon avahi-utils x11-xserver-utils
)

# The front-end needs Node.js 20.19 or later with npm. The machine image
# brings one; only where none is present does Debian's own come in.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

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
