# Sourced by the benchmark scripts. median_run <label> <command...> runs the command $runs times
# (calling the caller's clean_between_runs before each run), prints nothing, and appends
# "<label>\t<median s>\t<max RSS MiB>" to results.tsv in the working directory.
median_run() {
  local label=$1
  shift
  local times=() rss=0
  for _ in $(seq "$runs"); do
    clean_between_runs
    /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>run.err || {
      echo "failed: $*" >&2
      cat run.err >&2
      exit 1
    }
    read -r seconds kb <time.txt
    times+=("$seconds")
    [ "$kb" -gt "$rss" ] && rss=$kb
  done
  python3 - "$label" "$rss" "${times[@]}" >>results.tsv <<'PY'
import statistics, sys
label, kb, times = sys.argv[1], int(sys.argv[2]), [float(t) for t in sys.argv[3:]]
print(f"{label}\t{statistics.median(times):.3f}\t{kb / 1024:.1f}")
PY
}
