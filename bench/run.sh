#!/bin/sh
# Installs what is missing, installs the package into a temporary library and
# runs the benchmark; arguments go to the benchmark (--quick for a short run).
set -eu
cd "$(dirname "$0")/.."

sh tools/install-deps.sh

library_dir="$(mktemp -d)"
trap 'rm -rf "$library_dir"' EXIT
sh tools/install-package.sh "$library_dir"
R_LIBS="$library_dir" Rscript bench/benchmark.R "$@"
