#!/bin/sh
# Installs what is missing, then runs the whole test suite: the stand-alone
# engine tests in C++ and the package's testthat suite. The last line is the
# combined count.
set -eu
cd "$(dirname "$0")/.."
. tools/prelude.sh
install_missing_deps
use_temporary_library
install_package "$library_dir"

cpp_counts="$library_dir/cpp-counts"
sh tests/cpp/run.sh "$cpp_counts"

r_counts="$library_dir/r-counts"
R_LIBS="$library_dir" Rscript tools/run-testthat.R "$r_counts"

set -- $(cat "$cpp_counts") $(cat "$r_counts")
passed=$(( $1 + $3 ))
failed=$(( $2 + $4 ))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
