# Small named grids and the shape of the native result, for checking user-facing results.

# Named lists of random grids of one shape; `holes` is the share of cells set
# to NA in the first response, so that some windows are short of cells.
named_grids <- function(n_rows = 7, n_cols = 9, responses = "y",
                         predictors = c("a", "b"), holes = 0.1, seed = 1) {
  withr::local_seed(seed)
  make <- function(names) {
    grids <- lapply(names, function(name) {
      matrix(stats::rnorm(n_rows * n_cols), n_rows, n_cols)
    })
    stats::setNames(grids, names)
  }
  y <- make(responses)
  x <- make(predictors)
  n_holes <- round(holes * n_rows * n_cols)
  y[[1]][sample.int(n_rows * n_cols, n_holes)] <- NA
  list(responses = y, predictors = x)
}

# The native result's shape: the five elements, without names or class.
strip_fit <- function(fit) {
  fit <- unclass(fit)
  attributes(fit) <- list(names = names(fit))
  fit$intercept <- unname(fit$intercept)
  fit$slope <- lapply(unname(fit$slope), unname)
  fit$r_squared <- unname(fit$r_squared)
  fit$residual_sd <- unname(fit$residual_sd)
  fit
}

# A raster of the given matrices as layers, with a projected CRS and an
# extent that does not start at the origin, so geometry mistakes show.
grids_to_raster <- function(grids) {
  layers <- lapply(grids, function(grid) {
    terra::rast(
      grid,
      extent = terra::ext(500000, 500000 + 30 * ncol(grid),
                          4100000, 4100000 + 30 * nrow(grid)),
      crs = "EPSG:32633"
    )
  })
  raster <- terra::rast(layers)
  names(raster) <- names(grids)
  raster
}
