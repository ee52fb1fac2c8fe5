#!/bin/sh
# Installs what is missing, installs the package and runs the main job: a
# local plane fit on R's built-in volcano elevation model, with a figure.
set -eu
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
library_dir="${QUILLMAR_LIBRARY:-$HOME/R/quillmar-library}"
mkdir -p "$library_dir"
R CMD INSTALL --library="$library_dir" . > "$library_dir/install.log" 2>&1 ||
  { cat "$library_dir/install.log"; exit 1; }
R_LIBS="$library_dir" Rscript tools/volcano-demo.R "${1:-volcano-fit.png}"
