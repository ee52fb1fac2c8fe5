#!/bin/sh
# Installs what is missing, installs the package and runs the main job: a
# local plane fit on R's built-in volcano elevation model, with a figure.
set -eu
# The figure's path is taken relative to where the command was run.
figure="${1:-volcano-fit.png}"
case "$figure" in /*) ;; *) figure="$(pwd)/$figure" ;; esac
cd "$(dirname "$0")/.."
. tools/prelude.sh
install_missing_deps
# A library that stays, so that the package can be loaded after the demo.
library_dir="${QUILLMAR_LIBRARY:-$HOME/R/quillmar-library}"
install_package "$library_dir"
R_LIBS="$library_dir" Rscript tools/volcano-demo.R "$figure"
