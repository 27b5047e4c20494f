#!/usr/bin/env bash
# Checks what users install: `cmake --install` of a build tree, the .deb that
# CPack makes of it and the man page; and the Windows .zip, when a build tree
# of the windows preset is given.
# Usage: scripts/check-package.sh [linux-build-dir] [windows-build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
windows=${2:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package check: $*" >&2
  exit 1
}

# A file that mscut must rewrite, and the bytes it must then hold.
check_binary() {
  local binary=$1
  printf 'a 5ms b\r\nnone\nx ms\r12ms' >"$scratch/log.txt"
  "$binary" </dev/null | cmp -s - <(printf 'No params\r\nuse command line\r\n') ||
    fail "$binary without an argument"
  "$binary" "$scratch/log.txt" </dev/null | cmp -s - <(printf 'Ready!\r\n') || fail "$binary on a file"
  cmp -s "$scratch/log.txt" <(printf 'a\r\nx\r\n\r\n') || fail "$binary's output"
}

echo "== install"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for f in bin/mscut share/man/man1/mscut.1.gz; do
  [ -f "$scratch/prefix/$f" ] || fail "install lacks $f"
done
check_binary "$scratch/prefix/bin/mscut"

echo "== man page"
warnings=$(man --warnings -l -Tutf8 man/mscut.1 2>&1 >/dev/null || true)
[ -z "$warnings" ] || fail "man page: $warnings"

echo "== deb"
(cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || fail "cpack: $(cat "$scratch/cpack.log")"
deb=$(ls "$build"/mscut_*.deb)
dpkg-deb --field "$deb" Package Version Depends
contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/mscut ./usr/share/man/man1/mscut.1.gz; do
  grep -q " $f\$" <<<"$contents" || fail "the .deb lacks $f"
done
dpkg-deb --extract "$deb" "$scratch/deb"
check_binary "$scratch/deb/usr/bin/mscut"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

if [ -n "$windows" ]; then
  echo "== zip"
  (cd "$windows" && cpack -G ZIP >"$scratch/cpack.log" 2>&1) || fail "cpack: $(cat "$scratch/cpack.log")"
  zip=$(ls "$windows"/mscut-*-windows-x64.zip)
  listing=$(unzip -Z1 "$zip")
  for f in mscut.exe README.txt; do
    grep -q "/$f\$" <<<"$listing" || fail "the .zip lacks $f"
  done
  echo "$(basename "$zip"): $listing" | tr '\n' ' '
  echo
fi
