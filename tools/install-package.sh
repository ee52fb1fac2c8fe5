#!/bin/sh
# Installs the package from this checkout, built from clean objects, into the
# library folder given as the only argument.
set -eu
cd "$(dirname "$0")/.."
. tools/prelude.sh
install_package "$1"
