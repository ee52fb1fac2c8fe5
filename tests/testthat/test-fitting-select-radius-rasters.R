# select_radius() on real rasters that Debian ships: a Landsat 7 scene (stars) under simulated clouds and terra's elevation model.
skip_if_not_installed("terra")

# The Landsat scene's bands as a raster, cropped to `rows` and `cols`, with
# a share `clouds` of its cells missing in every band, drawn with `seed`.
landsat_under_clouds <- function(rows, cols, clouds = 0.9, seed = 1) {
  path <- system.file("tif/L7_ETMs.tif", package = "stars")
  if (!nzchar(path)) {
    skip("the Landsat scene of stars (Debian package r-cran-stars) is missing")
  }
  scene <- terra::rast(path)
  names(scene) <- c("blue", "green", "red", "nir", "swir1", "swir2")
  scene <- scene[rows, cols, drop = FALSE]
  values <- terra::values(scene)
  withr::with_seed(seed, {
    values[sample.int(nrow(values), round(clouds * nrow(values))), ] <- NA
  })
  terra::values(scene) <- values
  scene
}

# A band of a raster as a matrix, north row first.
band_grid <- function(raster, name) {
  unname(terra::as.matrix(raster[[name]], wide = TRUE))
}

# AICc of every radius over the cells that every radius fitting any cell
# fits, from lm() on the valid cells of each window (leverage-1 cells
# counted): the common cells' number and each radius's criterion.
lm_common_aicc <- function(y, x, radii) {
  n_rows <- nrow(y)
  n_cols <- ncol(y)
  valid <- is.finite(y) & Reduce(`&`, lapply(x, is.finite))
  p <- length(x)
  fits <- lapply(radii, function(radius) {
    out <- list()
    for (cell in which(valid)) {
      i <- (cell - 1) %% n_rows + 1
      c <- (cell - 1) %/% n_rows + 1
      rows <- max(1, i - radius):min(n_rows, i + radius)
      cols <- max(1, c - radius):min(n_cols, c + radius)
      keep <- valid[rows, cols]
      if (sum(keep) < p + 2) next
      frame <- data.frame(y = y[rows, cols][keep],
        lapply(x, function(g) g[rows, cols][keep]))
      design <- cbind(1, as.matrix(frame[names(x)]))
      if (qr(design)$rank < p + 1) next
      model <- stats::lm(stats::reformulate(names(x), "y"), data = frame)
      at <- sum(keep[seq_len((match(c, cols) - 1) * length(rows) + match(i, rows))])
      out[[paste(i, c)]] <- c(
        residual = unname(stats::residuals(model)[at]),
        hat = unname(stats::hatvalues(model)[at])
      )
    }
    out
  })
  common <- common_keys(fits)
  n <- length(common)
  aicc <- vapply(fits, function(cells) {
    scores <- do.call(rbind, cells[common])
    rss <- sum(scores[, "residual"]^2)
    enp <- sum(scores[, "hat"])
    n * log(rss / n) + n * log(2 * pi) + n * (n + enp) / (n - 2 - enp)
  }, numeric(1))
  list(common = n, aicc = aicc, leverage_one = sum(vapply(fits, function(cells) {
    sum(vapply(cells[common], `[[`, numeric(1), "hat") > 1 - 1e-9)
  }, numeric(1))))
}

test_that("under clouds, AICc picks its radius on the common cells as lm() does", {
  scene <- landsat_under_clouds(1:60, 1:60)
  radii <- c(1, 2, 3, 5, 8)
  expect_warning(
    choice <- select_radius(nir ~ red + swir1, data = scene, radii = radii,
      n_threads = 1
    ),
    class = "quillmar_warning_no_best_radius", regexp = "radius 1 scores"
  )
  y <- band_grid(scene, "nir")
  x <- list(red = band_grid(scene, "red"), swir1 = band_grid(scene, "swir1"))
  expected <- lm_common_aicc(y, x, radii)
  expect_identical(choice$common, rep(as.numeric(expected$common), length(radii)))
  expect_equal(choice$aicc, expected$aicc, tolerance = 1e-8)
  # Under 90% clouds radius 1 narrows the common cells to a few clear
  # patches, too few to name a best radius from; without it the others
  # are compared on most of the valid cells, and lm() names the same.
  expect_lt(choice$common[[1]], 0.1 * attr(choice, "n_valid"))
  expect_identical(unname(attr(choice, "best")), NA_integer_)
  wider <- suppress_radius_warnings(select_radius(nir ~ red + swir1,
    data = scene, radii = radii[-1], n_threads = 1
  ))
  expected_wider <- lm_common_aicc(y, x, radii[-1])
  expect_equal(wider$aicc, expected_wider$aicc, tolerance = 1e-8)
  expect_identical(unname(attr(wider, "best")),
    as.integer(radii[-1][which.min(expected_wider$aicc)])
  )
  # Radius 1 fits few cells, the others many more: coverage is each one's
  # own, and all are scored on the few.
  expect_lt(choice$coverage[[1]], 0.25)
  expect_gt(choice$coverage[[5]], 0.9)
  expect_equal(choice$common[[1]] / attr(choice, "n_valid"),
    choice$coverage[[1]]
  )
})

test_that("under 90% clouds no method names a best radius from a few cells", {
  scene <- landsat_under_clouds(1:60, 1:60)
  radii <- c(1, 2, 3, 5, 8)
  for (method in c("aicc", "loo", "blocks", "cells")) {
    select <- function(radii) {
      select_radius(nir ~ red + swir1, data = scene, radii = radii,
        method = method, folds = 3, seed = 1, n_threads = 1
      )
    }
    expect_warning(choice <- select(radii),
      class = "quillmar_warning_no_best_radius",
      regexp = "so `best` is NA: radius 1 scores .* Leave radius 1 out",
      info = method
    )
    n_common <- choice$common[[1]]
    # Too few by the share of the valid cells, whatever the count.
    expect_lt(n_common, 0.1 * attr(choice, "n_valid"), label = method)
    expect_identical(unname(attr(choice, "best")), NA_integer_, info = method)
    criterion <- attr(choice, "criterion")
    expect_true(any(is.finite(choice[[criterion]])), info = method)
    expect_output(print(choice), "nir = NA.*No best radius: a best radius needs",
      info = method
    )
    # Nor does a part of the table, even one without its `common` column.
    part <- choice[, c("radius", "response", criterion)]
    expect_identical(unname(attr(part, "best")), NA_integer_, info = method)
    expect_identical(unname(attr(part[part$radius > 1, ], "best")),
      NA_integer_, info = method
    )
    # Without radius 1 the others are compared on many more cells, and a
    # best radius is named.
    wider <- withCallingHandlers(select(radii[-1]),
      quillmar_warning_radius_at_edge = function(w) {
        invokeRestart("muffleWarning")
      },
      quillmar_warning_few_common_cells = function(w) {
        expect_false(inherits(w, "quillmar_warning_no_best_radius"),
          info = method
        )
        invokeRestart("muffleWarning")
      }
    )
    expect_gt(wider$common[[1]], 4 * n_common, label = method)
    expect_false(is.na(attr(wider, "best")[["nir"]]), info = method)
  }
})

test_that("the blocks and their folds are the same whatever radii are tried", {
  path <- system.file("tif/L7_ETMs.tif", package = "stars")
  skip_if_not(nzchar(path), "the Landsat scene of stars is missing")
  scene <- terra::rast(path)[1:40, 1:40, drop = FALSE]
  names(scene) <- c("blue", "green", "red", "nir", "swir1", "swir2")
  cases <- list(
    list(block_size = NULL, size = 2L, from = "the default: the largest",
      sets = list(1:8, 2:8, 3:8, 5:8)),
    list(block_size = 6, size = 6L, from = "as `block_size` gives",
      sets = list(3:8, 4:8, 5:8))
  )
  for (cs in cases) {
    runs <- lapply(cs$sets, function(radii) {
      suppress_radius_warnings(select_radius(nir ~ red + swir1,
        data = scene, radii = radii, method = "blocks", folds = 3,
        block_size = cs$block_size, seed = 1, n_threads = 1
      ))
    })
    for (i in seq_along(runs)) {
      info <- sprintf("block_size %d, radii %s", cs$size,
        paste(range(cs$sets[[i]]), collapse = "..")
      )
      expect_identical(attr(runs[[i]], "block_size"), cs$size, info = info)
      expect_identical(attr(runs[[i]], "folds"), attr(runs[[1]], "folds"),
        info = info
      )
      expect_output(print(runs[[i]]), sprintf(
        "Blocks of %d x %d cells, %s", cs$size, cs$size, cs$from
      ), fixed = TRUE, info = info)
    }
    # Radii scored on the same common cells (every valid cell, without
    # gaps, once radius 1's corners are left out) score the same.
    last <- runs[[length(runs)]]
    previous <- runs[[length(runs) - 1]]
    expect_identical(unique(last$common), unique(previous$common))
    shared <- previous$radius %in% last$radius
    expect_identical(previous$cv_rmse[shared], last$cv_rmse,
      info = paste("block_size", cs$size)
    )
  }
})

test_that("every method's table holds one common count per response", {
  scene <- landsat_under_clouds(1:50, 1:50, clouds = 0.6, seed = 2)
  for (method in c("aicc", "loo", "blocks", "cells")) {
    choice <- suppressWarnings(select_radius(cbind(nir, swir2) ~ red + swir1,
      data = scene, radii = c(1, 2, 4), method = method, folds = 3,
      seed = 1, n_threads = 1
    ))
    counts <- tapply(choice$common, choice$response, function(n) {
      length(unique(n))
    })
    expect_identical(as.vector(counts), c(1L, 1L), info = method)
    expect_gt(min(choice$common), 0)
    # No radius is scored on more cells than it can score by itself.
    expect_true(all(choice$common <= choice$coverage * attr(choice, "n_valid")),
      info = method
    )
  }
})

test_that("on real rasters the edge warning asks only for what can be done", {
  elevation <- terra::rast(system.file("ex/elev.tif", package = "terra"))
  names(elevation) <- "elevation"
  coordinates <- c(terra::init(elevation, "x"), terra::init(elevation, "y"))
  names(coordinates) <- c("easting", "northing")
  # Degrees of longitude and latitude, in kilometres near 49.8 degrees
  # north; the fit's own warning on degrees is not what is tested.
  coordinates <- coordinates * c(111.32 * cos(49.8 * pi / 180), 110.57)
  local_lonlat <- function(expr) {
    withCallingHandlers(expr, quillmar_warning_lonlat = function(w) {
      invokeRestart("muffleWarning")
    })
  }
  # Terrain changes at every scale: the smallest window wins.
  expect_warning(
    fastest <- local_lonlat(select_radius(elevation, coordinates,
      radii = c(1, 2, 3), n_threads = 1
    )),
    class = "quillmar_warning_radius_at_edge",
    regexp = "changes faster than the smallest window can follow"
  )
  expect_identical(unname(attr(fastest, "best")), 1L)
  expect_warning(
    local_lonlat(select_radius(elevation, coordinates, radii = c(2, 3),
      n_threads = 1
    )),
    class = "quillmar_warning_radius_at_edge",
    regexp = "add smaller radii to `radii` \\(radius 1 is the smallest"
  )
})

test_that("a call that fits no cell at any radius says why, as window_regression() does", {
  scene <- landsat_under_clouds(1:30, 1:30, clouds = 0.5, seed = 3)
  scene$flat <- scene$red * 0 + 7
  cases <- list(
    list(label = "a constant predictor", formula = nir ~ red + flat,
      radii = 1:3, regexp = "\"flat\" is constant"),
    list(label = "windows too small", formula = nir ~ red + swir1,
      radii = 0, regexp = "window of radius 0 holds at most 1 cells.*add larger radii")
  )
  for (case in cases) {
    expect_warning(
      choice <- select_radius(case$formula, data = scene, radii = case$radii,
        n_threads = 1
      ),
      class = "quillmar_warning_no_fit", regexp = case$regexp,
      info = case$label
    )
    expect_identical(unname(attr(choice, "best")), NA_integer_)
    expect_true(all(is.na(choice$aicc)), info = case$label)
  }
  expect_warning(
    choice <- select_radius(nir ~ red + flat, data = scene, radii = 1:3,
      method = "blocks", folds = 2, seed = 1, n_threads = 1
    ),
    class = "quillmar_warning_no_fit", regexp = "\"flat\" is constant"
  )
  expect_warning(
    window_regression(nir ~ red + flat, data = scene, radius = 2,
      n_threads = 1
    ),
    class = "quillmar_warning_no_fit", regexp = "\"flat\" is constant"
  )
})
