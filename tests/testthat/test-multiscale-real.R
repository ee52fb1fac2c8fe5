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
  # Map coordinates hardly vary within windows of radius 3 against their
  # distance from the grid's middle: the slopes copy the intercept.
  expect_warning(
    fit <- window_regression_multiscale(elevation ~ east + north,
      data = plane, radii = radii, n_threads = 1),
    class = "quillmar_warning_concurvity", regexp = "`east`, `north`"
  )
  expect_true(fit@settings$converged[["elevation"]])
  expect_true(all(fit@settings$concurvity$elevation[-1] > 0.5))
  expect_identical(summary(fit)$radii$separable, c(NA, FALSE, FALSE))
  expect_output(print(fit), "not separable from the intercept: east, north")

  # On a crop, the fixed point of a dense solve in plain R, at the default
  # `tol`, which bounds the distance from it.
  grids <- lapply(layer_matrices(plane), function(m) m[40:53, 30:43])
  fit <- window_regression_multiscale(grids["elevation"],
    grids[c("east", "north")], radii = radii, n_threads = 1)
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
  # Bands vary within windows: no term is mistaken for the intercept.
  run <- expect_no_warning(with_edge_warnings(window_regression_multiscale(
    nir ~ red + swir1, data = scene, n_threads = 1)),
    class = "quillmar_warning_concurvity")
  fit <- run$value
  state <- fit@settings
  expect_true(state$converged[["nir"]])
  expect_true(all(state$concurvity$nir[-1] <= 0.5))
  expect_identical(lengths(state$excluded), c(red = 0L, swir1 = 0L))
  radii <- state$radii$nir
  # Every term at the smallest candidate is explained with the result.
  expect_identical(
    any(grepl("every term took the smallest candidate",
      utils::capture.output(print(fit)), fixed = TRUE)),
    all(radii == 1)
  )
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
    radii = fixed, n_threads = 1)
  reference <- ref_fixed_point(grids["nir"], grids[c("red", "swir1")],
    fixed)$nir
  expect_true(fit$converged[["nir"]])
  expect_equal(fit$slope$nir, reference$coefficients[-1], tolerance = 1e-6)
  expect_equal(fit$fitted$nir, reference$fitted, tolerance = 1e-6)
})

test_that("at the default tol, fits are within 1e-6 of the dense fixed point on real crops", {
  plane <- layer_matrices(elevation_plane())
  scene <- layer_matrices(landsat_scene())
  cases <- list(
    list(grids = plane, rows = 40:53, cols = 30:43, response = "elevation",
      radii = c("(Intercept)" = 1, east = 1, north = 1),
      label = "coordinates at radius 1, which converge slowly"),
    list(grids = scene, rows = 101:116, cols = 201:216, response = "nir",
      radii = c("(Intercept)" = 4, red = 2, swir1 = 1, blue = 3),
      label = "three bands")
  )
  for (cs in cases) {
    grids <- lapply(cs$grids, function(m) m[cs$rows, cs$cols])
    predictors <- setdiff(names(cs$radii), "(Intercept)")
    fit <- suppressWarnings(window_regression_multiscale(
      grids[cs$response], grids[predictors], radii = cs$radii,
      n_threads = 1), classes = "quillmar_warning_concurvity")
    reference <- ref_fixed_point(grids[cs$response], grids[predictors],
      cs$radii)[[1]]
    expect_true(fit$converged[[1]], info = cs$label)
    expect_lte(attr(fit, "score")[[1]], 1e-7)
    expect_equal(fit$slope[[1]], reference$coefficients[-1],
      tolerance = 1e-6, info = cs$label)
    expect_equal(fit$intercept[[1]], reference$coefficients[[1]],
      tolerance = 1e-6, info = cs$label)
    expect_equal(fit$fitted[[1]], reference$fitted, tolerance = 1e-6,
      info = cs$label)
  }
})

test_that("choosing radii for map coordinates leaves out those that cannot separate them", {
  plane <- elevation_plane()
  candidates <- c(1, 2, 4, 8, 16)
  fit <- suppressWarnings(window_regression_multiscale(
    elevation ~ east + north, data = plane, candidates = candidates,
    n_threads = 1), classes = c("quillmar_warning_radius_at_edge",
    "quillmar_warning_not_converged"))
  excluded <- fit@settings$excluded
  expect_true(all(c(1L, 2L) %in% excluded$east))
  expect_true(all(c(1L, 2L) %in% excluded$north))
  for (term in c("east", "north")) {
    expect_false(fit@settings$radii$elevation[[term]] %in% excluded[[term]],
      info = term)
  }
  expect_output(print(fit), "not offered")
})

test_that("with a fixed origin, a crop's coefficients are the whole grid's away from its edges", {
  skip_if_not_installed("terra")
  elevation <- terra::project(
    terra::rast(system.file("ex/elev.tif", package = "terra")), "EPSG:32631"
  )
  terrain <- c(elevation, terra::terrain(elevation, c("slope", "TPI")))
  names(terrain) <- c("elevation", "slope", "tpi")
  grids <- layer_matrices(terrain)
  valid <- Reduce(`&`, lapply(grids, is.finite))
  origin <- vapply(grids[c("slope", "tpi")], function(x) mean(x[valid]),
    numeric(1))
  radii <- c("(Intercept)" = 2, slope = 2, tpi = 4)
  rows <- 15:80
  cols <- 5:55
  fit_of <- function(grids, origin) {
    window_regression_multiscale(grids["elevation"], grids[c("slope", "tpi")],
      radii = radii, origin = origin, n_threads = 1)
  }
  crop <- lapply(grids, function(m) m[rows, cols])
  whole <- fit_of(grids, origin)
  part <- fit_of(crop, origin)
  expect_equal(attr(part, "origin"), origin)
  # Cells at least 20 cells (five of the widest windows) from the crop's
  # edges.
  from_edge <- outer(pmin(seq_along(rows) - 1, rev(seq_along(rows)) - 1),
    pmin(seq_along(cols) - 1, rev(seq_along(cols)) - 1), pmin)
  inner <- from_edge >= 20 & is.finite(part$slope$elevation$slope)
  expect_gt(sum(inner), 100)
  for (term in c("slope", "tpi")) {
    expect_equal(part$slope$elevation[[term]][inner],
      whole$slope$elevation[[term]][rows, cols][inner], tolerance = 1e-4,
      info = term)
  }
  # The crop's own means as origins move its coefficients everywhere.
  own <- fit_of(crop, NULL)
  expect_false(isTRUE(all.equal(own$slope$elevation$slope[inner],
    whole$slope$elevation$slope[rows, cols][inner], tolerance = 1e-2)))
})

test_that("no enp outside [0, n] is reported, on coordinates or bands", {
  plane <- layer_matrices(elevation_plane())
  scene <- layer_matrices(landsat_scene())
  cases <- list(
    list(grids = plane, rows = 30:49, cols = 25:44, response = "elevation",
      radii = c("(Intercept)" = 1, east = 1, north = 1),
      label = "coordinates at radius 1"),
    list(grids = scene, rows = 101:116, cols = 201:216, response = "nir",
      radii = c("(Intercept)" = 2, red = 1, swir1 = 1),
      label = "bands at small radii")
  )
  for (cs in cases) {
    grids <- lapply(cs$grids, function(m) m[cs$rows, cs$cols])
    predictors <- setdiff(names(cs$radii), "(Intercept)")
    exact <- ref_hat_shares(grids[cs$response], grids[predictors], cs$radii)
    traces <- vapply(exact$r, function(r) sum(diag(r)), numeric(1))
    n <- sum(exact$valid)
    impossible <- any(traces < 0 | traces > n)
    classes <- character(0)
    fit <- withCallingHandlers(
      window_regression_multiscale(grids[cs$response], grids[predictors],
        radii = cs$radii, inference = TRUE, probes = 50, seed = 2,
        n_threads = 1),
      warning = function(w) {
        classes <<- c(classes, class(w)[[1]])
        invokeRestart("muffleWarning")
      })
    inference <- fit$inference[[1]]
    enp <- inference$enp
    expect_true(all(is.nan(enp) | (enp >= 0 & enp <= n)), info = cs$label)
    # A term whose exact trace is impossible gets no enp.
    expect_true(all(is.nan(enp[traces < 0 | traces > n])), info = cs$label)
    expect_identical("quillmar_warning_inference_unavailable" %in% classes,
      anyNA(enp), info = cs$label)
    if (anyNA(enp)) {
      for (element in c("df", "sigma", "aicc")) {
        expect_true(is.nan(inference[[element]]), info = cs$label)
      }
      expect_true(all(is.nan(unlist(inference$std_error))), info = cs$label)
      expect_true(all(is.nan(unlist(inference$p_value))), info = cs$label)
    } else {
      expect_gt(inference$df, 0)
    }
    printed <- summary(fit)$inference
    expect_false(any(printed$enp < 0, na.rm = TRUE), info = cs$label)
    if (cs$label == "coordinates at radius 1") {
      # This crop is one where the operator's traces are negative.
      expect_true(impossible)
      expect_true("quillmar_warning_concurvity" %in% classes)
    } else {
      expect_false("quillmar_warning_concurvity" %in% classes)
    }
  }
})
