#!/bin/sh
# Installs the package from this checkout, built from clean objects, into the
# library folder given as the only argument; shows the build log only when
# the installation fails.
set -eu
cd "$(dirname "$0")/.."
library_dir="$1"
mkdir -p "$library_dir"
R CMD INSTALL --preclean --no-test-load --library="$library_dir" . > "$library_dir/install.log" 2>&1 ||
  { cat "$library_dir/install.log"; exit 1; }
