#!/bin/sh
# Installs what is missing, installs the Python package into a temporary
# virtual environment and runs bench/python-benchmark.py (--quick for a short
# run), or with --dask bench/python-dask.py (dask.distributed workers).
set -eu
cd "$(dirname "$0")/.."
. tools/prelude.sh
install_missing_deps $quillmar_python_deps
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
install_python_package "$work"
script=bench/python-benchmark.py
for arg in "$@"; do
  if [ "$arg" = "--dask" ]; then script=bench/python-dask.py; fi
done
"$python_bin" "$script" "$@"
