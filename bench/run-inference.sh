#!/bin/sh
# Installs what is missing, installs the package into a temporary library and
# prints the costs of slope inference and radius cross-validation; arguments
# go to the script (--quick for a short run).
set -eu
cd "$(dirname "$0")/.."
. tools/prelude.sh
install_missing_deps
use_temporary_library
install_package "$library_dir"
R_LIBS="$library_dir" Rscript bench/inference.R "$@"
