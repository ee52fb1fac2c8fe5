# The install steps every script runs first; source it from the package root:
#
#   install_missing_deps [DEBIAN_PACKAGE ...]  what the package, its tests,
#       vignette and demo need (plus the packages named), from Debian's
#       packages, where the machine does not have them yet
#   use_temporary_library                      sets library_dir to a new
#       folder that is removed when the script exits
#   install_package LIBRARY_DIR                installs this checkout, built
#       from clean objects, showing the build log only when it fails

quillmar_deps="r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-withr
r-cran-rlang r-cran-terra r-cran-knitr r-cran-rmarkdown r-cran-roxygen2 pandoc qpdf
r-cran-future r-cran-future.batchtools r-cran-progressr r-cran-callr r-cran-ps
r-cran-parallelly r-cran-sf r-cran-xml2 r-cran-ncdf4 doctest-dev r-cran-pkgdown"

install_missing_deps() {
  missing=""
  for package in $quillmar_deps "$@"; do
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
}

use_temporary_library() {
  library_dir="$(mktemp -d)"
  # shellcheck disable=SC2064
  trap "rm -rf '$library_dir'" EXIT
}

install_package() {
  mkdir -p "$1"
  R CMD INSTALL --preclean --no-test-load --library="$1" . > "$1/install.log" 2>&1 ||
    { cat "$1/install.log"; return 1; }
}
