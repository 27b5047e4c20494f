#!/usr/bin/env bash
# mscut benchmark: time and memory of mscut next to its floor (the same
# rename road with no line work) and the tools a user would otherwise reach
# for, on generated logs from 1 KiB to 4 GiB; mscut and the floor on one
# core, on two cores and on all of them.
#
#   bash bench/run.sh                 # full series, 1 KiB .. 4 GiB, 5 runs each
#   bash bench/run.sh --update --runs 3   # the same, 3 runs, results into bench/
#   bash bench/run.sh --quick         # same as --max-size 16M --runs 3
#   bash bench/run.sh --min-size 1G --tools mscut,floor --runs 3
#
# Writes RESULTS.md, plot.png, memory.png and results.csv into
# $BENCH_DIR/results, or with --update into bench/ (--out DIR for any other
# folder). Generated logs and raw results live in $BENCH_DIR, never in the
# repository; logs are reused across runs as long as size, seed and
# generator are unchanged. The file each timed run rewrites is a copy made
# in $WORK_DIR, on tmpfs, and removed at the end.
#
# Environment:
#   MSCUT      mscut binary (default build/mscut, relative to the repo root;
#              built with the default CMake preset when missing)
#   BENCH_DIR  scratch directory on disk (default /tmp/mscut-bench)
#   BENCH_BUILD the CMake build tree of the helpers (bench/*.cpp), a tree of
#              their own (default build-bench, relative to the repo root)
#   WORK_DIR   where the timed copies go (default /dev/shm/mscut-bench-work)
#   MSCUT_BASE another mscut binary, measured beside mscut in the same run
#              as "mscut (base)", with its own core rows: the build that a
#              change is held against (default: none)
#   PYTHON     interpreter for the python3 competitor (default /usr/bin/python3)
set -euo pipefail
START_TIME=$(date +%s)

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_SRC="$REPO/bench"

MAX_SIZE=4G
MIN_SIZE=1K
RUNS=5
SEED=42
OUT_DIR=
UPDATE=0
ONLY=
BIG_ONLY="mscut,floor,wc -l,replace"
CORES=
AS_LIMIT=1048576

usage() {
  # The comment at the top, to its end.
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
  cat <<'EOF2'
Options:
  --max-size SIZE  largest log to measure: 1M 4M 16M 64M 256M 1G 4G (default 4G)
  --min-size SIZE  smallest log to measure (default 1K)
  --runs N         timed runs per tool and size, after one warm-up (default 5)
  --seed N         generator seed (default 42)
  --quick          --max-size 16M --runs 3
  --tools LIST     only these tools, comma-separated (e.g. mscut,floor,wc -l);
                   mscut and the floor bring their core-count rows along,
                   mscut its address-space-limit row
  --big-tools LIST the tools measured on logs above 1 GiB (default
                   "mscut,floor,wc -l,replace"; "all" for every tool: perl
                   and python3 hold the whole log in memory, python3 five
                   times over)
  --cores A,B      the CPUs of the one-core (A) and two-core (A,B) rows
                   (default 12,13 on a machine with 15 CPUs or more, else 0,1)
  --as-limit KIB   address-space limit (ulimit -v) of mscut's limited row on
                   the logs of 1 GiB and more (default 1048576: 1 GiB)
  --update         write RESULTS.md, plot.png, results.csv into bench/
  --out DIR        write them into DIR
EOF2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --max-size) MAX_SIZE=${2:?}; shift 2 ;;
    --max-size=*) MAX_SIZE=${1#*=}; shift ;;
    --min-size) MIN_SIZE=${2:?}; shift 2 ;;
    --min-size=*) MIN_SIZE=${1#*=}; shift ;;
    --runs) RUNS=${2:?}; shift 2 ;;
    --runs=*) RUNS=${1#*=}; shift ;;
    --seed) SEED=${2:?}; shift 2 ;;
    --seed=*) SEED=${1#*=}; shift ;;
    --quick) MAX_SIZE=16M; RUNS=3; shift ;;
    --tools) ONLY=${2:?}; shift 2 ;;
    --tools=*) ONLY=${1#*=}; shift ;;
    --big-tools) BIG_ONLY=${2:?}; shift 2 ;;
    --big-tools=*) BIG_ONLY=${1#*=}; shift ;;
    --cores) CORES=${2:?}; shift 2 ;;
    --cores=*) CORES=${1#*=}; shift ;;
    --as-limit) AS_LIMIT=${2:?}; shift 2 ;;
    --as-limit=*) AS_LIMIT=${1#*=}; shift ;;
    --update) UPDATE=1; shift ;;
    --out) OUT_DIR=${2:?}; shift 2 ;;
    --out=*) OUT_DIR=${1#*=}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done

to_bytes() {
  local s=${1^^}
  case "$s" in
    *K) echo $((${s%K} * 1024)) ;;
    *M) echo $((${s%M} * 1024 * 1024)) ;;
    *G) echo $((${s%G} * 1024 * 1024 * 1024)) ;;
    *[0-9]) echo "$s" ;;
    *) echo "run.sh: bad size: $1" >&2; exit 2 ;;
  esac
}
MAX_BYTES=$(to_bytes "$MAX_SIZE")
MIN_BYTES=$(to_bytes "$MIN_SIZE")
[[ "$RUNS" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --runs wants a positive number" >&2; exit 2; }
[[ "$AS_LIMIT" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --as-limit wants a size in KiB" >&2; exit 2; }
if [ -z "$CORES" ]; then
  if [ "$(nproc)" -ge 15 ]; then CORES=12,13; else CORES=0,1; fi
fi
if ! [[ "$CORES" =~ ^[0-9]+,[0-9]+$ ]] || [ "${CORES%,*}" = "${CORES#*,}" ]; then
  echo "run.sh: --cores wants two different CPUs, e.g. 12,13" >&2
  exit 2
fi
ONE_CPU=${CORES%,*}
taskset -c "$CORES" true 2>/dev/null || { echo "run.sh: CPUs $CORES are not available here" >&2; exit 2; }

# Byte semantics for every tool, and no locale-dependent slow paths in grep
# or sed: mscut works on bytes, so the others should too.
export LC_ALL=C

log() { printf '[bench] %s\n' "$*" >&2; }

# ---------------------------------------------------------------- tools
APT_UPDATED=0
need() { # need COMMAND DEBIAN_PACKAGE
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    log "installing $2 (for $1)"
    if [ $APT_UPDATED = 0 ]; then apt-get update -qq >&2; APT_UPDATED=1; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >&2
  fi
  command -v "$1" >/dev/null 2>&1 || { echo "run.sh: $1 is missing (Debian package $2)" >&2; exit 1; }
}
need hyperfine hyperfine
need gnuplot gnuplot-nox
need cmake cmake
need ninja ninja-build
need g++ g++
need python3 python3
need awk mawk
need mawk mawk
need perl perl
need taskset util-linux
[ -x /usr/bin/time ] || need /usr/bin/time time

# The python3 competitor: the system interpreter when there is one. A
# version-manager shim on PATH would add its own start-up (a bash script)
# to every run and make python look slower than it is.
if [ -z "${PYTHON:-}" ]; then
  if [ -x /usr/bin/python3 ]; then
    PYTHON=/usr/bin/python3
  elif command -v pyenv >/dev/null && pyenv which python3 >/dev/null 2>&1; then
    PYTHON=$(pyenv which python3)
  else
    PYTHON=$(command -v python3)
  fi
fi

MSCUT=${MSCUT:-build/mscut}
case "$MSCUT" in /*) ;; *) MSCUT="$REPO/$MSCUT" ;; esac
if [ ! -x "$MSCUT" ]; then
  if [ "$MSCUT" = "$REPO/build/mscut" ]; then
    log "build/mscut missing: building it with the default preset"
    (cd "$REPO" && cmake --preset default >&2 && cmake --build --preset default -j8 --target mscut >&2)
  fi
  [ -x "$MSCUT" ] || { echo "run.sh: mscut binary not found: $MSCUT" >&2; exit 1; }
fi
MSCUT_BASE=${MSCUT_BASE:-}
if [ -n "$MSCUT_BASE" ]; then
  case "$MSCUT_BASE" in /*) ;; *) MSCUT_BASE="$REPO/$MSCUT_BASE" ;; esac
  [ -x "$MSCUT_BASE" ] || { echo "run.sh: base mscut binary not found: $MSCUT_BASE" >&2; exit 1; }
fi

# ---------------------------------------------------------------- scratch
BENCH_DIR=${BENCH_DIR:-/tmp/mscut-bench}
DATA="$BENCH_DIR/data"
RAW="$BENCH_DIR/raw"
# The timed copies live on tmpfs when there is one: a disk shared with other
# work makes the flush and the block allocation of every run noisy.
WORK_DIR=${WORK_DIR:-/dev/shm/mscut-bench-work}
if [ -z "$OUT_DIR" ]; then
  if [ $UPDATE = 1 ]; then OUT_DIR="$BENCH_SRC"; else OUT_DIR="$BENCH_DIR/results"; fi
fi
mkdir -p "$DATA" "$RAW" "$OUT_DIR" "$WORK_DIR"
OUT_DIR=$(cd "$OUT_DIR" && pwd)
WORK_DIR=$(cd "$WORK_DIR" && pwd)
WORK_FS=$(stat -f -c %T "$WORK_DIR")
rm -f "$RAW"/*
WORK="$WORK_DIR/input.log"
# The copies go, whatever ends the run: a 4 GiB log on tmpfs is 4 GiB of
# memory. Only files this script makes are removed.
cleanup() {
  rm -f "$WORK" "$WORK.tmp" "$WORK_DIR"/.input.log.* "$WORK_DIR/check"-*.log
  rmdir "$WORK_DIR" 2>/dev/null || true
}
trap cleanup EXIT
log "results go to $OUT_DIR$([ "$OUT_DIR" = "$BENCH_SRC" ] || echo ' (--update writes them into bench/)')"
log "timed copies go to $WORK_DIR ($WORK_FS)"

# The helpers are built by CMake (bench/CMakeLists.txt) as the project's
# code is, with the default preset's compiler and warnings, in a tree of
# their own; the floor is linked as mscut is, so that neither pays for
# loading shared libraries. The logs are named by gen.cpp's hash, so that
# editing the generator makes new data instead of silently reusing logs of
# another shape.
BENCH_BUILD=${BENCH_BUILD:-build-bench}
case "$BENCH_BUILD" in /*) ;; *) BENCH_BUILD="$REPO/$BENCH_BUILD" ;; esac
log "building the helpers in $BENCH_BUILD"
if ! (cd "$REPO" &&
  cmake --preset default -B "$BENCH_BUILD" -DMSCUT_BENCH=ON -DMSCUT_TESTS=OFF &&
  cmake --build "$BENCH_BUILD" --target mscut_bench_gen mscut_bench_floor mscut_bench_memwatch) \
  >"$BENCH_DIR/build.log" 2>&1; then
  cat "$BENCH_DIR/build.log" >&2
  echo "run.sh: the helpers did not build (bench/CMakeLists.txt)" >&2
  exit 1
fi
GEN="$BENCH_BUILD/bench/gen"
GEN_HASH=$(sha1sum "$BENCH_SRC/gen.cpp" | cut -c1-10)
FLOOR="$BENCH_BUILD/bench/floor"
MEMWATCH="$BENCH_BUILD/bench/memwatch"

GiB=1073741824
ALL_SIZES=(1024 1048576 4194304 16777216 67108864 268435456 "$GiB" $((4 * GiB)))
SIZES=()
for s in "${ALL_SIZES[@]}"; do
  if [ "$s" -ge "$MIN_BYTES" ] && { [ "$s" = 1024 ] || [ "$s" -le "$MAX_BYTES" ]; }; then SIZES+=("$s"); fi
done
[ ${#SIZES[@]} -gt 0 ] || { echo "run.sh: no log size between --min-size and --max-size" >&2; exit 2; }
# The one- and two-core rows, on the large logs only: there the line work
# is long enough to be spread over cores at all.
CORE_MIN=67108864
CHECK_SIZE=1048576

logfile() { echo "$DATA/log-g$GEN_HASH-s$SEED-$1.log"; }
for s in "${SIZES[@]}" $CHECK_SIZE; do
  f=$(logfile "$s")
  if [ ! -f "$f" ] || [ "$(stat -c %s "$f")" != "$s" ]; then
    log "generating $f"
    "$GEN" "$s" "$SEED" "$f.part"
    mv "$f.part" "$f"
  fi
done

# The size and the SHA-1 of the true result of each log: the floor writes as
# many bytes, and every mscut run is checked against it. Made once per log
# by the awk script, which does the exact job and is checked against the
# python3 reference below. The result is written on disk, next to the logs.
AWK_HASH=$(sha1sum "$BENCH_SRC/cut.awk" | cut -c1-10)
awk_result() { # awk_result BYTES: print "SIZE SHA1" of the log's true result
  local f
  f="$(logfile "$1").awk-$AWK_HASH"
  if [ ! -s "$f" ]; then
    log "computing the true result of the $1-byte log"
    mawk -f "$BENCH_SRC/cut.awk" "$(logfile "$1")" >"$f.out"
    echo "$(stat -c %s "$f.out") $(sha1sum <"$f.out" | cut -d' ' -f1)" >"$f.part"
    rm -f "$f.out"
    mv "$f.part" "$f"
  fi
  cat "$f"
}

# ---------------------------------------------------------------- sanity
# A benchmark of a tool that does the wrong job is meaningless: compare the
# output of mscut and of the other exact tools (perl, awk) on the 1 MiB log
# with the python3 stand-in, which does exactly the same job. A mismatch is
# reported, not fatal, so the script can be tried with a stand-in binary.
check_log=$(logfile $CHECK_SIZE)
C="$WORK_DIR/check"
cp -f "$check_log" "$C-ref.log"
"$PYTHON" "$BENCH_SRC/cut.py" "$C-ref.log"
cp -f "$check_log" "$C-mscut.log"
"$MSCUT" "$C-mscut.log" </dev/null >/dev/null
cp -f "$check_log" "$C-perl.log"
perl -0777 -i -n "$BENCH_SRC/cut.pl" "$C-perl.log"
mawk -f "$BENCH_SRC/cut.awk" "$check_log" >"$C-awk.log"
printf 'size\t%s\n' "$CHECK_SIZE" >"$RAW/output-check"
for t in mscut perl awk; do
  if cmp -s "$C-ref.log" "$C-$t.log"; then
    printf '%s\tyes\n' "$t" >>"$RAW/output-check"
  else
    printf '%s\tno\n' "$t" >>"$RAW/output-check"
    log "WARNING: $t output differs from the python3 reference on the $CHECK_SIZE-byte log"
  fi
done
rm -f "$C"-*.log

# perf counts instructions only where the machine lets it (not in every
# virtual machine); without it the report splits time into user and system.
PERF_OK=0
if command -v perf >/dev/null &&
  [[ "$(perf stat -x, -e instructions true 2>&1 >/dev/null | head -n 1 | cut -d, -f1)" =~ ^[0-9]+$ ]]; then
  PERF_OK=1
fi

# ---------------------------------------------------------------- commands
# Each competitor does as much of mscut's job as it reasonably can: keep
# lines with "ms", cut before the first space, write back through a
# temporary file and a rename. Commands are in shell-word form: hyperfine
# runs them without a shell (-N) and the memory pass runs them with eval.
q() { printf '%q' "$1"; }
W=$(q "$WORK")
INPLACE="mscut (in place)"
BASE="mscut (base)"
TOOLS=(mscut "$INPLACE" floor "wc -l" replace "grep|cut" awk sed perl python3)
declare -A CMD=(
  [mscut]="$(q "$MSCUT") $W"
  # The log with a second name for the run, so that mscut writes it where
  # it stands, with the copy of its old bytes; the name goes again after.
  [$INPLACE]="sh -c 'ln -f \"\$1\" \"\$1.link\" && \"\$0\" \"\$1\"; rc=\$?; rm -f \"\$1.link\"; exit \$rc' $(q "$MSCUT") $W"
  # [floor] depends on the log: set per size below.
  ["wc -l"]="wc -l $W"
  # An empty file renamed over the log: what the file system spends on
  # releasing the old log's blocks, which every rewrite pays.
  [replace]="sh -c ': >\"\$1.tmp\" && mv \"\$1.tmp\" \"\$1\"' sh $W"
  ["grep|cut"]="sh -c 'grep -a ms \"\$1\" | cut -d\" \" -f1 >\"\$1.tmp\" && mv \"\$1.tmp\" \"\$1\"' sh $W"
  [awk]="sh -c 'awk -f \"\$1\" \"\$2\" >\"\$2.tmp\" && mv \"\$2.tmp\" \"\$2\"' sh $(q "$BENCH_SRC/cut.awk") $W"
  [sed]="sh -c 'sed -f \"\$1\" \"\$2\" >\"\$2.tmp\" && mv \"\$2.tmp\" \"\$2\"' sh $(q "$BENCH_SRC/cut.sed") $W"
  ["sed -i"]="sed -i -f $(q "$BENCH_SRC/cut.sed") $W"
  [perl]="perl -0777 -i -n $(q "$BENCH_SRC/cut.pl") $W"
  [python3]="$(q "$PYTHON") $(q "$BENCH_SRC/cut.py") $W"
)
# mscut and the floor on one CPU and on two, each pair under the same
# taskset; the plain rows have every core.
PINNED=(mscut floor)
if [ -n "$MSCUT_BASE" ]; then
  TOOLS+=("$BASE")
  PINNED+=("$BASE")
  CMD[$BASE]="$(q "$MSCUT_BASE") $W"
fi
ONE=" (1 core)"
TWO=" (2 cores)"
# mscut under an address-space limit, on the logs of 1 GiB and more.
if [ $((AS_LIMIT % 1048576)) = 0 ]; then
  LIMITED="mscut ($((AS_LIMIT / 1048576)) GiB address space)"
else
  LIMITED="mscut ($((AS_LIMIT / 1024)) MiB address space)"
fi
CMD[$LIMITED]="sh -c 'ulimit -v $AS_LIMIT && exec \"\$0\" \"\$1\"' $(q "$MSCUT") $W"

# --tools: a tool is measured when it is named; its pinned and limited rows
# go with it. Above 1 GiB only the --big-tools are.
in_list() { # in_list TOOL LIST
  [ "$2" = all ] && return 0
  local IFS=, t
  for t in $2; do [ "$t" = "$1" ] && return 0; done
  return 1
}
# The base build's rows go wherever mscut's do.
as_named() { if [ "$1" = "$BASE" ]; then echo mscut; else echo "$1"; fi; }
selected() { [ -z "$ONLY" ] || in_list "$(as_named "$1")" "$ONLY"; }
big() { in_list "$(as_named "$1")" "$BIG_ONLY"; }

repro="bash bench/run.sh"
[ $UPDATE = 0 ] || repro+=" --update"
repro+=" --max-size $MAX_SIZE --runs $RUNS --seed $SEED --cores $CORES"
[ "$MIN_BYTES" = 1024 ] || repro+=" --min-size $MIN_SIZE"
[ -z "$ONLY" ] || repro+=" --tools '$ONLY'"
[ "$BIG_ONLY" = "mscut,floor,wc -l,replace" ] || repro+=" --big-tools '$BIG_ONLY'"
[ "$AS_LIMIT" = 1048576 ] || repro+=" --as-limit $AS_LIMIT"
{
  echo "runs=$RUNS"
  echo "seed=$SEED"
  echo "max_size=$MAX_BYTES"
  echo "min_size=$MIN_BYTES"
  echo "cores=$CORES"
  echo "big_tools=$BIG_ONLY"
  echo "as_limit=$AS_LIMIT"
  echo "limited=$LIMITED"
  echo "work_fs=$WORK_FS"
  echo "perf=$PERF_OK"
  # Named relative to the repository, so that the report names no machine's folders.
  echo "mscut=${MSCUT#"$REPO"/}"
  echo "mscut_base=${MSCUT_BASE#"$REPO"/}"
  echo "mscut_commit=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo none)"
  echo "hyperfine=$(hyperfine --version)"
  echo "python=$PYTHON ($("$PYTHON" --version 2>&1))"
  echo "perl=$(perl -e 'printf "perl %vd", $^V')"
  echo "gen_hash=$GEN_HASH"
  echo "command=$repro"
} >"$RAW/meta"

# ---------------------------------------------------------------- measure
fresh_copy() { cp -f "$1" "$WORK" && sync "$WORK"; }
sha1_of() { sha1sum <"$1" | cut -d' ' -f1; }
PREPARE_OF() { printf '%s' "sh -c 'cp -f \"\$1\" \"\$2\" && sync \"\$2\"' sh $(q "$1") $W"; }

# One run under memwatch: own memory, peak RSS, user, system and wall time,
# exit status; the command's error output is kept in $RAW/stderr.tmp.
memory_run() { # memory_run SIZE TOOL
  local key value anon="" anon_max="" file="" peak="" user="" sys="" wall="" samples="" rc=0 out
  out=$(eval "$(q "$MEMWATCH") ${CMD[$2]}" 2>"$RAW/stderr.tmp") || rc=$?
  for kv in $out; do
    key=${kv%%=*} value=${kv#*=}
    case "$key" in
      anon) anon=$value ;; anon_max) anon_max=$value ;; file) file=$value ;;
      peak) peak=$value ;; user) user=$value ;; sys) sys=$value ;; wall) wall=$value ;;
      samples) samples=$value ;;
    esac
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$anon" "$anon_max" "$file" \
    "$peak" "$user" "$sys" "$wall" "$samples" "$rc" >>"$RAW/own.tsv"
  return 0
}

for s in "${SIZES[@]}"; do
  src=$(logfile "$s")
  read -r rsize rsha < <(awk_result "$s")
  CMD[floor]="$(q "$FLOOR") $W $rsize"
  for t in "${PINNED[@]}"; do
    CMD["$t$ONE"]="taskset -c $ONE_CPU ${CMD[$t]}"
    CMD["$t$TWO"]="taskset -c $CORES ${CMD[$t]}"
  done
  tools=()
  for t in "${TOOLS[@]}"; do
    selected "$t" || continue
    [ "$s" -le $GiB ] || big "$t" || continue
    tools+=("$t")
  done
  runs=$RUNS
  if [ "$s" = 1024 ]; then
    # Start-up is a few milliseconds: many more runs for a stable median,
    # and sed -i, the one-liner mscut is compared with for start-up.
    selected "sed -i" && tools+=("sed -i")
    runs=$((RUNS * 10 < 50 ? 50 : RUNS * 10))
  fi
  if [ "$s" -ge $CORE_MIN ]; then
    for v in "$ONE" "$TWO"; do
      for t in "${PINNED[@]}"; do
        selected "$t" && { [ "$s" -le $GiB ] || big "$t"; } && tools+=("$t$v")
      done
    done
  fi
  limited=()
  [ "$s" -ge $GiB ] && selected mscut && limited=("$LIMITED")
  [ ${#tools[@]} -gt 0 ] || [ ${#limited[@]} -gt 0 ] || continue
  args=()
  for t in "${tools[@]}"; do args+=(-n "$t" "${CMD[$t]}"); done

  # The prepare step gives every run a fresh copy of the log and flushes
  # it, so no run pays for the previous copy's write-back. The copy is hot
  # in memory: cp has just written it there.
  if [ ${#args[@]} -gt 0 ]; then
    log "timing ${tools[*]} on $s bytes ($runs runs)"
    hyperfine -N --style basic --warmup 1 --runs "$runs" --prepare "$(PREPARE_OF "$src")" \
      --export-json "$RAW/time-$s.json" "${args[@]}" </dev/null >"$RAW/hyperfine-$s.txt" 2>&1 ||
      { cat "$RAW/hyperfine-$s.txt" >&2; echo "run.sh: hyperfine failed on the $s-byte log" >&2; exit 1; }
  fi
  # The limited row may fail, and how it fails is a result: its own
  # hyperfine, told to go on.
  if [ ${#limited[@]} -gt 0 ]; then
    log "timing $LIMITED on $s bytes ($RUNS runs)"
    hyperfine -N -i --style basic --warmup 1 --runs "$RUNS" --prepare "$(PREPARE_OF "$src")" \
      --export-json "$RAW/time-$s-limited.json" -n "$LIMITED" "${CMD[$LIMITED]}" \
      </dev/null >"$RAW/hyperfine-$s-limited.txt" 2>&1 ||
      { cat "$RAW/hyperfine-$s-limited.txt" >&2; echo "run.sh: hyperfine failed on the $s-byte log" >&2; exit 1; }
  fi

  # Memory, one separate run per tool. Every mscut row's result is checked
  # against the true one; for the limited row, how it ended.
  for t in "${tools[@]}" "${limited[@]}"; do
    fresh_copy "$src"
    memory_run "$s" "$t"
    case "$t" in
      mscut*)
        same=no
        [ "$(stat -c %s "$WORK")" = "$rsize" ] && [ "$(sha1_of "$WORK")" = "$rsha" ] && same=yes
        [ $same = yes ] || [ "$t" = "$LIMITED" ] || log "WARNING: $t did not give the true result on the $s-byte log"
        printf '%s\t%s\t%s\n' "$s" "$t" "$same" >>"$RAW/result-check.tsv"
        ;;
    esac
    if [ "$t" = "$LIMITED" ]; then
      rc=$(tail -n 1 "$RAW/own.tsv" | cut -f11)
      kind=$(grep -o -m 1 'Exception [A-Za-z]*' "$RAW/stderr.tmp" | cut -d' ' -f2 || true)
      intact=-
      if [ "$same" = no ]; then
        if cmp -s "$src" "$WORK"; then intact=yes; else intact=no; fi
      fi
      # A run that succeeds says nothing on standard error.
      message=$(tr -d '\r' <"$RAW/stderr.tmp" | { grep -v '^$' || true; } | tr '\n\t' '  ' | cut -c1-300)
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$s" "$rc" "$same" "${kind:--}" "$intact" "$message" >>"$RAW/limited.tsv"
    fi
  done
  # Instructions, where perf can count them: mscut and the floor on the
  # logs of 1 GiB and more.
  if [ $PERF_OK = 1 ] && [ "$s" -ge $GiB ]; then
    for t in "${tools[@]}"; do
      case "$t" in mscut* | floor*) ;; *) continue ;; esac
      fresh_copy "$src"
      if eval "perf stat -x, -e instructions,cycles -o $(q "$RAW/perf.tmp") ${CMD[$t]}" </dev/null >/dev/null 2>&1; then
        ins=$(grep ',instructions' "$RAW/perf.tmp" | cut -d, -f1)
        cyc=$(grep ',cycles' "$RAW/perf.tmp" | cut -d, -f1)
        printf '%s\t%s\t%s\t%s\n' "$s" "$t" "$ins" "$cyc" >>"$RAW/perf.tsv"
      fi
    done
  fi
  rm -f "$WORK" "$WORK.tmp"
done
rm -f "$RAW/stderr.tmp" "$RAW/perf.tmp"

# ---------------------------------------------------------------- report
echo "elapsed=$(($(date +%s) - START_TIME))" >>"$RAW/meta"
python3 "$BENCH_SRC/report.py" "$RAW" "$OUT_DIR"
log "wrote $OUT_DIR/RESULTS.md, $OUT_DIR/plot.png, $OUT_DIR/memory.png, $OUT_DIR/results.csv"
log "took $(($(date +%s) - START_TIME)) s"
