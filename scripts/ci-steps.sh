# Shared by scripts/test and scripts/sanitize (sourced, not run): a timed phase of a step and the
# slowest tests of a ctest run.
#
# When LE_CI_TIMES names a file, every phase appends "<step> <phase> <seconds>" to it; .ci/run
# prints those lines as its table at the end.

# timed STEP PHASE COMMAND...: runs the command, then records how long it took.
timed() {
  local step=$1 phase=$2 start=$SECONDS status=0
  shift 2
  "$@" || status=$?
  echo "[time] $step $phase: $((SECONDS - start)) s"
  [ -z "${LE_CI_TIMES:-}" ] || echo "$step $phase $((SECONDS - start))" >>"$LE_CI_TIMES"
  return "$status"
}

# ctest_logged STEP CTEST-ARGS...: ctest with its output kept, then the 15 slowest tests of the
# run (passed or not), so that a step that grows shows where.
ctest_logged() {
  local step=$1 log status=0
  shift
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log" || status=$?
  echo "== $step: the 15 slowest tests"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$log" |
    sort -rn | head -n 15 | awk '{ printf "%8.2f s  %s\n", $1, $2 }'
  rm -f "$log"
  return "$status"
}
