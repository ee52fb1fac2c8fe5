# Crafted records, huge radii, derived rasters, failed writes, unclassed conditions and time limits: each case's sound outcome.

# A small raster fit written to a GeoTIFF, with what its file records.
record_fixture <- function(dir, inference = FALSE) {
  withr::local_seed(11)
  n_rows <- 12
  n_cols <- 10
  x1 <- matrix(stats::rnorm(n_rows * n_cols), n_rows)
  x2 <- matrix(stats::rnorm(n_rows * n_cols), n_rows)
  y <- 3 * x1 - 2 * x2 + matrix(stats::rnorm(n_rows * n_cols), n_rows)
  responses <- grids_to_raster(list(y = y))
  predictors <- grids_to_raster(list(x1 = x1, x2 = x2))
  path <- file.path(dir, "fit.tif")
  fit <- window_regression(responses, predictors,
    radius = 2, n_threads = 1,
    filename = path, inference = inference
  )
  list(
    path = path, fit = fit, predictors = predictors,
    items = quillmar:::read_file_metadata(path)
  )
}

# A copy of the fit's layers under `path`, written by terra (no record), with
# `items` as the record of its side-car `.aux.xml`, as anyone could write it.
crafted_file <- function(fit, path, items, layer_names = names(fit)) {
  raster <- terra::deepcopy(quillmar:::plain_raster(fit))
  names(raster) <- layer_names
  terra::writeRaster(raster, path, overwrite = TRUE)
  unlink(paste0(path, ".aux.xml"))
  escape <- function(x) {
    x <- gsub("&", "&amp;", x, fixed = TRUE, useBytes = TRUE)
    x <- gsub("<", "&lt;", x, fixed = TRUE, useBytes = TRUE)
    gsub(">", "&gt;", x, fixed = TRUE, useBytes = TRUE)
  }
  # Bytes as they are: a record need not be valid text.
  connection <- file(paste0(path, ".aux.xml"), "wb")
  writeLines(c(
    "<PAMDataset>", "  <Metadata>",
    paste0('    <MDI key="', names(items), '">', escape(items), "</MDI>"),
    "  </Metadata>", "</PAMDataset>"
  ), connection, useBytes = TRUE)
  close(connection)
  path
}

test_that("a record is believed only where it agrees with the file's own layers", {
  dir <- withr::local_tempdir()
  fixture <- record_fixture(dir)
  items <- fixture$items
  many <- paste(sprintf("n%d", seq_len(1500)), collapse = ",")
  edit <- function(...) {
    changed <- items
    changed[names(list(...))] <- unlist(list(...))
    changed
  }
  dropped <- list(
    "predictors swapped" = edit(QUILLMAR_PREDICTORS = "x2,x1"),
    "1,500 responses and predictors" = edit(
      QUILLMAR_RESPONSES = many, QUILLMAR_PREDICTORS = many
    ),
    "a NUL byte in a name" = edit(QUILLMAR_PREDICTORS = "x1,x%002"),
    "an empty name" = edit(QUILLMAR_PREDICTORS = "x1,"),
    "radius -5" = edit(QUILLMAR_RADIUS = "-5"),
    "radius not a number" = edit(QUILLMAR_RADIUS = "two"),
    "radius past int" = edit(QUILLMAR_RADIUS = "99999999999"),
    "min_variance not a number" = edit(QUILLMAR_MIN_VARIANCE = "1e5x"),
    "min_variance an exponent alone" = edit(QUILLMAR_MIN_VARIANCE = "e5"),
    "bytes that are not UTF-8" = edit(
      QUILLMAR_LEVERAGE = rawToChar(as.raw(c(0xd0, 0xe7, 0xf9, 0x34)))
    ),
    "steep share 500%" = edit(QUILLMAR_STEEP_SHARE = "5"),
    "valid cells beyond the grid" = edit(QUILLMAR_VALID_CELLS = "1e9"),
    "inference neither TRUE nor FALSE" = edit(QUILLMAR_INFERENCE = "yes"),
    "inference the file does not have" = edit(QUILLMAR_INFERENCE = "TRUE"),
    "an unknown na.policy" = edit(QUILLMAR_NA_POLICY = "some"),
    "no predictors named" = items[names(items) != "QUILLMAR_PREDICTORS"]
  )
  for (case in names(dropped)) {
    path <- crafted_file(fixture$fit, file.path(dir, "crafted.tif"), dropped[[case]])
    # Bounded whatever the record holds: a generous limit, not a figure of
    # speed (a record read by its names once took minutes and a gigabyte).
    setTimeLimit(elapsed = 60, transient = TRUE)
    expect_warning(
      again <- as_window_fit(terra::rast(path)),
      class = "quillmar_warning_record", info = case
    )
    setTimeLimit()
    expect_identical(names(again), names(fixture$fit), info = case)
    expect_true(is.na(again@settings$radius), info = case)
    expect_identical(
      terra::values(coef(again)$y), terra::values(coef(fixture$fit)$y),
      info = case
    )
    expect_output(print(again), "window radius NA", info = case)
  }

  # The same record, and the record of a file without fit names of its own,
  # are believed as they are.
  believed <- list(
    "the record as written" = names(fixture$fit),
    "layers without fit names" = sprintf("band%d", seq_len(terra::nlyr(fixture$fit))),
    "numbers unknown, p_adjust absent" = names(fixture$fit)
  )
  unknown <- edit(QUILLMAR_STEEP_SHARE = "NA", QUILLMAR_VALID_CELLS = "NA")
  unknown <- unknown[names(unknown) != "QUILLMAR_P_ADJUST"]
  for (case in names(believed)) {
    record <- if (startsWith(case, "numbers unknown")) unknown else items
    path <- crafted_file(
      fixture$fit, file.path(dir, "plain.tif"), record, believed[[case]]
    )
    expect_no_warning(again <- as_window_fit(terra::rast(path)))
    expect_identical(names(again), names(fixture$fit), info = case)
    expect_identical(again@settings$radius, 2L, info = case)
    expect_identical(again@settings$predictors, c("x1", "x2"), info = case)
  }
})

test_that("a record's size decides nothing before it is counted against the file", {
  dir <- withr::local_tempdir()
  fixture <- record_fixture(dir)
  many <- paste(sprintf("n%d", seq_len(1500)), collapse = ",")
  items <- fixture$items
  items[c("QUILLMAR_RESPONSES", "QUILLMAR_PREDICTORS")] <- many
  path <- crafted_file(fixture$fit, file.path(dir, "crafted.tif"), items)
  # Names are never built from it: none of the 2,254,501 layer names a
  # record of 1,500 responses and 1,500 predictors implies is made.
  largest <- 0
  original <- quillmar:::result_layer_names
  local_package_function("result_layer_names", function(response_names,
                                                        predictor_names, ...) {
    largest <<- max(largest, length(response_names) * length(predictor_names))
    original(response_names, predictor_names, ...)
  })
  expect_warning(
    again <- as_window_fit(terra::rast(path)),
    "1,500 responses and 1,500 predictors, which make 2,254,501 layers",
    class = "quillmar_warning_record"
  )
  expect_identical(names(again), names(fixture$fit))
  expect_lte(largest, 2)
})

test_that("a window, crop, subset or arithmetic of a raster fit is no longer a fit", {
  dir <- withr::local_tempdir()
  fixture <- record_fixture(dir)
  fit <- as_window_fit(terra::rast(fixture$path))
  windowed <- as_window_fit(terra::rast(fixture$path))
  terra::window(windowed) <- terra::ext(
    terra::xmin(fit), terra::xmin(fit) + 150, terra::ymin(fit),
    terra::ymin(fit) + 180
  )
  derived <- list(
    "fit * 2" = fit * 2,
    "fit + 0" = fit + 0,
    "terra::window()" = windowed,
    "terra::crop()" = terra::crop(fit, terra::ext(windowed)),
    "a subset of layers" = fit[[1:3]]
  )
  for (case in names(derived)) {
    x <- derived[[case]]
    expect_false(quillmar:::raster_fit_intact(x), info = case)
    expect_false(inherits(summary(x), "summary.quillmar_fit"), info = case)
    expect_error(coef(x), class = "quillmar_error_argument", info = case)
    expect_false(
      any(grepl("quillmar_raster_fit> moving", utils::capture.output(print(x)))),
      info = case
    )
  }
  expect_true(quillmar:::raster_fit_intact(fit))
  expect_s3_class(summary(fit), "summary.quillmar_fit")
  # A window taken off again gives the whole fit back.
  terra::window(windowed) <- NULL
  expect_true(quillmar:::raster_fit_intact(windowed))
})

test_that("a radius past the int range equals radius 1e6 in every path", {
  withr::local_options(future.plan = "sequential")
  future::plan("sequential")
  grids <- named_grids(8, 10, predictors = "x", holes = 0.1, seed = 4)
  huge <- .Machine$integer.max
  quietly <- function(expr) {
    withCallingHandlers(expr, quillmar_warning_global_window = function(w) {
      invokeRestart("muffleWarning")
    })
  }
  without_radius <- function(fit) {
    attr(fit, "radius") <- NULL
    unclass(fit)
  }
  fit_at <- function(radius) {
    quietly(window_regression(grids$responses, grids$predictors,
      radius = radius, n_threads = 1, leverage = TRUE, inference = TRUE,
      p_adjust = "enp"
    ))
  }
  expect_no_warning(at_huge <- fit_at(huge))
  at_million <- fit_at(1e6)
  expect_identical(without_radius(at_huge), without_radius(at_million))
  expect_false(anyNA(at_huge$leverage[!is.nan(at_huge$leverage)]))
  expect_output(print(at_huge), "window radius 2147483647")

  raster_y <- grids_to_raster(grids$responses)
  raster_x <- grids_to_raster(grids$predictors)
  dir <- withr::local_tempdir()
  tiled <- lapply(c(huge = huge, million = 1e6), function(radius) {
    quietly(window_regression_tiles(raster_y, raster_x,
      file.path(dir, sprintf("r%s.tif", format(radius))),
      radius = radius, tile_rows = 3, leverage = TRUE, inference = TRUE,
      p_adjust = "enp"
    ))
  })
  expect_identical(
    terra::values(tiled$huge), terra::values(tiled$million)
  )

  scores <- as.data.frame(suppress_edge_warning(select_radius(
    grids$responses, grids$predictors,
    radii = c(1e6, huge), method = "aicc"
  )))
  expect_true(all(is.finite(scores$aicc)))
  expect_equal(scores$aicc[[1]], scores$aicc[[2]])

  multiscale <- lapply(c(huge, 1e6), function(radius) {
    quietly(window_regression_multiscale(grids$responses, grids$predictors,
      radii = c("(Intercept)" = radius, x = 1)
    ))
  })
  expect_identical(multiscale[[1]]$intercept, multiscale[[2]]$intercept)
  expect_identical(multiscale[[1]]$slope, multiscale[[2]]$slope)
})

test_that("tiled p-values equal whole-grid ones under na.policy = \"omit\" for every adjustment", {
  future::plan("sequential")
  withr::local_seed(21)
  grids <- named_grids(14, 9, predictors = "x", holes = 0.25, seed = 21)
  responses <- grids_to_raster(grids$responses)
  predictors <- grids_to_raster(grids$predictors)
  dir <- withr::local_tempdir()
  for (method in c(stats::p.adjust.methods, "enp")) {
    whole <- window_regression(responses, predictors,
      radius = 2, n_threads = 1, inference = TRUE, p_adjust = method,
      na.policy = "omit"
    )
    tiled <- window_regression_tiles(responses, predictors,
      file.path(dir, paste0(method, ".tif")),
      radius = 2, tile_rows = 4, inference = TRUE, p_adjust = method,
      na.policy = "omit"
    )
    expect_equal(
      terra::values(tiled[["y_p_value_x"]]),
      terra::values(whole[["y_p_value_x"]]),
      tolerance = 1e-9, info = method
    )
  }
  # The family adjusted is the p-values returned: Bonferroni multiplies by
  # their number, m.
  none <- window_regression(grids$responses, grids$predictors,
    radius = 2, n_threads = 1, inference = TRUE, na.policy = "omit"
  )
  bonferroni <- window_regression(grids$responses, grids$predictors,
    radius = 2, n_threads = 1, inference = TRUE, p_adjust = "bonferroni",
    na.policy = "omit"
  )
  p <- none$p_value$y$x
  tested <- !is.nan(p)
  expect_equal(
    bonferroni$p_value$y$x[tested], pmin(1, p[tested] * sum(tested))
  )
})

test_that("conditions carry a package class and name the caller's argument", {
  dir <- withr::local_tempdir()
  fixture <- record_fixture(dir)
  twice <- c(fixture$predictors, fixture$predictors[["x1"]])
  expect_error(
    window_predict(fixture$fit, twice),
    "`newdata`.*\"x1\"",
    class = "quillmar_error_argument"
  )
  plain <- terra::rast(matrix(1:4, 2))
  expect_error(as_window_fit(plain), "^`x` must", class = "quillmar_error_argument")

  warnings <- list(
    quillmar_warning_global_window = function() {
      window_regression(matrix(stats::rnorm(16), 4), matrix(stats::rnorm(16), 4),
        radius = 5
      )
    },
    quillmar_warning_no_fit = function() {
      window_regression(matrix(stats::rnorm(16), 4), matrix(stats::rnorm(16), 4),
        radius = 0
      )
    }
  )
  for (class in names(warnings)) {
    caught <- tryCatch(warnings[[class]](), quillmar_warning = function(w) w)
    expect_s3_class(caught, class)
    expect_s3_class(caught, "quillmar_warning")
  }
})

test_that("failed writes on a full disk leave no handle open on it", {
  skip_on_cran()
  # Every result below is larger than the volume: one layer of 400 x 300
  # doubles is 960 kB.
  small <- local_tmpfs("512k")
  grids <- named_grids(400, 300, predictors = c("a", "b"), holes = 0, seed = 5)
  responses <- grids_to_raster(grids$responses)
  predictors <- grids_to_raster(grids$predictors)
  fit <- window_regression(responses, predictors,
    radius = 2, n_threads = 1, leverage = TRUE
  )
  open_on_volume <- function() {
    links <- vapply(
      list.files("/proc/self/fd", full.names = TRUE),
      function(fd) tryCatch(Sys.readlink(fd), error = function(e) ""), ""
    )
    sum(startsWith(links, small), na.rm = TRUE)
  }
  connections <- nrow(showConnections(all = TRUE))
  writers <- list(
    "window_predict()" = function(path) {
      window_predict(fit, predictors, filename = path, overwrite = TRUE)
    },
    "window_predict() with intervals" = function(path) {
      window_predict(fit, predictors,
        filename = path, overwrite = TRUE, interval = "prediction"
      )
    },
    "window_regression()" = function(path) {
      window_regression(responses, predictors,
        radius = 2, n_threads = 1, filename = path, overwrite = TRUE
      )
    },
    "window_regression() to netCDF" = function(path) {
      window_regression(responses, predictors,
        radius = 2, n_threads = 1, filename = sub("tif$", "nc", path),
        overwrite = TRUE
      )
    },
    "window_regression_tiles()" = function(path) {
      window_regression_tiles(responses, predictors, path,
        radius = 2, tile_rows = 50, overwrite = TRUE, inference = TRUE,
        p_adjust = "BH"
      )
    }
  )
  if (!requireNamespace("ncdf4", quietly = TRUE)) {
    writers[["window_regression() to netCDF"]] <- NULL
  }
  for (case in names(writers)) {
    for (attempt in 1:3) {
      expect_error(
        writers[[case]](file.path(small, "result.tif")),
        class = "quillmar_error_write", info = case
      )
    }
    expect_identical(open_on_volume(), 0L, info = case)
    expect_identical(files_in(small), character(0), info = case)
    expect_identical(nrow(showConnections(all = TRUE)), connections, info = case)
  }
  # Nothing holds the volume: it unmounts without forcing.
  status <- system2("umount", small, stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
})

test_that("netCDF writes that fail on a full disk keep no file open", {
  skip_on_cran()
  skip_if_not_installed("ncdf4")
  # The tile file of these results fits on the volume and the netCDF file
  # beside it does not: the netCDF library fails to end define mode and
  # keeps the file open (five layers of 400 x 100 doubles are 1.6 MB).
  small <- local_tmpfs("2m")
  grids <- named_grids(400, 100, predictors = "a", holes = 0, seed = 7)
  responses <- grids_to_raster(grids$responses)
  predictors <- grids_to_raster(grids$predictors)
  open_on_volume <- function() {
    links <- vapply(
      list.files("/proc/self/fd", full.names = TRUE),
      function(fd) tryCatch(Sys.readlink(fd), error = function(e) ""), ""
    )
    sum(startsWith(links, small), na.rm = TRUE)
  }
  writers <- list(
    "window_regression()" = function(path) {
      window_regression(responses, predictors,
        radius = 2, n_threads = 1, filename = path, overwrite = TRUE
      )
    },
    "window_regression_multiscale()" = function(path) {
      window_regression_multiscale(responses, predictors,
        radii = c("(Intercept)" = 2, a = 3), n_threads = 1,
        filename = path, overwrite = TRUE
      )
    }
  )
  for (case in names(writers)) {
    for (attempt in 1:3) {
      expect_error(
        writers[[case]](file.path(small, "result.nc")),
        class = "quillmar_error_write", info = case
      )
      expect_identical(open_on_volume(), 0L, info = case)
      expect_identical(files_in(small), character(0), info = case)
    }
  }
  status <- system2("umount", small, stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
})

test_that("a time limit reached while a file is written is reported as the limit", {
  skip_if_not_installed("ncdf4")
  dir <- withr::local_tempdir()
  grids <- named_grids(12, 10, predictors = "a", holes = 0, seed = 8)
  responses <- grids_to_raster(grids$responses)
  predictors <- grids_to_raster(grids$predictors)
  # R's own error for the limit, raised where the result's pass into the
  # format is made (in this process for a GeoTIFF, in a forked one for
  # netCDF); the target's probe before it goes through.
  limit <- gettext("reached elapsed time limit", domain = "R")
  translate <- get("translate_to_target", asNamespace("quillmar"))
  local_package_function("translate_to_target", function(joined, target, ...) {
    if (grepl("probe-", target$temporary, fixed = TRUE)) {
      return(translate(joined, target, ...))
    }
    stop(limit)
  })
  for (file in c("fit.tif", "fit.nc")) {
    error <- tryCatch(
      window_regression(responses, predictors,
        n_threads = 1, filename = file.path(dir, file)
      ),
      error = identity
    )
    expect_identical(conditionMessage(error), limit, info = file)
    expect_false(inherits(error, "quillmar_error_write"), info = file)
    expect_identical(files_in(dir), character(0), info = file)
  }
})

test_that("a time limit reached in the native fit arrives as that error", {
  skip_on_cran()
  skip_if_not_installed("ps")
  grids <- named_grids(600, 400, predictors = c("a", "b"), holes = 0, seed = 6)
  rss <- function() ps::ps_memory_info(ps::ps_handle())[["rss"]]
  after <- numeric(6)
  outcomes <- vapply(1:6, function(i) {
    outcome <- tryCatch(
      {
        setTimeLimit(elapsed = 0.3, transient = TRUE)
        repeat native_call(grids$responses, grids$predictors, 3L)
      },
      error = function(e) conditionMessage(e),
      interrupt = function(e) "an interrupt"
    )
    setTimeLimit()
    gc()
    after[[i]] <<- rss()
    outcome
  }, "")
  expect_match(outcomes, "time limit")
  # The engine's grids of each stopped call are released: each call holds
  # about 40 MB of images at its peak, so five more calls that kept theirs
  # would add some 200 MB. The first call is the baseline, since what the
  # allocator keeps of its freed blocks for reuse (30-50 MB here) stays in
  # the process without growing.
  # Under AddressSanitizer freed memory waits in quarantine, and its leak
  # check stands in for this one.
  if (!grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) {
    expect_lt(after[[6]] - after[[1]], 20 * 1024^2)
  }
  # A time limit in an exported call is an error of the package's own class
  # with the same message, which handlers of R's errors see.
  caught <- tryCatch(
    {
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      repeat window_regression(grids$responses, grids$predictors,
        radius = 3, n_threads = 1
      )
    },
    error = function(e) e
  )
  setTimeLimit()
  expect_s3_class(caught, "error")
  expect_match(conditionMessage(caught), "time limit")
  expect_identical(native_call(grids$responses, grids$predictors)$n_valid[5, 5], 9)
})
