#!/usr/bin/env bash
# The program as a user installs it, from a built default preset ($1):
# `cmake --install` puts exactly the program, its desktop entry and its
# icons in place; the Debian package made by CPack passes lintian, installs
# into a scratch root of its own (a dpkg database there, nothing of the
# machine's), runs from there (its login item naming it there), and removes
# cleanly.
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/corvane-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cmake --install"
cmake --install "$build" --prefix "$work/plain" >/dev/null
(cd "$work/plain" && find . -type f | sort) > "$work/installed"
{
  echo ./bin/corvane
  echo ./share/applications/corvane.desktop
  for size in 16 22 24 32 48 64 128 256 512; do echo "./share/icons/hicolor/${size}x${size}/apps/corvane.png"; done
  for size in 16 22 24 32 48; do echo "./share/icons/hicolor/${size}x${size}/status/corvane-tray.png"; done
  echo ./share/icons/hicolor/scalable/apps/corvane.svg
  echo ./share/icons/hicolor/scalable/status/corvane-tray-symbolic.svg
  echo ./share/icons/hicolor/scalable/status/corvane-tray.svg
} | sort > "$work/expected"
diff -u "$work/expected" "$work/installed" || fail "cmake --install put other files than the program's"
grep -qx 'Icon=corvane' "$work/plain/share/applications/corvane.desktop" || fail "the desktop entry names no icon"

echo "== cpack"
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/corvane_*.deb)
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -f "$deb" Depends | grep -q libwebkit2gtk-4.1 || fail "the package depends on no web view"

echo "== lintian"
lintian --fail-on error,warning "$deb"

echo "== installed into a scratch root"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# Only the package's own files: its dependencies are the machine's.
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg could not install the package"; }
dpkg --root="$root" -L corvane | grep -qx /usr/bin/corvane || fail "dpkg knows no /usr/bin/corvane"
said=$("$root/usr/bin/corvane" --version)
[ "$said" = "Corvane $version" ] || fail "the installed program says '$said', the package is $version"

echo "== started from there, its login item names it"
# On a simulated computer (an X server, a system bus and a network of its
# own: nothing reaches the machine's), with a home of its own.
run=$("$source/tests/testhost/testhost" up --owner $$ --xvfb 1280x720 x)
trap '"$source/tests/testhost/testhost" down "$run" >/dev/null 2>&1; rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home/runtime"
chmod 700 "$home/runtime"
entry="$home/.config/autostart/com.corvane.desktop.desktop"
"$source/tests/testhost/testhost" run "$run" x --env -- env HOME="$home" XDG_RUNTIME_DIR="$home/runtime" \
  XDG_CONFIG_HOME= sh -c '
    "$1" >"$2/program.log" 2>&1 &
    program=$!
    for _ in $(seq 600); do [ -s "$3" ] && break; sleep 0.1; done
    kill -TERM "$program"; wait "$program"' sh "$root/usr/bin/corvane" "$work" "$entry" ||
  { cat "$work/program.log"; fail "the installed program did not end cleanly"; }
[ -s "$entry" ] || { cat "$work/program.log"; fail "the installed program registered no login item"; }
grep -qx "Exec=$root/usr/bin/corvane --minimized" "$entry" ||
  fail "the login item does not name the installed program: $(grep Exec= "$entry")"

dpkg --root="$root" --force-depends --log=/dev/null --purge corvane >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg could not remove the package"; }
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -type f -print)
[ -z "$left" ] || fail "the removal left: $left"
echo "ok: $(basename "$deb")"
