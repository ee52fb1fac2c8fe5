#!/bin/sh
# Builds the engine's stand-alone C++ tests (no R, no Rcpp: Armadillo's headers
# from RcppArmadillo, R's LAPACK and BLAS) and runs them, then checks that the
# engine compiles without fused multiply-add (check-no-fma.sh, one more
# assertion unless skipped). With an argument, writes "passed failed"
# (assertions) to that file.
#
# The engine's sources are listed in engine-sources; neither R's nor Rcpp's
# include folder is on the path, so an engine file that reached R would not
# compile. Two R-free pieces of the binding, the thread guard and the
# test-build hook seam, are compiled and tested with them.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../../src"
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT

armadillo_include="$(Rscript -e 'cat(system.file("include", package = "RcppArmadillo"))')"
cxx="$(R CMD config CXX)"
libs="$(R CMD config LAPACK_LIBS) $(R CMD config BLAS_LIBS) $(R CMD config FLIBS)"

sources=""
for name in $(cat "$here/engine-sources") binding_hooks r_thread_guard; do
  sources="$sources $src/$name.cpp"
done

# The package's own Armadillo settings. -O2 as R builds the package; no
# -ffast-math, no FMA contraction (the engine sources forbid it themselves).
# shellcheck disable=SC2086
$cxx -O2 -fopenmp -DARMA_64BIT_WORD=1 -DARMA_WARN_LEVEL=0 \
  -DARMA_DONT_USE_OPENMP -I"$armadillo_include" -I"$src" -I/usr/include/doctest \
  "$here"/test-*.cpp "$here/main.cpp" $sources \
  -o "$build/engine-tests" $libs

status=0
"$build/engine-tests" --no-version > "$build/output" 2>&1 || status=$?
cat "$build/output"

fma_status=0
QUILLMAR_CXX="$cxx" QUILLMAR_ARMADILLO_INCLUDE="$armadillo_include" \
  sh "$here/check-no-fma.sh" || fma_status=$?
fma_passed=0
fma_failed=0
case "$fma_status" in
  0) fma_passed=1 ;;
  77) ;;
  *) fma_failed=1 && status=1 ;;
esac

if [ "$#" -ge 1 ]; then
  summary="$(grep 'assertions:' "$build/output" | tail -n 1)"
  passed="$(echo "$summary" | sed -n 's/.*| *\([0-9]*\) passed.*/\1/p')"
  failed="$(echo "$summary" | sed -n 's/.*| *\([0-9]*\) failed.*/\1/p')"
  echo "$((${passed:-0} + fma_passed)) $((${failed:-1} + fma_failed))" > "$1"
fi
exit "$status"
