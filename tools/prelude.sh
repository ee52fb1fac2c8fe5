# The install steps every script runs first; source it from the package root:
#
#   install_missing_deps [DEBIAN_PACKAGE ...]  what the package, its tests,
#       vignette and demo need (plus the packages named, such as
#       $quillmar_python_deps for the Python package), from Debian's
#       packages, where the machine does not have them yet
#   use_temporary_library                      sets library_dir to a new
#       folder that is removed when the script exits
#   install_package LIBRARY_DIR                installs this checkout, built
#       from clean objects, showing the build log only when it fails
#   install_python_package FOLDER              makes a virtual environment of
#       Debian's /usr/bin/python3 that sees Debian's packages in FOLDER/venv
#       and installs python/ into it (pip builds it, asking no index: PEP 668
#       keeps pip out of Debian's own site-packages); sets python_bin

quillmar_deps="r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-withr
r-cran-rlang r-cran-terra r-cran-knitr r-cran-rmarkdown r-cran-roxygen2 pandoc qpdf
r-cran-future r-cran-future.batchtools r-cran-progressr r-cran-callr r-cran-ps
r-cran-parallelly r-cran-sf r-cran-xml2 r-cran-ncdf4 doctest-dev r-cran-pkgdown
r-cran-stars"

# The Python package (python/): built with pybind11 against Debian's
# interpreter, installed with pip into a virtual environment that sees these.
quillmar_python_deps="python3-dev pybind11-dev python3-pybind11 python3-numpy
python3-xarray python3-dask python3-distributed python3-pytest python3-setuptools
python3-wheel python3-venv python3-pip"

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

install_python_package() {
  /usr/bin/python3 -m venv --system-site-packages "$1/venv"
  python_bin="$1/venv/bin/python"
  "$python_bin" -m pip install --quiet --no-build-isolation --no-index \
    --root-user-action=ignore ./python > "$1/pip.log" 2>&1 ||
    { cat "$1/pip.log"; return 1; }
}
