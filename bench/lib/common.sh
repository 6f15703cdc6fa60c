# Shared helpers of the bench/*.sh runners (sourced).

# die TEXT: ends the benchmark with a clear error.
die() {
  echo "benchmark failed: $*" >&2
  exit 1
}

# need FILE...: the built programs a benchmark runs.
need() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || die "$f is missing: build first (cmake --build <build>)"
  done
}

# wait_for_file FILE SECONDS WHAT: waits until FILE has content, or fails after SECONDS.
wait_for_file() {
  local file=$1 limit=$2 what=$3 end=$((SECONDS + $2))
  while [ ! -s "$file" ]; do
    [ "$SECONDS" -lt "$end" ] || die "$what: nothing after ${limit}s"
    sleep 0.05
  done
}
