#!/bin/sh
# Installs what is missing, then runs the whole test suite: the stand-alone
# engine tests in C++, the package's testthat suite, then the Python
# package's pytest suite (python/tests/run.sh, which compares its numbers with
# those of the R package installed here). The last line is the combined count.
set -eu
cd "$(dirname "$0")/.."
. tools/prelude.sh
install_missing_deps $quillmar_python_deps
use_temporary_library
install_package "$library_dir"

cpp_counts="$library_dir/cpp-counts"
sh tests/cpp/run.sh "$cpp_counts"

r_counts="$library_dir/r-counts"
R_LIBS="$library_dir" Rscript tools/run-testthat.R "$r_counts"

py_counts="$library_dir/py-counts"
R_LIBS="$library_dir" QUILLMAR_REQUIRE_R=1 sh python/tests/run.sh "$py_counts" || true

set -- $(cat "$cpp_counts") $(cat "$r_counts") $(cat "$py_counts")
passed=$(( $1 + $3 + $5 ))
failed=$(( $2 + $4 + $6 ))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
