#!/bin/sh
# Installs the Python package into a throw-away virtual environment of
# Debian's interpreter that sees Debian's packages, and runs its pytest suite.
# With an argument, writes "passed failed" (tests) to that file.
#
# The R-against-Python identity needs the R package quillmar where Rscript
# finds it (R_LIBS); QUILLMAR_REQUIRE_R=1 makes its absence a failure instead
# of a skip.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../.."
. tools/prelude.sh
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

counts="${1:-}"
if [ -n "$counts" ]; then echo "0 1" > "$counts"; fi
install_python_package "$work"

# From a folder of its own, so that the source folder never shadows the
# installed package on the module path.
status=0
(cd "$work" && QUILLMAR_PYTEST_COUNTS="$work/counts" OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}" \
  "$python_bin" -m pytest -p no:cacheprovider -q "$here") || status=$?

if [ -n "$counts" ] && [ -s "$work/counts" ]; then cp "$work/counts" "$counts"; fi
exit "$status"
