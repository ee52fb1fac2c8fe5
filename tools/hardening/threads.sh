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
# R's API entry points, stopped when a thread matching the condition reaches
# them (gdb's thread 1 is the main one); armed once the package's .Call
# routine is entered. The control run watches the main thread instead, to show
# that the breakpoints do fire.
api_entry_points="Rf_allocVector3 Rf_allocMatrix Rf_allocList R_CheckUserInterrupt
R_ProcessEvents Rf_onintr Rf_protect Rf_unprotect R_PreserveObject R_ReleaseObject Rprintf
REprintf Rvprintf REvprintf Rf_error Rf_errorcall Rf_warning Rf_warningcall Rf_eval
Rf_coerceVector Rf_getAttrib Rf_setAttrib Rf_mkChar Rf_mkCharCE Rf_mkCharLenCE R_ToplevelExec
R_UnwindProtect SET_VECTOR_ELT VECTOR_ELT SET_STRING_ELT Rf_duplicate Rf_install R_gc"
watch_api() {
  condition="$1"
  gdb_log="$2"
  {
    printf '%s\n' "set pagination off" "set language c" "set confirm off" \
      "set breakpoint pending on" "handle SIGPIPE SIGUSR1 SIGUSR2 nostop noprint pass" \
      "break _quillmar_window_regression_cpp" "commands" "silent" "enable" "continue" "end"
    for entry in $api_entry_points; do
      printf '%s\n' "break $entry if $condition" "commands" "silent" \
        "printf \"R API REACHED: $entry (thread %d)\\n\", \$_thread" \
        "bt 12" "continue" "end" "disable \$bpnum"
    done
    echo "run --vanilla --no-echo -f $here/gdb-call.R"
    echo "info breakpoints"
    echo "quit"
  } > "$gdb_log.gdb"
  R_LIBS="$R_LIBS_CHECKED" R -d gdb --debugger-args="-batch -x $gdb_log.gdb" \
    > "$gdb_log" 2>&1 || true
}
watch_api '$_thread != 1' "$work/gdb-api-watch.log"
watch_api '$_thread == 1' "$work/gdb-api-control.log"
gdb_log="$work/gdb-api-watch.log"
watched=$(grep -cE "^[0-9]+ +breakpoint +keep y +0x.* <" "$gdb_log" || true)
entries=$(grep -A1 "_quillmar_window_regression_cpp(SEXP" "$gdb_log" | sed -n 's/.*already hit \([0-9]*\) time.*/\1/p')
hits=$(grep -c "^R API REACHED" "$gdb_log" || true)
threads=$(grep -c "New Thread" "$gdb_log" || true)
control=$(grep -c "^R API REACHED" "$work/gdb-api-control.log" || true)
grep "gdb-call done" "$gdb_log" | sed 's/^/  /' || status=1
echo "  package calls watched: ${entries:-0}; R API entry points armed: $watched; worker threads started: $threads"
echo "  R API calls off the main thread: $hits (control run, main thread: $control calls seen)"
grep -q "gdb-call done" "$gdb_log" || status=1
[ "$hits" -eq 0 ] || status=1
[ "$control" -gt 0 ] || status=1
exit $status
