#!/bin/sh
# Installs what is missing from Debian's packages, builds the package with its
# vignettes and installs it into your R library, then says where it went and
# how to load it.
#
# Usage: sh tools/install.sh [LIBRARY_DIR]
#
# Without an argument the library is R's first library path, .libPaths()[1],
# the one install.packages() would use; when that folder is not writable, it
# is your personal library (R_LIBS_USER), created if need be, which R puts on
# the library path of every new session once it exists.
set -eu
library_dir="${1:-}"
# A folder given on the command line is relative to where the command was run.
case "$library_dir" in "" | /*) ;; *) library_dir="$(pwd)/$library_dir" ;; esac
cd "$(dirname "$0")/.."
root="$(pwd)"
. tools/prelude.sh
install_missing_deps

if [ -z "$library_dir" ]; then
  library_dir="$(Rscript -e '
    library <- .libPaths()[1]
    if (file.access(library, 2) != 0) {
      library <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), ":")[[1]][1])
    }
    cat(library)
  ')"
fi
mkdir -p "$library_dir"
library_dir="$(cd "$library_dir" && pwd)"

# The tarball is built in a folder of its own, so that the checkout gains no
# files and a stale tarball is never the one installed.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "building the package and its vignettes (a minute or more)"
(cd "$work" && R CMD build "$root" > build.log 2>&1) ||
  { cat "$work/build.log"; exit 1; }
tarball="$(ls "$work"/quillmar_*.tar.gz)"
R CMD INSTALL --library="$library_dir" "$tarball" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

version="$(basename "$tarball" .tar.gz)"
version="${version#quillmar_}"
echo "installed quillmar $version, with its vignettes, into $library_dir"
# Whether a new R session finds it without being told where it is.
on_path="$(Rscript -e "cat(normalizePath('$library_dir') %in% normalizePath(.libPaths()))")"
if [ "$on_path" = "TRUE" ]; then
  echo "load it in R with:  library(quillmar)   then: vignette(\"quillmar\")"
else
  echo "that folder is not on R's library path; load it in R with:"
  echo "  library(quillmar, lib.loc = \"$library_dir\")"
  echo "or start R with R_LIBS=\"$library_dir\" to use library(quillmar) and vignette(\"quillmar\")"
fi
