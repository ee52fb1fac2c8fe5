# Result files: the layers a matrix fit holds, what a folder holds, old
# results to be replaced, and small file systems of their own.

# The grids of a matrix `fit` by the names of the layers of a raster fit,
# in their documented order, taken from the fit's lists by name.
matrix_fit_layers <- function(fit) {
  responses <- names(fit$intercept)
  predictors <- names(fit$slope[[1]])
  layers <- list()
  for (y in responses) {
    layers[[paste0(y, "_intercept")]] <- fit$intercept[[y]]
    for (x in predictors) {
      layers[[paste0(y, "_slope_", x)]] <- fit$slope[[y]][[x]]
    }
    layers[[paste0(y, "_r_squared")]] <- fit$r_squared[[y]]
    layers[[paste0(y, "_residual_sd")]] <- fit$residual_sd[[y]]
    if (!is.null(fit$std_error)) {
      for (statistic in c("std_error", "t_value", "p_value")) {
        for (x in predictors) {
          layers[[paste0(y, "_", statistic, "_", x)]] <-
            fit[[statistic]][[y]][[x]]
        }
      }
    }
  }
  for (x in names(fit$vif)) {
    layers[[paste0("vif_", x)]] <- fit$vif[[x]]
  }
  layers$n_valid <- fit$n_valid
  layers
}

# A raster read from a file against `expected` (see matrix_fit_layers()):
# the same layer names, `NaN` in the same cells, `n_valid` exactly, and
# every other value within `tolerance` of its size (absolutely below 1).
expect_layers_equal <- function(raster, expected, tolerance, info) {
  got <- raster_layers(raster)
  expect_identical(names(got), names(expected), info = info)
  expect_identical(got$n_valid, expected$n_valid, info = info)
  for (name in intersect(names(got), names(expected))) {
    expect_identical(is.na(got[[name]]), is.na(expected[[name]]),
      info = paste(info, name)
    )
    error <- abs(got[[name]] - expected[[name]]) /
      pmax(1, abs(expected[[name]]))
    expect_lte(max(error, 0, na.rm = TRUE), tolerance,
      label = paste(info, name)
    )
  }
}

# Everything in `dir`, hidden files and the contents of folders too.
files_in <- function(dir) {
  sort(list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE,
    include.dirs = TRUE
  ))
}

# An old result at `path`, whose bytes can be compared afterwards.
old_result <- function(path, filetype = NULL) {
  raster <- terra::rast(matrix(1:6, 2))
  if (tolower(tools::file_ext(path)) == "nc") {
    terra::writeCDF(raster, path)
  } else {
    terra::writeRaster(raster, path, filetype = filetype)
  }
  unname(tools::md5sum(path))
}

# A new tmpfs of `size` mounted on a temporary folder for the calling
# test, or a skip where this process may not mount one (it takes root).
local_tmpfs <- function(size, env = parent.frame()) {
  skip_if_not(
    Sys.info()[["sysname"]] == "Linux" && nzchar(Sys.which("mount")),
    "mounting a tmpfs needs Linux"
  )
  dir <- withr::local_tempdir(.local_envir = env)
  status <- suppressWarnings(system2("mount",
    c("-t", "tmpfs", "-o", paste0("size=", size), "tmpfs", dir),
    stdout = FALSE, stderr = FALSE
  ))
  if (!identical(status, 0L)) {
    skip("cannot mount a tmpfs here (mounting takes root)")
  }
  # Lazily: GDAL may still hold a file of it open.
  withr::defer(
    system2("umount", c("-l", dir), stdout = FALSE, stderr = FALSE),
    envir = env
  )
  dir
}

# Makes a mounted tmpfs read-only, or writable again.
remount <- function(dir, mode = c("ro", "rw")) {
  mode <- match.arg(mode)
  status <- system2("mount", c("-o", paste0("remount,", mode), dir),
    stdout = FALSE, stderr = FALSE
  )
  expect_identical(status, 0L)
}
