#!/usr/bin/env bash
# Checks what users install: `cmake --install` of a build tree, the .deb that
# CPack makes of it and the man page; and for each further build tree given,
# its package: the .zip of the windows preset, the .deb of a Linux build for
# another processor (aarch64: arm64), whose mscut runs under qemu-user.
# Usage: scripts/check-package.sh [linux-build-dir] [other-build-dir]...
# MSCUT_JOBS sets how many jobs CPack's build of mscut runs (default: all
# cores).
set -euo pipefail
cd "$(dirname "$0")/.."
# cpack builds mscut with `cmake --build` before it installs, which takes its
# number of jobs from here.
export CMAKE_BUILD_PARALLEL_LEVEL=${MSCUT_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=$(realpath "${1:-build}")
shift || true
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package check: $*" >&2
  exit 1
}

# The README's example file, which mscut must rewrite to the bytes it shows;
# the binary runs under the given emulator, if any.
check_binary() {
  local binary=$1 run=("${@:2}" "$1")
  printf 'a 5ms b\r\nnone\nx ms\r12ms' >"$scratch/log.txt"
  "${run[@]}" </dev/null | cmp -s - <(printf 'No params\r\nuse command line\r\n') ||
    fail "$binary without an argument"
  "${run[@]}" "$scratch/log.txt" </dev/null | cmp -s - <(printf 'Ready!\r\n') || fail "$binary on a file"
  cmp -s "$scratch/log.txt" <(printf 'a\r\nx\r\n\r\n') || fail "$binary's output"
}

# A build tree's cached setting.
cached() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# The function that an error report's place names, found with the symbols
# of the debug package, as the README shows a user: a FIFO is refused by
# LoadLines.
check_symbols() {
  local binary=$1 symbols=$2 addr2line=$3 place function
  shift 3
  rm -f "$scratch/fifo"
  mkfifo "$scratch/fifo"
  place=$({ "$@" "$binary" "$scratch/fifo" </dev/null 2>&1 || true; } | sed -n 's/^Exception EFOpenError in module mscut at \([0-9A-F]*\)\..*/\1/p')
  [ -n "$place" ] || fail "$binary gave no report for a FIFO"
  function=$("$addr2line" -Cfe "$symbols" "0x$place" | sed -n 1p)
  case "$function" in
    *LoadLines*) echo "report place $place: $function" ;;
    *) fail "the debug package names $place as '$function', not LoadLines" ;;
  esac
}

# Makes the .deb of a build tree and its debug package, and checks their
# fields, their files, lintian's verdict and its mscut, which runs under the
# emulator given, if any.
check_deb() {
  local dir=$1 arch=$2 deb ddeb contents id
  shift 2
  rm -f "$dir"/mscut_*.deb "$dir"/mscut-dbgsym_*.ddeb
  (cd "$dir" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || fail "cpack: $(cat "$scratch/cpack.log")"
  deb=$(ls "$dir"/mscut_*.deb)
  ddeb=$(ls "$dir"/mscut-dbgsym_*.ddeb)
  # Errors and warnings alike; an override needs its reason beside it.
  lintian --fail-on error,warning "$deb" 2> >(grep -v "root privileges is not recommended" >&2) ||
    fail "lintian finds fault with $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Architecture Depends
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb") is not for $arch"
  contents=$(dpkg-deb --contents "$deb")
  for f in ./usr/bin/mscut ./usr/share/man/man1/mscut.1.gz; do
    grep -q " $f\$" <<<"$contents" || fail "the .deb lacks $f"
  done
  rm -rf "$scratch/deb"
  dpkg-deb --extract "$deb" "$scratch/deb"
  check_binary "$scratch/deb/usr/bin/mscut" "$@"
  dpkg-deb --extract "$ddeb" "$scratch/deb"
  id=$(readelf -n "$scratch/deb/usr/bin/mscut" | sed -n 's/^ *Build ID: \(..\)\(.*\)/\1\/\2/p')
  [ -n "$id" ] || fail "the .deb's mscut has no build id"
  check_symbols "$scratch/deb/usr/bin/mscut" "$scratch/deb/usr/lib/debug/.build-id/$id.debug" \
    "$(cached "$dir" CMAKE_ADDR2LINE)" "$@"
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; $(basename "$ddeb"): $(stat -c %s "$ddeb") bytes"
}

# The .zip of a build tree of the windows preset: its files.
check_zip() {
  local dir=$1 zip listing
  (cd "$dir" && cpack -G ZIP >"$scratch/cpack.log" 2>&1) || fail "cpack: $(cat "$scratch/cpack.log")"
  zip=$(ls "$dir"/mscut-*-windows-x64.zip)
  listing=$(unzip -Z1 "$zip")
  for f in mscut.exe README.txt; do
    grep -q "/$f\$" <<<"$listing" || fail "the .zip lacks $f"
  done
  # Every line of the README ends with CR LF, as Notepad shows them.
  unzip -p "$zip" '*/README.txt' | awk '!/\r$/ { bad = 1 } END { exit bad }' ||
    fail "the .zip's README.txt has lines without CR LF"
  echo "$(basename "$zip"): $listing" | tr '\n' ' '
  echo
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
check_deb "$build" "$(dpkg --print-architecture)"

for dir in "$@"; do
  dir=$(realpath "$dir")
  [ -f "$dir/CMakeCache.txt" ] || fail "$dir is no build tree"
  case "$(basename "$(cached "$dir" CMAKE_TOOLCHAIN_FILE)")" in
    mingw-w64.cmake)
      echo "== zip"
      check_zip "$dir"
      ;;
    aarch64-linux-gnu.cmake)
      echo "== deb for arm64"
      check_deb "$dir" arm64 "$(cached "$dir" MSCUT_QEMU)"
      ;;
    *) fail "no package check for the build in $dir" ;;
  esac
done
