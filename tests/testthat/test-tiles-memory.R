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
  # (1 response, 20 predictors on 1000 x 1000 cells: about 4.4 GB).
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "library(quillmar)",
    "cat('available', quillmar:::memory_available(), '\\n')",
    "set.seed(1)",
    "x <- replicate(20, matrix(rnorm(1000^2), 1000), simplify = FALSE)",
    "names(x) <- paste0('x', 1:20)",
    "options(quillmar.available_memory = NULL)",
    "e <- tryCatch(window_regression(list(y = x[[1]] + 1), x, n_threads = 1),",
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
  # 4999 predictors of 6 x 5 cells at radius 1: the native pair images
  # alone would be 12.5 million grids (6 GB), over the 1 GiB given; no
  # 3 x 3 window holds the 5001 cells a fit needs.
  withr::local_seed(2)
  withr::local_options(quillmar.available_memory = 1024^3)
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
