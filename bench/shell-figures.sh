# Shared by the shell benchmarks (sourced): wall time of a command and the
# figure line bench/run collects.

now() { date +%s%N; }
# Runs the command, its output to /dev/null, and prints its wall time in
# nanoseconds.
timed() {
  local start end
  start=$(now)
  "$@" >/dev/null
  end=$(now)
  echo $((end - start))
}

# The figure line of the benchmarks: median [min-max], target, ok or short.
figure() {
  local label=$1 target=$2
  shift 2
  printf '%s\n' "$@" | sort -g | awk -v label="$label" -v target="$target" '
    { v[NR] = $1 }
    END {
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "figure  %-52s %8.3f  [%.3f-%.3f]  target <= %-6.3g %s\n", label, median, v[1], v[NR], target,
        median <= target ? "ok" : "short"
    }'
}
