#!/bin/sh
# Installs, from Debian's packages, whatever the package, its tests, its
# vignette and its demo need and the machine does not have yet.
set -eu

packages="r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-withr
r-cran-rlang r-cran-terra r-cran-knitr r-cran-rmarkdown r-cran-roxygen2 pandoc qpdf
r-cran-future r-cran-future.apply r-cran-progressr doctest-dev"

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $package"
  fi
done

if [ -n "$missing" ]; then
  echo "installing:$missing"
  as_root=""
  if [ "$(id -u)" -ne 0 ]; then as_root="sudo"; fi
  $as_root apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends $missing
fi
