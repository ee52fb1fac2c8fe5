# window_regression_multiscale() on real rasters: a Landsat scene and a projected elevation model.

landsat_scene <- function() {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  path <- system.file("tif/L7_ETMs.tif", package = "stars")
  skip_if(path == "", "the Landsat scene of 'stars' is missing")
  scene <- terra::rast(path)
  names(scene) <- c("blue", "green", "red", "nir", "swir1", "swir2")
  scene
}

# Elevation with its map coordinates in metres, as a user would model a
# local plane.
elevation_plane <- function() {
  skip_if_not_installed("terra")
  elevation <- terra::project(
    terra::rast(system.file("ex/elev.tif", package = "terra")), "EPSG:32631"
  )
  east <- terra::init(elevation, "x")
  north <- terra::init(elevation, "y")
  out <- c(elevation, east, north)
  names(out) <- c("elevation", "east", "north")
  out
}

# Plain matrices of a raster's layers, by name.
layer_matrices <- function(raster) {
  lapply(stats::setNames(names(raster), names(raster)), function(name) {
    terra::as.matrix(raster[[name]], wide = TRUE)
  })
}

test_that("the local plane of an elevation model converges with defaults", {
  plane <- elevation_plane()
  radii <- c("(Intercept)" = 8, east = 3, north = 3)
  fit <- window_regression_multiscale(elevation ~ east + north, data = plane,
    radii = radii, n_threads = 1)
  expect_true(fit@settings$converged[["elevation"]])

  # On a crop, the fixed point of a dense solve in plain R. The default
  # `tol` bounds the last sweep's change, not the distance to the fixed
  # point; a tight one shows they are the same fixed point.
  grids <- lapply(layer_matrices(plane), function(m) m[40:53, 30:43])
  fit <- window_regression_multiscale(grids["elevation"],
    grids[c("east", "north")], radii = radii, tol = 1e-9, n_threads = 1)
  reference <- ref_fixed_point(grids["elevation"], grids[c("east", "north")],
    radii)$elevation
  expect_true(fit$converged[["elevation"]])
  expect_equal(fit$slope$elevation, reference$coefficients[-1],
    tolerance = 1e-6)
  expect_equal(fit$intercept$elevation, reference$coefficients[[1]],
    tolerance = 1e-6)
  expect_equal(fit$fitted$elevation, reference$fitted, tolerance = 1e-6)
})

test_that("reflectances of a Landsat scene converge with defaults", {
  scene <- landsat_scene()[101:160, 101:160, drop = FALSE]
  run <- with_edge_warnings(window_regression_multiscale(nir ~ red + swir1,
    data = scene, n_threads = 1))
  fit <- run$value
  state <- fit@settings
  expect_true(state$converged[["nir"]])
  radii <- state$radii$nir
  # A term at radius 1, the smallest candidate, says what that means.
  if (any(radii == 1)) {
    expect_match(run$warnings,
      "is 1, the smallest that can fit here: the relationship changes faster",
      all = FALSE, fixed = TRUE)
  }

  # On a smaller crop at the radii chosen there, the dense fixed point.
  grids <- lapply(layer_matrices(scene), function(m) m[1:12, 1:14])
  fixed <- c("(Intercept)" = 2, red = 1, swir1 = 3)
  fit <- window_regression_multiscale(grids["nir"], grids[c("red", "swir1")],
    radii = fixed, tol = 1e-9, n_threads = 1)
  reference <- ref_fixed_point(grids["nir"], grids[c("red", "swir1")],
    fixed)$nir
  expect_true(fit$converged[["nir"]])
  expect_equal(fit$slope$nir, reference$coefficients[-1], tolerance = 1e-6)
  expect_equal(fit$fitted$nir, reference$fitted, tolerance = 1e-6)
})
