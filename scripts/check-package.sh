#!/usr/bin/env bash
# Checks what users install: `cmake --install` of a build tree (and its
# undoing), the .deb that CPack makes of it and the man page; and for each
# further build tree given, its package: the .zips of the windows preset, the
# .deb of a Linux build for another processor (aarch64: arm64), whose mscut
# runs under qemu-user. The README's commands for these (the blocks under a
# `<!-- check-package: NAME -->` line) run as they stand there, with the
# check's own folders for the system's, and its example reports are made
# anew and held to the README's but for the place and the path.
# Usage: scripts/check-package.sh [linux-build-dir] [other-build-dir]...
# MSCUT_JOBS sets how many jobs CPack's build of mscut runs (default: all
# cores).
set -euo pipefail
cd "$(dirname "$0")/.."
readme=$PWD/README.md
# cpack builds mscut with `cmake --build` before it installs, which takes its
# number of jobs from here.
export CMAKE_BUILD_PARALLEL_LEVEL=${MSCUT_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=$(realpath "${1:-build}")
shift || true
scratch=$(mktemp -d)
# Open to every user: a report is made by a run as nobody.
chmod 755 "$scratch"
# The check's own install writes the build tree's list of installed files;
# the user's own list, if any, is put back.
manifest=$build/install_manifest.txt
[ ! -f "$manifest" ] || cp "$manifest" "$scratch/manifest.kept"
restore() {
  if [ -f "$scratch/manifest.kept" ]; then
    cp "$scratch/manifest.kept" "$manifest"
  else
    rm -f "$manifest"
  fi
  rm -rf "$scratch"
}
trap restore EXIT
# A path in a replacement is taken as it is, & included.
shopt -u patsub_replacement 2>/dev/null || true

fail() {
  echo "package check: $*" >&2
  exit 1
}

# The block of README.md under the line <!-- check-package: NAME -->,
# without its fences.
readme_block() {
  local text
  text=$(awk -v mark="<!-- check-package: $1 -->" '
    $0 == mark { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$readme")
  [ -n "$text" ] || fail "README.md has no block '$1'"
  printf '%s\n' "$text"
}

# The function that README.md says, after the block NAME, that the commands
# print: the first `function(...)` after "print" or "prints".
readme_function() {
  # shellcheck disable=SC2016 # the backquotes are Markdown's, not the shell's
  awk -v mark="<!-- check-package: $1 -->" '$0 == mark { found = 1 } found' "$readme" | tr '\n' ' ' |
    grep -o 'prints\? `[^`(]*(\.\.\.)`' | head -n 1 | sed 's/^prints\? `\(.*\)(\.\.\.)`$/\1/'
}

# A report's two lines with its place and its quoted path as placeholders.
report_form() {
  tr -d '\r' | grep -A1 '^Exception ' | sed 's/ at [0-9A-F]\{8\}\.$/ at <place>./; s/"[^"]*"/"<path>"/'
}

# A report made anew (standard error, on standard input) must read as the
# README's block NAME; prints its place.
check_report() {
  local name=$1 report
  report=$(cat)
  [ "$(report_form <<<"$report")" = "$(readme_block "$name" | report_form)" ] ||
    fail "the report is not as README.md's '$name' shows it: $report"
  sed -n 's/^Exception .* at \([0-9A-F]\{8\}\)\.\r\?$/\1/p' <<<"$report"
}

# Runs README.md's commands NAME (in the current folder) with the report's
# place for <place>, after the substitutions given (pattern, replacement, in
# turn), and without their install of a package, which the check unpacks
# instead; the first line they print must name the function the README says.
check_place() {
  local name=$1 place=$2 script function named
  shift 2
  script=$(readme_block "$name" | grep -v '^sudo apt install ')
  script=${script//<place>/$place}
  while [ $# -gt 0 ]; do
    script=${script//"$1"/$2}
    shift 2
  done
  function=$(readme_function "$name")
  [ -n "$function" ] || fail "README.md names no function after '$name'"
  named=$(bash -euo pipefail -c "$script" | sed -n 1p) || fail "README.md's '$name' failed: $script"
  case "$named" in
    "$function("*) echo "$name: place $place is $function" ;;
    *) fail "README.md's '$name' names $place as '$named', not $function" ;;
  esac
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

# The README's report of a build tree's mscut, made anew by a user other
# than root on a read-only file, and its place named with the README's
# command.
check_build_report() {
  local place
  mkdir -p "$scratch/logs"
  cp "$build/mscut" "$scratch/logs/mscut"
  printf 'GET / 5ms\n' >"$scratch/logs/app.log"
  chmod 444 "$scratch/logs/app.log"
  chmod 777 "$scratch/logs"
  local as=()
  [ "$(id -u)" -ne 0 ] || as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  place=$({ "${as[@]}" "$scratch/logs/mscut" "$scratch/logs/app.log" </dev/null 2>&1 >/dev/null || true; } |
    check_report report) || exit 1
  check_place report-place "$place" build/mscut "$build/mscut"
  rm -rf "$scratch/logs"
}

# The README's report of the .deb's mscut for a FIFO, and its place named
# with the README's commands and the debug package unpacked in `root`.
check_symbols() {
  local binary=$1 root=$2 ddeb=$3 addr2line=$4 place
  shift 4
  rm -f "$scratch/fifo"
  mkfifo "$scratch/fifo"
  place=$({ "$@" "$binary" "$scratch/fifo" </dev/null 2>&1 >/dev/null || true; } | check_report deb-report) ||
    exit 1
  # The README installs the debug package of this machine's processor.
  if [ $# -eq 0 ]; then
    readme_block deb-place | grep -q "^sudo apt install ./$(basename "$ddeb")\$" ||
      fail "README.md does not install $(basename "$ddeb")"
  fi
  check_place deb-place "$place" /usr/ "$root/usr/" addr2line "$addr2line"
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
  [ -f "$scratch/deb/usr/lib/debug/.build-id/$id.debug" ] || fail "the debug package lacks $id.debug"
  check_symbols "$scratch/deb/usr/bin/mscut" "$scratch/deb" "$ddeb" "$(cached "$dir" CMAKE_ADDR2LINE)" "$@"
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; $(basename "$ddeb"): $(stat -c %s "$ddeb") bytes"
}

# README.md with its code marks dropped, its lines joined and its spaces
# squeezed: the text that README.txt's texts are looked for in.
readme_text() {
  tr -d '`' <"$readme" | tr '\n' ' ' | tr -s ' '
}

# README.txt (on standard input) held to README.md and the code: each error
# kind it names is one of README.md's; each program text it shows (a line
# indented by four spaces), cut at its placeholders and quoted paths, is in
# README.md or in src/; each version is the build's, and each .zip or folder
# it names is one of the packages'.
check_windows_readme() {
  local version=$1 folder=$2 text kind line piece name
  text=$(tr -d '\r')
  while read -r kind; do
    grep -q "^| \`$kind\` |" "$readme" || fail "README.txt names $kind, which README.md's kinds lack"
  done < <(grep -o '\bE[A-Z][A-Za-z]*\(Error\|Memory\)\b' <<<"$text" | sort -u)
  while IFS= read -r line; do
    # Each part between placeholders (<path>) and quoted paths ("C:\...").
    while IFS= read -r piece; do
      piece=$(sed 's/^ *//; s/ *$//; s/\.$//' <<<"$piece")
      [ ${#piece} -ge 3 ] || continue
      readme_text | grep -qF -- "$piece" || grep -rqF -- "$piece" src ||
        fail "README.txt's '$line' is neither in README.md nor in src/ ('$piece')"
    done < <(sed 's/<[^>]*>/\n/g; s/"[^"]*"/\n/g' <<<"$line")
  done < <(sed -n 's/^    \([^ ].*\)$/\1/p' <<<"$text")
  while read -r name; do
    [ "$name" = "$version" ] || fail "README.txt names version $name, not $version"
  done < <(grep -o '\b[0-9]\+\.[0-9]\+\.[0-9]\+\b' <<<"$text" | sort -u)
  while read -r name; do
    case "$name" in
      "$folder" | "$folder.zip" | "$folder-symbols.zip") ;;
      *) fail "README.txt names $name, which is no package's" ;;
    esac
  done < <(grep -o 'mscut-[0-9][0-9.]*-windows-x64[a-z.-]*' <<<"$text" | sed 's/\.$//' | sort -u)
  for name in "$folder" "$folder-symbols.zip" mscut.exe.debug; do
    grep -qF "$name" <<<"$text" || fail "README.txt does not name $name"
  done
}

# The README's way to try mscut.exe under wine, run as it stands there (with
# the build tree for build-windows and the check's own file), in the build
# tree's wine prefix, made first if the build has not made it.
check_wine() {
  local dir=$1 script
  [ -f "$dir/wineprefix/mscut-ready" ] || cmake --build "$dir" --target mscut_wineprefix >/dev/null
  script=$(readme_block wine)
  # shellcheck disable=SC2016 # the README's own text, $PWD unexpanded
  # In one pass each: the build tree's own path may hold "build-windows/".
  script=${script//'$PWD/build-windows'/@BUILD@}
  script=${script//"build-windows/"/@BUILD@/}
  script=${script//@BUILD@/$dir}
  script=${script//"/tmp/log.txt"/$scratch/log.txt}
  # With an input that never ends a line, as a terminal's: a run the README
  # leaves waiting for Enter fails.
  local input
  exec {input}< <(sleep 40)
  timeout 30 bash -euo pipefail -c "$script" <&"$input" | cmp -s - <(printf 'Ready!\r\n') ||
    fail "README.md's wine run did not say Ready! and end: $script"
  kill $! 2>/dev/null || true
  exec {input}<&-
  cmp -s "$scratch/log.txt" <(printf 'a\r\nx\r\n\r\n') || fail "README.md's wine run left other bytes"
  # The same command line for any program and file, for the report below.
  wine_run=$(sed -n '/ wine /p' <<<"$script")
}

# The .zips of a build tree of the windows preset: their files, the CR LF
# README held to README.md, and the README's steps to try mscut.exe under
# wine and to name a Windows report's place with the symbols.
check_zip() {
  local dir=$1 version folder zip symbols listing place run
  version=$(cached "$dir" CMAKE_PROJECT_VERSION)
  folder=mscut-$version-windows-x64
  rm -f "$dir"/mscut-*-windows-x64*.zip
  (cd "$dir" && cpack -G ZIP >"$scratch/cpack.log" 2>&1) || fail "cpack: $(cat "$scratch/cpack.log")"
  zip=$dir/$folder.zip
  symbols=$dir/$folder-symbols.zip
  if [ ! -f "$zip" ] || [ ! -f "$symbols" ]; then
    fail "cpack made no $folder.zip and $folder-symbols.zip"
  fi
  listing=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
  [ "$listing" = "$folder/README.txt $folder/mscut.exe " ] || fail "the .zip holds $listing"
  [ "$(unzip -Z1 "$symbols")" = "$folder/mscut.exe.debug" ] || fail "the symbols' .zip holds $(unzip -Z1 "$symbols")"
  # Every line of the README ends with CR LF, as Notepad shows them.
  unzip -p "$zip" "$folder/README.txt" | awk '!/\r$/ { bad = 1 } END { exit bad }' ||
    fail "the .zip's README.txt has lines without CR LF"
  unzip -p "$zip" "$folder/README.txt" | check_windows_readme "$version" "$folder"
  # What the README says the .zip holds.
  grep -qF "$folder.zip holds one folder, $folder, with mscut.exe and README.txt" <(readme_text) ||
    fail "README.md does not say what $folder.zip holds"
  echo "$(basename "$zip"): $listing; $(basename "$symbols"): $(stat -c %s "$symbols") bytes"

  check_wine "$dir"
  rm -rf "$scratch/zip"
  mkdir "$scratch/zip"
  cp "$zip" "$symbols" "$scratch/zip/"
  # The .zip's stripped mscut.exe, run as the README runs mscut under wine,
  # on a file with a NUL byte.
  mkdir "$scratch/zip/unpacked"
  unzip -q "$zip" -d "$scratch/zip/unpacked"
  printf 'a\0b' >"$scratch/app.txt"
  run=${wine_run//"$dir/mscut.exe"/$scratch/zip/unpacked/$folder/mscut.exe}
  run=${run//"$scratch/log.txt"/$scratch/app.txt}
  [ "$run" != "$wine_run" ] || fail "README.md's wine run names no build-windows/mscut.exe"
  place=$({ bash -c "$run" 2>&1 >/dev/null || true; } | check_report zip-report) || exit 1
  (cd "$scratch/zip" && check_place zip-place "$place")
}

echo "== install"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# What the README lists, in the check's place for /usr/local.
diff <(readme_block installed | sed "s|^/usr/local/|$scratch/prefix/|" | sort) <(sort "$manifest") >&2 ||
  fail "the install puts in place other files than README.md lists"
check_binary "$scratch/prefix/bin/mscut"
check_build_report
# The README's way to remove it again, as it stands there but for sudo.
uninstall=$(readme_block uninstall | sed 's/^sudo //')
uninstall=${uninstall//"build/"/$build/}
uninstall=${uninstall//"/usr/local"/$scratch/prefix}
bash -euo pipefail -c "$uninstall" || fail "README.md's uninstall failed: $uninstall"
if [ -n "$(find "$scratch/prefix" -type f)" ] || [ -e "$scratch/prefix/share/doc/mscut" ]; then
  fail "README.md's uninstall leaves $(find "$scratch/prefix" -type f) $(find "$scratch/prefix" -name mscut -type d)"
fi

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
