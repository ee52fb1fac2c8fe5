#!/bin/sh
# Shows that the package is hard to crash: sanitizers, valgrind, fuzzing,
# resource limits, interrupts, worker failures, full disks and thread
# safety. Installs what is missing, builds three private libraries of the
# package (sanitizers; a test build with fault injection and the main-thread
# assertion; a normal build), runs each check and prints its figures. Exits
# non-zero if any check fails.
#
# The test build is a copy of the package with one more source file,
# fault_hooks.cpp from this folder, which installs the binding's test hooks
# when the library loads (see that file); the package's own sources carry no
# test switch.
#
# Environment: QUILLMAR_HARDENING_DIR (work folder, default a new temporary
# one, kept), QUILLMAR_FUZZ_CASES (default 10000, for the normal build and
# again for the sanitizer build).
set -eu
cd "$(dirname "$0")/../.."
root="$(pwd)"
here="$root/tools/hardening"

# Only the dependencies: the builds below are private, with their own flags.
. tools/prelude.sh
install_missing_deps valgrind gdb

work="${QUILLMAR_HARDENING_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/quillmar-hardening.XXXXXX")}"
mkdir -p "$work"
echo "work folder (logs, reproducers): $work"
fuzz_cases="${QUILLMAR_FUZZ_CASES:-10000}"

libasan="$(gcc -print-file-name=libasan.so)"
if [ ! -e "$libasan" ]; then
  echo "no libasan.so for gcc: install the libasan package of your gcc" >&2
  exit 1
fi

# One private build per set of flags, through R_MAKEVARS_USER so that the
# package's own flags stay as they are; from the checkout, or from the
# folder given as the fourth argument.
build() {
  name="$1"
  flags="$2"
  ldflags="$3"
  source="${4:-$root}"
  makevars="$work/$name.mk"
  {
    echo "CXXFLAGS = $flags"
    echo "CXX11FLAGS = $flags"
    echo "CXX14FLAGS = $flags"
    echo "CXX17FLAGS = $flags"
    echo "LDFLAGS = $ldflags"
  } > "$makevars"
  mkdir -p "$work/lib-$name"
  echo "building $name"
  if ! R_MAKEVARS_USER="$makevars" MAKEFLAGS="-j2" R CMD INSTALL --preclean --no-test-load \
      --library="$work/lib-$name" "$source" > "$work/install-$name.log" 2>&1; then
    cat "$work/install-$name.log"
    exit 1
  fi
  rm -f "$source"/src/*.o "$source"/src/*.so
}

# The test build's sources: what R CMD INSTALL reads from the checkout,
# without build leftovers, plus the hooks file.
checked_source="$work/checked-source/quillmar"
rm -rf "$work/checked-source"
mkdir -p "$checked_source"
for item in DESCRIPTION NAMESPACE R src man inst vignettes; do
  if [ -e "$item" ]; then cp -R "$item" "$checked_source/"; fi
done
rm -f "$checked_source"/src/*.o "$checked_source"/src/*.so
cp "$here/fault_hooks.cpp" "$checked_source/src/"

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
build normal "-g -O2" "-Wl,-z,relro"
build asan "-g -O1 $sanitize" "-Wl,-z,relro $sanitize"
build checked "-g -O2" "-Wl,-z,relro" "$checked_source"

failures=0
step() {
  echo
  echo "== $1"
  shift
  if ! "$@"; then
    failures=$((failures + 1))
    echo "FAILED"
  fi
}

# Under the sanitizers: R itself leaks at exit by design, so leaks are kept in
# logs and only those whose stack passes through the package count.
asan_env() {
  tag="$1"
  shift
  env LD_PRELOAD="$libasan" \
    ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=1:exitcode=0:log_path=$work/asan-$tag" \
    LSAN_OPTIONS="exitcode=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    R_LIBS="$work/lib-asan" "$@"
}

sanitizer_checks() {
  rm -f "$work"/asan-*
  status=0
  asan_env probe Rscript -e \
    'cat("sanitizer runtime loaded into R:", any(grepl("libasan", readLines("/proc/self/maps"))), "\n")'
  asan_env calls Rscript "$here/calls.R" || status=1
  if [ -d tests/testthat ] && ls tests/testthat/test-*.R > /dev/null 2>&1; then
    asan_env testthat Rscript tools/run-testthat.R "$work/testthat-counts" || status=1
    echo "testthat under the sanitizers (passed failed): $(cat "$work/testthat-counts")"
    set -- $(cat "$work/testthat-counts")
    [ "$2" -eq 0 ] || status=1
  else
    echo "testthat: no tests/testthat on this branch"
  fi
  Rscript "$here/sanitizer-report.R" "$work" || status=1
  return $status
}

valgrind_checks() {
  R_LIBS="$work/lib-normal" R --vanilla -q \
    -d "valgrind --error-exitcode=42 --leak-check=full --show-leak-kinds=definite,possible --errors-for-leak-kinds=definite --num-callers=40 --log-file=$work/valgrind.log" \
    -f "$here/calls.R" --args --small > "$work/valgrind-R.out" 2>&1 || {
      cat "$work/valgrind-R.out"; return 1; }
  grep "representative calls" "$work/valgrind-R.out" | tail -n 1
  Rscript "$here/valgrind-report.R" "$work/valgrind.log" || return 1
  # Long netCDF layer names. Leaks are reported by valgrind-report.R,
  # which counts those through the package; the exit code is memory errors
  # only (xml2's parsed documents, freed by R's finalizers, are still held
  # at exit).
  R_LIBS="$work/lib-normal" R --vanilla -q \
    -d "valgrind --error-exitcode=42 --trace-children=yes --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=none --num-callers=40 --log-file=$work/valgrind-netcdf.%p.log" \
    -f "$here/netcdf-names.R" > "$work/valgrind-netcdf-R.out" 2>&1 || {
      cat "$work/valgrind-netcdf-R.out"; return 1; }
  grep "netCDF names" "$work/valgrind-netcdf-R.out"
  for log in "$work"/valgrind-netcdf.*.log; do
    Rscript "$here/valgrind-report.R" "$log" || return 1
  done
}

fuzz() {
  build_name="$1"
  cases="$2"
  shift 2
  R_LIBS="$work/lib-$build_name" Rscript "$here/fuzz.R" \
    --cases="$cases" --out="$work/fuzz-$build_name" "$@"
}

step "sanitizers: AddressSanitizer + UndefinedBehaviorSanitizer" sanitizer_checks
step "valgrind memcheck" valgrind_checks
step "fuzzing (normal build)" fuzz normal "$fuzz_cases"
step "fuzzing (sanitizer build)" fuzz asan "$fuzz_cases" \
  --preload="$libasan"
step "fuzzing crafted records (normal build)" \
  env R_LIBS="$work/lib-normal" Rscript "$here/fuzz-records.R" \
  --cases=1000 --out="$work/fuzz-records"
step "resource limits and interrupts" \
  env R_LIBS_NORMAL="$work/lib-normal" R_LIBS_CHECKED="$work/lib-checked" \
  Rscript "$here/limits.R" "$work"
step "full disk and interrupted writes" \
  env R_LIBS="$work/lib-normal" sh "$here/full-disk.sh" "$work"
step "killed writes and two writers of one target" \
  env R_LIBS="$work/lib-normal" Rscript "$here/file-kills.R" "$work/file-kills"
step "thread safety" \
  env R_LIBS_NORMAL="$work/lib-normal" R_LIBS_CHECKED="$work/lib-checked" \
  sh "$here/threads.sh" "$work"

echo
if [ "$failures" -eq 0 ]; then
  echo "all hardening checks passed (work folder: $work)"
else
  echo "$failures hardening check(s) failed (work folder: $work)"
fi
[ "$failures" -eq 0 ]
