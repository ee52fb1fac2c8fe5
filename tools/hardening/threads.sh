#!/bin/sh
# Thread safety: bit-identical repeated 2-thread runs (normal build); the
# main-thread assertion build running the representative calls, the repeated
# runs and a share of the fuzz cases; and gdb watching R's API entry points
# for any thread but the main one during 2-thread calls, a worker failure
# included. Argument: work folder. Environment: R_LIBS_NORMAL, R_LIBS_CHECKED.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
work="$1"
status=0
export OMP_NUM_THREADS=2

R_LIBS="$R_LIBS_NORMAL" Rscript "$here/threads.R" 100 || status=1

echo "main-thread assertion build (aborts on any R call from a worker):"
R_LIBS="$R_LIBS_CHECKED" Rscript "$here/calls.R" || status=1
R_LIBS="$R_LIBS_CHECKED" Rscript "$here/threads.R" 5 || status=1
R_LIBS="$R_LIBS_CHECKED" Rscript "$here/fuzz.R" --cases=1000 --seed=777 \
  --out="$work/fuzz-assert" > "$work/fuzz-assert.log" 2>&1 || status=1
grep -E "cases in|^ +(result|error|crash|hang)|unexpected output" "$work/fuzz-assert.log" | sed 's/^/  /'

echo "gdb watching R's API entry points off the main thread:"
gdb_log="$work/gdb-api-watch.log"
{
  cat "$here/api-watch.gdb"
  echo "run --vanilla --no-echo -f $here/gdb-call.R"
  echo "info breakpoints"
  echo "quit"
} > "$work/api-watch-run.gdb"
R_LIBS="$R_LIBS_CHECKED" R -d gdb --debugger-args="-batch -x $work/api-watch-run.gdb" \
  > "$gdb_log" 2>&1 || true
watched=$(grep -cE "^[0-9]+ +breakpoint +keep y +0x.* <" "$gdb_log" || true)
entries=$(grep -A1 "_quillmar_window_regression_cpp(SEXP" "$gdb_log" | sed -n 's/.*already hit \([0-9]*\) time.*/\1/p')
hits=$(grep -c "^R API REACHED OFF THE MAIN THREAD" "$gdb_log" || true)
threads=$(grep -c "New Thread" "$gdb_log" || true)
grep "gdb-call done" "$gdb_log" | sed 's/^/  /' || status=1
echo "  package calls watched: ${entries:-0}; R API entry points armed: $watched; worker threads started: $threads"
echo "  R API calls off the main thread: $hits"
grep -q "gdb-call done" "$gdb_log" || status=1
[ "$hits" -eq 0 ] || status=1
exit $status
