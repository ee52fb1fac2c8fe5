#!/bin/sh
# Installs what is missing, installs the Python package into a temporary
# virtual environment and runs bench/python-benchmark.py (--quick for a short
# run).
set -eu
cd "$(dirname "$0")/.."
. tools/prelude.sh
install_missing_deps $quillmar_python_deps
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
install_python_package "$work"
"$python_bin" bench/python-benchmark.py "$@"
