#!/bin/sh
# Installs what is missing, installs the package into your R library (as
# tools/install.sh does, vignettes included, so that library(quillmar) works
# in any new session) and runs the main job: a local plane fit on R's
# built-in volcano elevation model, with a figure.
#
# Usage: sh tools/demo.sh [figure.png]
# QUILLMAR_LIBRARY names another library folder to install into.
set -eu
# The figure's path is taken relative to where the command was run.
figure="${1:-volcano-fit.png}"
case "$figure" in /*) ;; *) figure="$(pwd)/$figure" ;; esac
library_dir="${QUILLMAR_LIBRARY:-}"
case "$library_dir" in "" | /*) ;; *) library_dir="$(pwd)/$library_dir" ;; esac
cd "$(dirname "$0")/.."
if [ -n "$library_dir" ]; then
  sh tools/install.sh "$library_dir"
  R_LIBS="$library_dir${R_LIBS:+:$R_LIBS}" Rscript tools/volcano-demo.R "$figure"
else
  # The default library is on R's library path, so R finds the package there.
  sh tools/install.sh
  Rscript tools/volcano-demo.R "$figure"
fi
