#!/bin/sh
# Installs the package into a temporary library and prints the costs of slope
# inference and radius cross-validation; arguments go to the script (--quick).
set -eu
cd "$(dirname "$0")/.."

sh tools/install-deps.sh

library_dir="$(mktemp -d)"
trap 'rm -rf "$library_dir"' EXIT
sh tools/install-package.sh "$library_dir"
R_LIBS="$library_dir" Rscript bench/inference.R "$@"
