#!/usr/bin/env bash
# Start-up benchmark: process start to the main page painted (the front-end's green mark
# on screen), under its own Xvfb and session bus, offline. Round by round, in a rotating
# order, it starts:
#   bare         a bare GTK + WebKitGTK window showing the same front-end through a plain
#                custom scheme, at the shell's window size (the anchor)
#   shell        the shell (build/dravik) with the sample runtime installed
#   sample/big   the shell's entry with its build manifest read from a file
#                (bench_startup_shell), with the sample runtime and with a real-size one
#                (~6,500 files, ~300 MB, made in <build>/bench-runtime by
#                bench/lib/make_runtime.py), each warm (files read into the page cache
#                first) and cold (the runtime's files evicted with POSIX_FADV_DONTNEED)
# Every shell variant first installs its runtime offline from its pack folder (not
# timed). Prints the per-round ratios (min/median/max) against the targets, and the
# memory of the whole process tree (RSS, PSS, private) of the bare window and the shell, and
# how quiet the machine was before and after the rounds (bench/lib/machine_check.py).
# Usage: bench/startup.sh <build> [rounds, default 5]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib/common.sh"
BUILD=$(cd "${1:?usage: bench/startup.sh <build> [rounds]}" && pwd)
ROUNDS=${2:-5}
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || die "rounds must be a positive number"
PROBE=$BUILD/bench/bench_startup_probe
need "$BUILD/dravik" "$PROBE" "$BUILD/bench/bench_bare_webkit" "$BUILD/bench/bench_startup_shell"
[ -f "$BUILD/generated/build-manifest.json" ] && ls "$BUILD"/packs/runtime-app-*.tar.xz >/dev/null 2>&1 ||
  die "$BUILD has no sample runtime packs (a build with a build manifest makes them)"

if [ -z "${DRAVIK_BENCH_INNER:-}" ]; then
  command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null || die "xvfb-run and dbus-run-session are needed"
  export DRAVIK_BENCH_INNER=1
  # The real-size runtime: made once per build folder, reused while its inputs hold.
  timeout 900 python3 "$ROOT/bench/lib/make_runtime.py" --build "$BUILD" --out "$BUILD/bench-runtime" ||
    die "could not make the real-size runtime"
  exec timeout 1800 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$0" "$@"
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
unset WAYLAND_DISPLAY GDK_BACKEND
export NO_AT_BRIDGE=1
BIG=$BUILD/bench-runtime

# run_probe VARIANT PROBE-ARGS... -- PROGRAM...: one start in the variant's own home.
run_probe() {
  local v=$1 home=$WORK/$1
  shift
  local packs=$BUILD/packs manifest=$BUILD/generated/build-manifest.json
  case $v in big*) packs=$BIG/packs manifest=$BIG/build-manifest.json ;; esac
  mkdir -p "$home/home" && mkdir -m 700 -p "$home/run"
  env HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run" DRAVIK_SHELL_LOG_FILE="$home/shell.log" DRAVIK_RUNTIME_PACKS="$packs" \
    DRAVIK_BENCH_MANIFEST="$manifest" "$PROBE" "$@" 2>"$home/probe.err" || {
    cat "$home/probe.err" >&2
    [ -f "$home/shell.log" ] && { echo "--- last lines of the $v shell log:" >&2; tail -n 15 "$home/shell.log" >&2; }
    die "$v start failed"
  }
}
runtime_of() { echo "$WORK/$1/data/com.norquel.dravik-kelm/runtime"; }
program_of() {
  case $1 in
    bare) echo "$BUILD/bench/bench_bare_webkit $ROOT/context/ui" ;;
    shell) echo "$BUILD/dravik" ;;
    *) echo "$BUILD/bench/bench_startup_shell" ;;
  esac
}
home_of() { case $1 in *-cold) echo "${1%-cold}" ;; *-warm) echo "${1%-warm}" ;; *) echo "$1" ;; esac; }

# Installs (shell variants) or warms up (bare), untimed.
for v in bare shell sample big; do
  limit=60
  [ "$v" = big ] && limit=600
  echo "preparing $v..." >&2
  # shellcheck disable=SC2046
  run_probe "$v" --timeout "$limit" -- $(program_of "$v") >/dev/null
  if [ "$v" != bare ]; then
    [ -d "$(runtime_of "$v")" ] || die "the $v runtime was not installed in $(runtime_of "$v")"
  fi
done
du -sh "$(runtime_of sample)" "$(runtime_of big)" >&2

python3 "$ROOT/bench/lib/machine_check.py" "machine before the rounds" >"$WORK/machine.txt"
variants=(bare shell sample-warm big-warm sample-cold big-cold)
: >"$WORK/results.jsonl"
for r in $(seq 0 $((ROUNDS - 1))); do
  echo "round $((r + 1))/$ROUNDS" >&2
  for k in "${!variants[@]}"; do
    v=${variants[$(((k + r) % ${#variants[@]}))]}
    home=$(home_of "$v")
    args=(--timeout 60)
    case $v in
      bare | shell) args+=(--memory) ;;
      *-warm) args+=(--prewarm "$(runtime_of "$home")") ;;
      *-cold) args+=(--evict "$(runtime_of "$home")") ;;
    esac
    # shellcheck disable=SC2046
    line=$(run_probe "$home" "${args[@]}" -- $(program_of "$home"))
    printf '{"round":%d,"variant":"%s","probe":%s}\n' "$r" "$v" "$line" >>"$WORK/results.jsonl"
  done
done

python3 "$ROOT/bench/lib/machine_check.py" "machine after the rounds" >>"$WORK/machine.txt"
cat "$WORK/machine.txt"
python3 - "$WORK/results.jsonl" "$ROOT/bench/lib" <<'PY'
import json, statistics, sys
sys.path.insert(0, sys.argv[2])
from ratios import ratio_line

rows = [json.loads(l) for l in open(sys.argv[1])]
by = {}
for r in rows:
    by.setdefault(r["variant"], {})[r["round"]] = r["probe"]
rounds = sorted(by["bare"])

def secs(v):
    return [by[v][r]["seconds"] for r in rounds]

def pairs(a, b):
    return list(zip(secs(a), secs(b)))

for v in ("sample-cold", "big-cold"):
    p = [by[v][r] for r in rounds]
    print(f"{v}: evicted {p[0]['evicted_files']} files, {p[0]['evicted_bytes'] / 2**20:.0f} MiB; "
          f"still resident after eviction (median) {statistics.median(x['resident_after_evict'] for x in p) / 2**20:.1f} MiB")
print("start to painted main page, seconds, per variant (median): " +
      ", ".join(f"{v} {statistics.median(secs(v)):.3f}" for v in by))
print(ratio_line("startup shell vs bare webkit window", pairs("shell", "bare"), 1.1, unit="s"))
print(ratio_line("startup real-size vs sample runtime, warm", pairs("big-warm", "sample-warm"), 1.1, unit="s"))
print(ratio_line("startup real-size vs sample runtime, cold", pairs("big-cold", "sample-cold"), 1.1, unit="s"))

def mem(v, part, field):
    vals = []
    for r in rounds:
        m = by[v][r]["memory"]
        vals.append(sum(m[p][field] for p in part) / 1024)
    return statistics.median(vals)

print("memory a second after the mark, MiB (median of rounds): RSS / PSS / private")
for v in ("bare", "shell"):
    for label, part in (("main", ["main"]), ("webkit helpers", ["webkit"]), ("main+webkit", ["main", "webkit"]),
                        ("others (keeper, engine)", ["other"]), ("whole tree", ["main", "webkit", "other"])):
        if v == "bare" and part == ["other"]:
            continue
        print(f"  {v:5} {label:24} {mem(v, part, 'rss'):7.1f} / {mem(v, part, 'pss'):7.1f} / {mem(v, part, 'private'):7.1f}")
procs = sorted({p["comm"] for p in by["shell"][rounds[0]]["memory"]["procs"]})
print(f"  shell tree processes: {', '.join(procs)}")
both = ["main", "webkit"]
pss_ratio = mem("shell", both, "pss") / mem("bare", both, "pss")
whole_ratio = mem("shell", ["main", "webkit", "other"], "pss") / mem("bare", both, "pss")
print(f"memory: tree PSS (main + WebKit) shell/bare {pss_ratio:.3f}x (target <= 1.1x: {'met' if pss_ratio <= 1.1 else 'NOT MET'}); "
      f"with the shell's keeper and engine {whole_ratio:.3f}x")
def part(v, k):
    return statistics.median(by[v][r]["memory"]["main_parts"][k] for r in rounds)
kinds = ("exe", "libcrypto", "libs", "heap", "anon")
print("main-process private memory by mapping, MiB (median): " + "; ".join(
    f"{k} {part('bare', k) / 1024:.1f} -> {part('shell', k) / 1024:.1f}" for k in kinds) +
    f"; threads {part('bare', 'threads'):.0f} -> {part('shell', 'threads'):.0f} (bare -> shell)")
extra = mem("shell", ["main"], "private") - mem("bare", ["main"], "private")
print(f"memory: main-process private shell - bare {extra:+.1f} MiB (target <= +8 MiB: {'met' if extra <= 8 else 'NOT MET'})")
PY
