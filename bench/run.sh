#!/bin/sh
# Installs what is missing, installs the package into a temporary library and
# runs a benchmark: bench/benchmark.R, or the bench/ script named first
# (`sh bench/run.sh inference.R --quick`); the other arguments go to the
# script (--quick for a short run).
set -eu
cd "$(dirname "$0")/.."
script="benchmark.R"
case "${1:-}" in *.R) script="$1" && shift ;; esac
. tools/prelude.sh
install_missing_deps
use_temporary_library
install_package "$library_dir"
R_LIBS="$library_dir" Rscript "bench/$script" "$@"
