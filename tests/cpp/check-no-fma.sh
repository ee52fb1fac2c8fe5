#!/bin/sh
# Checks that the engine's object code holds no fused multiply-add even when the
# target CPU offers one: compiles the engine sources for an FMA-capable x86-64
# and searches the disassembly. Two controls keep the check able to fail: a
# plain a * b + c compiled the same way must fuse, and so must the engine with
# the contraction pragmas removed from numeric_config.h.
# Exit status: 0 passed, 77 skipped (not x86-64, or no FMA target), 1 failed.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../../src"

case "$(uname -m)" in
  x86_64 | amd64) ;;
  *)
    echo "no-FMA check skipped: no x86-64 FMA target on $(uname -m)"
    exit 77
    ;;
esac

build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT

armadillo_include="${QUILLMAR_ARMADILLO_INCLUDE:-$(Rscript -e 'cat(system.file("include", package = "RcppArmadillo"))')}"
cxx="${QUILLMAR_CXX:-$(R CMD config CXX)}"
# The flags of run.sh plus an FMA-capable target.
flags="-O2 -mfma -march=haswell -fopenmp -DARMA_64BIT_WORD=1 \
  -DARMA_WARN_LEVEL=0 -DARMA_DONT_USE_OPENMP -I$armadillo_include"
engine_sources="$(tr '\n' ' ' < "$here/engine-sources")"

# FMA3 and FMA4 mnemonics: vfmadd*, vfmsub*, vfnmadd*, vfnmsub*, vfmaddsub*, vfmsubadd*.
fused_count() {
  objdump -d "$1" | grep -cE '[[:space:]]vfn?m(add|sub)' || true
}

compile() {
  # shellcheck disable=SC2086
  $cxx $flags "$@"
}

failed=0
fail() {
  echo "no-FMA check FAILED: $1"
  failed=1
}

printf 'double fused(double a, double b, double c) { return a * b + c; }\n' > "$build/plain.cpp"
if ! compile -c "$build/plain.cpp" -o "$build/plain.o" 2> "$build/plain.log"; then
  echo "no-FMA check skipped: $cxx cannot target -mfma -march=haswell"
  exit 77
fi
[ "$(fused_count "$build/plain.o")" -ge 1 ] ||
  fail "control a * b + c was not fused, so the search cannot see fused instructions"

printf '#include "numeric_config.h"\n' > "$build/guarded.cpp"
cat "$build/plain.cpp" >> "$build/guarded.cpp"
compile -I"$src" -c "$build/guarded.cpp" -o "$build/guarded.o"
[ "$(fused_count "$build/guarded.o")" -eq 0 ] ||
  fail "a * b + c after numeric_config.h was fused: its pragma does not stop contraction"

for name in $engine_sources; do
  compile -I"$src" -c "$src/$name.cpp" -o "$build/$name.o"
  count="$(fused_count "$build/$name.o")"
  [ "$count" -eq 0 ] || fail "src/$name.cpp compiles to $count fused instructions"
done

# Without the pragmas the engine must fuse somewhere, or the search above proved nothing.
mkdir "$build/stripped"
cp "$src"/*.h "$src"/*.cpp "$build/stripped/"
sed '/^#pragma.*contract/d' "$src/numeric_config.h" > "$build/stripped/numeric_config.h"
if cmp -s "$src/numeric_config.h" "$build/stripped/numeric_config.h"; then
  fail "found no contraction pragma to remove in src/numeric_config.h; update this check"
else
  unguarded=0
  # The per-cell kernel first: it holds the products, so the loop usually stops there.
  for name in cell_fit $engine_sources; do
    compile -I"$build/stripped" -c "$build/stripped/$name.cpp" -o "$build/stripped/$name.o"
    unguarded="$(fused_count "$build/stripped/$name.o")"
    [ "$unguarded" -eq 0 ] || break
  done
  [ "$unguarded" -ge 1 ] ||
    fail "the engine without its pragmas shows no fused instruction either, so the check is empty"
fi

if [ "$failed" -eq 0 ]; then
  echo "no-FMA check passed: no fused multiply-add in $engine_sources (-mfma -march=haswell)"
fi
exit "$failed"
