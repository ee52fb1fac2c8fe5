#!/bin/sh
# Builds the package tarball and runs R CMD check --as-cran on it, offline.
# The PDF manual is skipped: it needs a LaTeX installation, which the test
# machines do not carry.
set -eu
cd "$(dirname "$0")/.."
. tools/prelude.sh
install_missing_deps
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && R CMD build "$OLDPWD" > build.log 2>&1) || { cat "$work/build.log"; exit 1; }
cd "$work"
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=FALSE \
  R CMD check --as-cran --no-manual quillmar_*.tar.gz
