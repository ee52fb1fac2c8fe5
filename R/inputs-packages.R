# Suggested packages a path needs, and the error that names a missing one.

check_terra <- function(call) {
  if (!requireNamespace("terra", quietly = TRUE)) {
    abort_argument(
      "The terra package is needed for SpatRaster input; install it with `install.packages(\"terra\")`.",
      call,
      class = "quillmar_error_terra_missing"
    )
  }
  invisible(TRUE)
}

# The suggested packages the tiled path runs on.
tiles_packages <- c("terra", "future", "progressr")

tiles_packages_installed <- function(packages = tiles_packages) {
  vapply(packages, requireNamespace, logical(1), quietly = TRUE)
}

check_tiles_packages <- function(call, packages = tiles_packages) {
  missing <- packages[!tiles_packages_installed(packages)]
  if (length(missing) > 0) {
    abort_argument(
      sprintf(
        "window_regression_tiles() needs %s; install %s with install.packages(c(%s)).",
        paste(missing, collapse = ", "),
        if (length(missing) > 1) "them" else "it",
        paste0("\"", missing, "\"", collapse = ", ")
      ),
      call,
      class = "quillmar_error_missing_package"
    )
  }
  invisible(TRUE)
}
