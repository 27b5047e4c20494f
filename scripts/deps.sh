#!/usr/bin/env bash
# Installs the Debian packages that building and testing mscut need, only
# those that are missing.
# Usage: scripts/deps.sh [linux|windows|cross|checks|bench|all]...
#   linux    the Linux build and its tests (the default)
#   windows  the cross-built Windows build, run under wine
#   cross    the builds for 64-bit ARM and IBM Z, run under qemu-user
#   checks   the sanitizer builds, the fuzzers, the lint (clang-tidy,
#            clang-format, shellcheck, pyflakes), the tests' ext4, xfs and
#            btrfs images and the package checks
#   bench    what bench/run.sh needs
#   all      everything that scripts/test.sh needs: all but bench
set -euo pipefail

want=(cmake ninja-build g++ libgtest-dev binutils)
for part in "${@:-linux}"; do
  case "$part" in
    # libfuse3 and fusermount3 for the test file system whose reads fail.
    linux | all) want+=(pkg-config libfuse3-dev fuse3) ;;&
    windows | all) want+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest wine wine64 unzip) ;;&
    cross | all) want+=(g++-aarch64-linux-gnu g++-s390x-linux-gnu googletest qemu-user) ;;&
    checks | all) want+=(clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14 shellcheck pyflakes3 e2fsprogs xfsprogs btrfs-progs dpkg-dev man-db lintian file) ;;&
    bench) want+=(hyperfine gnuplot-nox python3 mawk time) ;;
    linux | windows | cross | checks | all) ;;
    *) echo "deps.sh: unknown part: $part" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
# Quiet: debconf's note that it waits for apt-utils is no failure.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
