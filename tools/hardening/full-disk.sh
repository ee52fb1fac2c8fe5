#!/bin/sh
# Runs full-disk.R with a 2 MB tmpfs as the full disk. Mounting needs root;
# elsewhere the check says so and is skipped. Argument: work folder.
# Environment: R_LIBS with the build to check.
set -eu
work="$1"
here="$(cd "$(dirname "$0")" && pwd)"
small="$work/small-disk"
mkdir -p "$small"
if ! mount -t tmpfs -o size=2m quillmar-full-disk "$small" 2> /dev/null; then
  echo "skipped: mounting a small tmpfs needs root"
  exit 0
fi
trap 'umount "$small"' EXIT
Rscript "$here/full-disk.R" "$small" "$work"
