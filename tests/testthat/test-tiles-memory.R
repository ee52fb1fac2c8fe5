# Memory: in-memory calls refuse, before reading a cell, what the process cannot hold.

test_that("in-memory calls refuse what exceeds the memory available, before reading", {
  g <- named_grids(30, 20, predictors = c("a", "b"), holes = 0, seed = 9)
  dir <- withr::local_tempdir()
  raster_file <- file.path(dir, "inputs.tif")
  terra::writeRaster(grids_to_raster(c(g$responses, g$predictors)), raster_file)
  on_file <- terra::rast(raster_file)
  reads <- 0
  read <- get("raster_to_grids", asNamespace("quillmar"))
  local_package_function("raster_to_grids", function(x) {
    reads <<- reads + 1
    read(x)
  })
  bytes <- function(...) quillmar:::memory_call_bytes(600, 1, 2, ...)
  cases <- list(
    list(label = "window_regression() on matrices", bytes = bytes("fit"),
      way_out = "window_regression_tiles()", run = function() {
        window_regression(g$responses, g$predictors, n_threads = 1)
      }),
    list(label = "window_regression() with leverage, from a file",
      bytes = bytes("raster", leverage = TRUE),
      way_out = "window_regression_tiles()", run = function() {
        window_regression(on_file[["y"]], on_file[[c("a", "b")]],
          n_threads = 1, leverage = TRUE)
      }),
    list(label = "window_regression() by formula, from a file",
      bytes = bytes("raster", inference = TRUE),
      way_out = "window_regression_tiles()", run = function() {
        window_regression(y ~ a + b, data = on_file, n_threads = 1,
          inference = TRUE)
      }),
    list(label = "select_radius()", bytes = bytes("select"),
      way_out = "tile_rows", run = function() {
        select_radius(g$responses, g$predictors, radii = 1:2, n_threads = 1)
      }),
    list(label = "window_regression_multiscale() at 3 candidates",
      bytes = bytes("multiscale", n_candidates = 3),
      way_out = "fewer `candidates`", run = function() {
        window_regression_multiscale(on_file[["y"]], on_file[[c("a", "b")]],
          candidates = c(1, 2, 4), n_threads = 1, max_iter = 2)
      })
  )
  for (case in cases) {
    withr::local_options(quillmar.available_memory = case$bytes - 1)
    reads <- 0
    error <- expect_error(case$run(), class = "quillmar_error_memory",
      info = case$label
    )
    expect_identical(reads, 0, info = case$label)
    expect_match(conditionMessage(error), case$way_out, fixed = TRUE,
      info = case$label
    )
    expect_equal(error$bytes, case$bytes, info = case$label)
    # Just enough, and the call goes on.
    withr::local_options(quillmar.available_memory = case$bytes)
    expect_no_error(suppressWarnings(case$run()))
  }
  # Candidates cost memory: fixed radii need one radius a term.
  withr::local_options(
    quillmar.available_memory = bytes("multiscale", n_candidates = 1)
  )
  expect_no_error(suppressWarnings(window_regression_multiscale(
    g$responses, g$predictors, radii = c("(Intercept)" = 2, a = 1, b = 3),
    n_threads = 1, max_iter = 2
  )))
})

test_that("the estimate errs high of a real call's peak, and grows with each count", {
  base <- quillmar:::memory_call_bytes(1e6, 1, 2)
  # 1e6 cells of one response and two predictors: the native tables alone
  # are 16 bytes per moment (12 moments) per cell.
  expect_gt(base, 1e6 * 16 * 12)
  grows <- list(
    responses = quillmar:::memory_call_bytes(1e6, 2, 2),
    predictors = quillmar:::memory_call_bytes(1e6, 1, 3),
    cells = quillmar:::memory_call_bytes(2e6, 1, 2),
    inference = quillmar:::memory_call_bytes(1e6, 1, 2, inference = TRUE),
    leverage = quillmar:::memory_call_bytes(1e6, 1, 2, leverage = TRUE)
  )
  for (what in names(grows)) {
    expect_gt(grows[[what]], base, label = what)
  }
  expect_equal(
    quillmar:::memory_call_bytes(1e6, 1, 2, "multiscale", n_candidates = 8) -
      quillmar:::memory_call_bytes(1e6, 1, 2, "multiscale", n_candidates = 4),
    4 * 3 * 90 * 1e6
  )
})

test_that("the memory available honours an address-space limit", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/limits"), "no /proc/self/limits here")
  skip_if(nzchar(Sys.getenv("LD_PRELOAD")), "a sanitizer reserves address space")
  # A child R under `ulimit -v` of 3 GiB: what it may take is below that,
  # and a fit whose estimate exceeds it is refused before it allocates
  # (1 response, 20 predictors on 1000 x 1000 cells at radius 3, whose
  # windows can hold the fit: about 4.4 GB).
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "library(quillmar)",
    "cat('available', quillmar:::memory_available(), '\\n')",
    "set.seed(1)",
    "x <- replicate(20, matrix(rnorm(1000^2), 1000), simplify = FALSE)",
    "names(x) <- paste0('x', 1:20)",
    "options(quillmar.available_memory = NULL)",
    "e <- tryCatch(window_regression(list(y = x[[1]] + 1), x, radius = 3,",
    "  n_threads = 1),",
    "  error = identity)",
    "cat('class', class(e)[[1]], '\\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2("sh", c("-c", shQuote(paste(
    "ulimit -v 3145728 &&", shQuote(rscript), "--vanilla", shQuote(script)
  ))), stdout = TRUE, stderr = TRUE,
  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  available <- as.double(sub("^available ", "", grep("^available", out, value = TRUE)))
  expect_length(available, 1)
  expect_lt(available, 3 * 1024^3)
  expect_gt(available, 0)
  expect_identical(trimws(grep("^class", out, value = TRUE)),
    "class quillmar_error_memory")
})

test_that("a refusal says first when no window could hold the fit at all", {
  # 4999 predictors of 6 x 5 cells at radius 1: no 3 x 3 window holds the
  # 5001 cells a fit needs, so nothing is fitted, and the call would hold
  # only its NaN layers and all-NaN result (5,000 and more grids of 30
  # cells, over 2 MB), over the 1 MiB given.
  withr::local_seed(2)
  withr::local_options(quillmar.available_memory = 1024^2)
  grids <- replicate(5000, matrix(stats::rnorm(30), 6), simplify = FALSE)
  names(grids) <- paste0("x", seq_along(grids))
  cases <- list(
    list(label = "window_regression()", run = function() {
      window_regression(list(y = grids[[1]]), grids[-1], n_threads = 1)
    }, message = "radius 1 holds at most 9 cells.*4,999 predictors.*needs 5,001"),
    list(label = "select_radius()", run = function() {
      select_radius(list(y = grids[[1]]), grids[-1], radii = 1:2,
        n_threads = 1)
    }, message = "radius 2 holds at most 25 cells")
  )
  for (case in cases) {
    error <- expect_error(case$run(), class = "quillmar_error_memory",
      info = case$label)
    expect_match(conditionMessage(error), case$message, info = case$label)
    expect_no_match(conditionMessage(error), "window_regression_tiles",
      fixed = TRUE, info = case$label)
  }
})

test_that("an in-memory prediction refuses what exceeds the memory available, before computing", {
  g <- named_grids(12, 10, predictors = c("a", "b"), holes = 0, seed = 4)
  raster <- grids_to_raster(c(g$responses, g$predictors))
  fit <- window_regression(g$responses, g$predictors, radius = 2,
    n_threads = 1, leverage = TRUE)
  raster_fit <- window_regression(raster[["y"]], raster[[c("a", "b")]],
    radius = 2, n_threads = 1, leverage = TRUE)
  multiscale <- suppressWarnings(window_regression_multiscale(g$responses,
    g$predictors, candidates = c(1, 2), n_threads = 1, max_iter = 2))
  raster_multiscale <- suppressWarnings(window_regression_multiscale(
    raster[["y"]], raster[[c("a", "b")]], candidates = c(1, 2),
    n_threads = 1, max_iter = 2))
  computed <- 0
  predictor <- get("linear_predictor", asNamespace("quillmar"))
  local_package_function("linear_predictor", function(...) {
    computed <<- computed + 1
    predictor(...)
  })
  bytes <- function(...) quillmar:::memory_predict_bytes(120, 1, 2, ...)
  to_file <- "window_predict(filename =)"
  cases <- list(
    list(label = "a fit of matrices", bytes = bytes(),
      way_out = "as_spatraster()",
      run = function() window_predict(fit, g$predictors)),
    list(label = "a fit of matrices, with intervals",
      bytes = bytes(interval = TRUE), way_out = to_file,
      run = function() predict(fit, g$predictors, interval = "prediction")),
    list(label = "a raster fit", bytes = bytes(raster = TRUE),
      way_out = to_file,
      run = function() window_predict(raster_fit, raster[[c("a", "b")]])),
    list(label = "a raster fit, with intervals",
      bytes = bytes(raster = TRUE, interval = TRUE), way_out = to_file,
      run = function() {
        window_predict(raster_fit, raster[[c("a", "b")]],
          interval = "confidence")
      }),
    list(label = "a multiscale fit of matrices", bytes = bytes(),
      way_out = "fewer cells",
      run = function() window_predict(multiscale, g$predictors)),
    list(label = "a multiscale raster fit", bytes = bytes(raster = TRUE),
      way_out = "fewer cells",
      run = function() predict(raster_multiscale, raster[[c("a", "b")]]))
  )
  for (case in cases) {
    withr::local_options(quillmar.available_memory = case$bytes - 1)
    computed <- 0
    error <- expect_error(case$run(), class = "quillmar_error_memory",
      info = case$label)
    expect_identical(computed, 0, info = case$label)
    expect_match(conditionMessage(error), "window_predict()", fixed = TRUE,
      info = case$label)
    expect_match(conditionMessage(error), case$way_out, fixed = TRUE,
      info = case$label)
    expect_equal(error$bytes, case$bytes, info = case$label)
    withr::local_options(quillmar.available_memory = case$bytes)
    expect_no_error(case$run())
  }
  # The way out holds: to a file, block by block, under the same budget.
  in_memory <- window_predict(fit, g$predictors)$y
  withr::local_options(quillmar.available_memory = bytes(raster = TRUE) - 1)
  path <- withr::local_tempfile(fileext = ".tif")
  on_file <- window_predict(raster_fit, raster[[c("a", "b")]],
    filename = path)
  expect_equal(terra::values(on_file, mat = FALSE),
    as.vector(t(in_memory)))
})

test_that("the estimate of a prediction grows with its cells, grids and intervals", {
  base <- quillmar:::memory_predict_bytes(1e6, 1, 2)
  # At least the prediction itself and a product of slope and predictor.
  expect_gte(base, 1e6 * 8 * 2)
  grows <- list(
    responses = quillmar:::memory_predict_bytes(1e6, 2, 2),
    predictors = quillmar:::memory_predict_bytes(1e6, 1, 3),
    cells = quillmar:::memory_predict_bytes(2e6, 1, 2),
    raster = quillmar:::memory_predict_bytes(1e6, 1, 2, raster = TRUE),
    interval = quillmar:::memory_predict_bytes(1e6, 1, 2, interval = TRUE)
  )
  for (what in names(grows)) {
    expect_gt(grows[[what]], base, label = what)
  }
})

test_that("a fit no window can hold says so without reading a cell", {
  # 11 predictors: a fit needs 13 cells, and a window of radius 1 holds 9.
  fixture <- tile_fixture(14, 9, n_predictors = 11, na_share = 0)
  dir <- withr::local_tempdir()
  path <- file.path(dir, "inputs.tif")
  terra::writeRaster(raster_of(c(fixture$responses, fixture$predictors)), path)
  on_file <- terra::rast(path)
  y <- on_file[["y1"]]
  x <- on_file[[names(fixture$predictors)]]
  local_sequential_plan()
  reads <- 0
  for (name in c("raster_to_grids", "read_raster_rows")) {
    local({
      original <- get(name, asNamespace("quillmar"))
      local_package_function(name, function(...) {
        reads <<- reads + 1
        original(...)
      }, env = parent.frame(2))
    })
  }
  fitted <- 0
  native <- get("window_regression_cpp", asNamespace("quillmar"))
  local_package_function("window_regression_cpp", function(...) {
    fitted <<- fitted + 1
    native(...)
  })
  # The names a fit of these layers has where a window holds it.
  names_of <- function(...) {
    names(suppressWarnings(window_regression(y, x, radius = 2,
      n_threads = 1, ...)))
  }
  expected <- list(plain = names_of(), full = names_of(inference = TRUE,
    leverage = TRUE))
  grid_names <- names(unclass(window_regression(fixture$responses,
    fixture$predictors, radius = 2, n_threads = 1, inference = TRUE)))
  values_of <- function(result) {
    if (inherits(result, "SpatRaster")) {
      as.vector(terra::values(result))
    } else {
      unlist(unclass(result))
    }
  }
  cases <- list(
    list(label = "window_regression() of rasters", names = expected$plain,
      run = function() window_regression(y, x, radius = 1, n_threads = 1)),
    list(label = "window_regression() by formula, inference and leverage",
      names = expected$full, run = function() {
        window_regression(y1 ~ ., data = on_file, radius = 1, n_threads = 1,
          inference = TRUE, leverage = TRUE)
      }),
    list(label = "window_regression() of matrices, with inference",
      names = grid_names, run = function() {
        window_regression(fixture$responses, fixture$predictors, radius = 1,
          n_threads = 1, inference = TRUE)
      }),
    list(label = "window_regression_tiles()", names = expected$plain,
      run = function() {
        window_regression_tiles(y, x, radius = 1, tile_rows = 4,
          filename = file.path(dir, "tiles.tif"))
      }),
    list(label = "window_regression_tiles(), inference and leverage",
      names = expected$full, run = function() {
        window_regression_tiles(y, x, radius = 1, tile_rows = 4,
          inference = TRUE, leverage = TRUE,
          filename = file.path(dir, "tiles-full.tif"))
      }),
    list(label = "select_radius() in memory", names = NULL,
      run = function() select_radius(y, x, radii = 0:1, n_threads = 1)),
    list(label = "select_radius() over blocks of tiles", names = NULL,
      run = function() {
        select_radius(y, x, radii = 0:1, method = "blocks", tile_rows = 4,
          n_threads = 1)
      })
  )
  for (case in cases) {
    reads <- fitted <- 0
    expect_warning(result <- case$run(), class = "quillmar_warning_no_fit")
    expect_identical(c(reads = reads, fitted = fitted),
      c(reads = 0, fitted = 0), info = case$label)
    if (is.null(case$names)) {
      expect_true(all(is.na(result$aicc %||% result$rmse)), info = case$label)
      expect_true(all(is.na(attr(result, "best"))), info = case$label)
    } else {
      expect_identical(names(result), case$names, info = case$label)
      expect_true(all(is.nan(values_of(result))), info = case$label)
    }
  }
  warning <- expect_warning(
    window_regression(y, x, radius = 1, n_threads = 1),
    class = "quillmar_warning_no_fit"
  )
  expect_match(conditionMessage(warning),
    "radius 1 holds at most 9 cells, and a fit with 11 predictors")
  # A radius of select_radius() too small is not fitted; the others are,
  # and read their layers.
  reads <- fitted <- 0
  curve <- select_radius(y, x, radii = 1:2, n_threads = 1)
  expect_gt(reads, 0)
  expect_true(is.na(curve$aicc[curve$radius == 1]))
  expect_true(is.finite(curve$aicc[curve$radius == 2]))
})
