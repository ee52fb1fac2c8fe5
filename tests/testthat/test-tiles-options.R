skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

`%||%` <- function(x, y) if (is.null(x)) y else x

# The inputs of a case in the form `form` names: SpatRasters in memory or in
# double-precision GeoTIFF files, or the paths of those files.
case_inputs <- function(fixture, form, dir) {
  responses <- raster_of(fixture$responses)
  predictors <- raster_of(fixture$predictors)
  if (form == "memory") {
    return(list(responses = responses, predictors = predictors))
  }
  files <- file.path(dir, c("responses.tif", "predictors.tif"))
  responses <- terra::writeRaster(responses, files[[1]], datatype = "FLT8S")
  predictors <- terra::writeRaster(predictors, files[[2]], datatype = "FLT8S")
  if (form == "path") {
    return(list(responses = files[[1]], predictors = files[[2]]))
  }
  list(responses = responses, predictors = predictors)
}

# Option sets of window_regression() on grids with holes, in tiles that do
# and do not divide the raster's rows, with the inputs in every form.
option_cases <- list(
  list(label = "inference, a hole, tiles of 4 dividing 24 rows",
    fixture = tile_fixture(24, 7, holes = list(9:12)), radius = 1,
    tile_rows = 4, form = "memory", inference = TRUE),
  list(label = "inference with one predictor, tiles of 5 in 23 rows",
    fixture = tile_fixture(23, 6, n_predictors = 1), radius = 2,
    tile_rows = 5, form = "path", inference = TRUE),
  list(label = "BH over the whole raster, tiles of 5 in 23 rows",
    fixture = tile_fixture(23, 8, holes = list(3:4)), radius = 2,
    tile_rows = 5, form = "raster_file", inference = TRUE, p_adjust = "BH"),
  list(label = "holm, two responses, three predictors, thresholds",
    fixture = tile_fixture(19, 8, n_responses = 2, n_predictors = 3,
      holes = list(15:19)),
    radius = 2, tile_rows = 3, form = "path", inference = TRUE,
    p_adjust = "holm", min_residual_df = 3, min_variance = 0.5),
  list(label = "hommel, tiles without any valid cell",
    fixture = tile_fixture(16, 5, holes = list(5:11)), radius = 1,
    tile_rows = 2, form = "memory", inference = TRUE, p_adjust = "hommel"),
  list(label = "formula with data as a raster, predictors reordered",
    fixture = tile_fixture(17, 6, holes = list(2)), radius = 1,
    tile_rows = 3, form = "memory", formula = y1 ~ x2 + x1),
  list(label = "formula with data as file paths, inference and BY",
    fixture = tile_fixture(14, 6, n_responses = 2), radius = 1,
    tile_rows = 4, form = "path", formula = cbind(y2, y1) ~ .,
    inference = TRUE, p_adjust = "BY"),
  list(label = "a variance threshold that skips windows, tiles of 7 in 20",
    fixture = tile_fixture(20, 6), radius = 2, tile_rows = 7,
    form = "raster_file", min_variance = 1.5),
  list(label = "leverage, a hole, tiles of 4 dividing 24 rows",
    fixture = tile_fixture(24, 7, holes = list(9:12)), radius = 1,
    tile_rows = 4, form = "memory", leverage = TRUE),
  list(label = "na.policy omit with inference, tiles of 5 in 23 rows",
    fixture = tile_fixture(23, 6, holes = list(3:4), na_share = 0.15),
    radius = 2, tile_rows = 5, form = "path", inference = TRUE,
    na_policy = "omit"),
  list(label = "enp over the whole raster, tiles of 5 in 23 rows",
    fixture = tile_fixture(23, 8, holes = list(3:4)), radius = 2,
    tile_rows = 5, form = "raster_file", inference = TRUE, p_adjust = "enp"),
  list(label = "enp with leverage and omit, two responses, three predictors",
    fixture = tile_fixture(19, 8, n_responses = 2, n_predictors = 3,
      holes = list(15:19)),
    radius = 2, tile_rows = 3, form = "path", inference = TRUE,
    p_adjust = "enp", leverage = TRUE, na_policy = "omit",
    min_residual_df = 2),
  list(label = "enp and leverage, tiles without any valid cell",
    fixture = tile_fixture(16, 5, holes = list(5:11)), radius = 1,
    tile_rows = 2, form = "memory", inference = TRUE, p_adjust = "enp",
    leverage = TRUE),
  list(label = "formula with data as file paths, leverage and omit",
    fixture = tile_fixture(14, 6, n_responses = 2, na_share = 0.2),
    radius = 1, tile_rows = 4, form = "path", formula = y2 ~ x2,
    leverage = TRUE, na_policy = "omit"),
  list(label = "a constant predictor: nothing fitted, and said so",
    fixture = local({
      fixture <- tile_fixture(10, 5)
      fixture$predictors$x2[] <- 7
      fixture
    }),
    radius = 1, tile_rows = 3, form = "path", leverage = TRUE,
    inference = TRUE, p_adjust = "enp")
)
for (method in setdiff(stats::p.adjust.methods, c("none", "BH", "holm",
                                                  "hommel", "BY"))) {
  option_cases[[length(option_cases) + 1]] <- list(
    label = paste(method, "over the whole raster"),
    fixture = tile_fixture(13, 5, holes = list(6)), radius = 1,
    tile_rows = 4, form = "memory", inference = TRUE, p_adjust = method
  )
}

# The value of `expr` with the class and message of each warning it gave,
# as the attribute `warnings`.
with_warnings <- function(expr) {
  said <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    said[[length(said) + 1]] <<- c(class(w)[[1]], conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  attr(value, "warnings") <- said
  value
}

# Runs a case both ways: tiled, with its inputs in their form, and in memory,
# each with the warnings it gave (see with_warnings()).
run_option_case <- function(cs, dir) {
  inputs <- case_inputs(cs$fixture, cs$form, dir)
  options <- list(
    radius = cs$radius, min_residual_df = cs$min_residual_df %||% 1,
    min_variance = cs$min_variance %||% 0,
    inference = cs$inference %||% FALSE, p_adjust = cs$p_adjust %||% "none",
    leverage = cs$leverage %||% FALSE, na.policy = cs$na_policy %||% "all"
  )
  output <- file.path(dir, "tiled.tif")
  memory_data <- c(
    raster_of(cs$fixture$responses), raster_of(cs$fixture$predictors)
  )
  if (is.null(cs$formula)) {
    tiled <- with_warnings(do.call(window_regression_tiles, c(
      list(inputs$responses, inputs$predictors, output,
        tile_rows = cs$tile_rows),
      options
    )))
    memory <- with_warnings(do.call(window_regression, c(
      list(raster_of(cs$fixture$responses), raster_of(cs$fixture$predictors)),
      options
    )))
  } else {
    data <- if (cs$form == "memory") {
      memory_data
    } else {
      c(inputs$responses, inputs$predictors)
    }
    tiled <- with_warnings(do.call(window_regression_tiles, c(
      list(cs$formula, data = data, filename = output,
        tile_rows = cs$tile_rows),
      options
    )))
    memory <- with_warnings(do.call(window_regression, c(
      list(cs$formula, data = memory_data), options
    )))
  }
  list(tiled = tiled, memory = memory)
}

test_that("tiles with the options of window_regression() give its values", {
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  for (cs in option_cases) {
    dir <- withr::local_tempdir()
    got <- run_option_case(cs, dir)
    expect_matches_memory(got$tiled, got$memory, info = cs$label)
    expect_identical(attr(got$tiled, "warnings"), attr(got$memory, "warnings"),
      info = paste(cs$label, "warnings")
    )
    # The record of the fit, in memory and in the file's metadata.
    expect_s4_class(got$tiled, "quillmar_raster_fit")
    expect_equal(got$tiled@settings, got$memory@settings, tolerance = 1e-12,
      info = cs$label
    )
    again <- as_window_fit(terra::rast(file.path(dir, "tiled.tif")))
    expect_equal(again@settings, got$memory@settings, tolerance = 1e-12,
      info = paste(cs$label, "read back")
    )
    expect_identical(
      sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
      sort(c("tiled.tif", if (cs$form != "memory") {
        c("predictors.tif", "responses.tif")
      })),
      info = paste(cs$label, "leaves no other file")
    )
  }
})

test_that("tiles with inference and BH on two local workers give the in-memory values", {
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  # Every layer in a file, which the workers open by name; and in memory,
  # so that each tile's rows travel with it.
  for (form in c("path", "memory")) {
    cs <- option_cases[[3]]
    cs$form <- form
    got <- run_option_case(cs, withr::local_tempdir())
    expect_matches_memory(got$tiled, got$memory, info = form)
  }
})

test_that("tiles with enp, leverage and omit on two local workers give the in-memory values", {
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  # In files, which the workers open by name; in memory, each tile's rows
  # travel with it.
  for (form in c("path", "memory")) {
    cs <- option_cases[[which(vapply(option_cases, function(cs) {
      startsWith(cs$label, "enp with leverage and omit")
    }, NA))]]
    cs$form <- form
    got <- run_option_case(cs, withr::local_tempdir())
    expect_matches_memory(got$tiled, got$memory, info = form)
    expect_equal(got$tiled@settings, got$memory@settings, tolerance = 1e-12,
      info = form
    )
  }
})

test_that("tiles record the share of steep slopes that the in-memory call does", {
  local_sequential_plan()
  # A predictor that steps once and hardly varies on either side: windows
  # off the step get slopes far steeper than the data. Such windows are
  # nearly collinear and amplify rounding, so values differ by more than
  # elsewhere, while which slopes are steep does not.
  fixture <- tile_fixture(15, 9)
  withr::local_seed(3)
  step <- 10 * (col(fixture$predictors$x2) > 4)
  fixture$predictors$x2 <- step + 1e-3 * matrix(rnorm(15 * 9), 15)
  y <- raster_of(fixture$responses)
  x <- raster_of(fixture$predictors)
  memory <- window_regression(y, x)
  expect_gte(memory@settings$steep_share, 0.01)
  # Files that round the slopes count them as the fit has them.
  for (datatype in c("FLT8S", "FLT4S", "INT4S")) {
    tiled <- window_regression_tiles(y, x,
      withr::local_tempfile(fileext = ".tif"), tile_rows = 4,
      datatype = datatype
    )
    expect_equal(tiled@settings, memory@settings, tolerance = 1e-12,
      info = datatype
    )
  }
  tiled <- window_regression_tiles(y, x,
    withr::local_tempfile(fileext = ".tif"), tile_rows = 4
  )
  expect_equal(terra::values(tiled), terra::values(memory), tolerance = 1e-5)
})

test_that("a tiled result read back from its file has a fit's methods", {
  local_sequential_plan()
  fixture <- tile_fixture(13, 6, holes = list(7))
  y <- raster_of(fixture$responses)
  x <- raster_of(fixture$predictors)
  output <- withr::local_tempfile(fileext = ".tif")
  window_regression_tiles(y, x, output, radius = 1, tile_rows = 4,
    inference = TRUE, p_adjust = "enp", leverage = TRUE
  )
  memory <- window_regression(y, x, radius = 1, inference = TRUE,
    p_adjust = "enp", leverage = TRUE
  )
  again <- as_window_fit(terra::rast(output))
  expect_s4_class(again, "quillmar_raster_fit")
  expect_equal(again@settings, memory@settings, tolerance = 1e-12)
  coefficients <- coef(again)
  expected <- coef(memory)
  expect_identical(names(coefficients), names(expected))
  for (name in names(expected)) {
    expect_equal(terra::values(coefficients[[name]]),
      terra::values(expected[[name]]), tolerance = 1e-9, info = name
    )
  }
  expect_identical(capture.output(print(summary(again))),
    capture.output(print(summary(memory)))
  )
})

test_that("tiles give the warnings of the in-memory call", {
  local_sequential_plan()
  rlang::local_options(rlib_warning_verbosity = "verbose")
  fixture <- tile_fixture(9, 6)
  constant <- fixture
  constant$predictors$x2[] <- 3
  lonlat <- function(grids) {
    raster <- raster_of(grids)
    terra::crs(raster) <- "EPSG:4326"
    terra::ext(raster) <- c(10, 16, 40, 49)
    raster
  }
  cases <- list(
    list(label = "radius 0 with predictors", fixture = fixture, radius = 0,
      class = "quillmar_warning_no_fit"),
    list(label = "a constant predictor", fixture = constant, radius = 1,
      class = "quillmar_warning_no_fit"),
    list(label = "nothing fitted under a variance threshold",
      fixture = fixture, radius = 1, min_variance = 1e6,
      class = "quillmar_warning_no_fit"),
    list(label = "a window that covers the whole grid", fixture = fixture,
      radius = 100, class = "quillmar_warning_global_window"),
    list(label = "longitude and latitude", fixture = fixture, radius = 1,
      raster = lonlat, class = "quillmar_warning_lonlat")
  )
  messages <- function(run) {
    said <- list()
    withCallingHandlers(run(), warning = function(w) {
      said[[length(said) + 1]] <<- list(class = class(w)[[1]],
        message = conditionMessage(w)
      )
      invokeRestart("muffleWarning")
    })
    said
  }
  for (cs in cases) {
    raster <- cs$raster %||% raster_of
    y <- raster(cs$fixture$responses)
    x <- raster(cs$fixture$predictors)
    min_variance <- cs$min_variance %||% 0
    tiled <- messages(function() {
      window_regression_tiles(y, x, withr::local_tempfile(fileext = ".tif"),
        radius = cs$radius, min_variance = min_variance, tile_rows = 2
      )
    })
    memory <- messages(function() {
      window_regression(y, x, radius = cs$radius, min_variance = min_variance)
    })
    expect_identical(tiled, memory, info = cs$label)
    expect_true(cs$class %in% vapply(tiled, `[[`, "", "class"),
      info = cs$label
    )
  }
})

test_that("the adjusted result is written whole or not at all", {
  fixture <- tile_fixture(10, 5)
  y <- raster_of(fixture$responses)
  x <- raster_of(fixture$predictors)
  dir <- withr::local_tempdir()
  output <- file.path(dir, "out.tif")
  old <- window_regression_tiles(y, x, output)
  old_values <- terra::values(old)
  adjust_layer <- quillmar:::write_adjusted_layer
  calls <- 0
  local_package_function("write_adjusted_layer", function(...) {
    calls <<- calls + 1
    if (calls == 2) stop("interrupted while adjusting")
    adjust_layer(...)
  })
  expect_error(
    window_regression_tiles(y, x, output, overwrite = TRUE, tile_rows = 3,
      inference = TRUE, p_adjust = "BH"
    ),
    "interrupted while adjusting"
  )
  expect_identical(terra::values(terra::rast(output)), old_values)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "out.tif")
})

test_that("an adjustment larger than the memory budget is refused before any work", {
  withr::local_options(quillmar.tile_memory = 1000)
  fixture <- tile_fixture(10, 5)
  dir <- withr::local_tempdir()
  expect_error(
    window_regression_tiles(
      raster_of(fixture$responses), raster_of(fixture$predictors),
      file.path(dir, "out.tif"), inference = TRUE, p_adjust = "holm"
    ),
    "`p_adjust` adjusts each p-value layer over all its 50 cells",
    fixed = TRUE, class = "quillmar_error_memory"
  )
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
    character(0)
  )
  # Without an adjustment the same budget is no obstacle, though the
  # session alone exceeds it and that is said.
  expect_warning(
    result <- window_regression_tiles(
      raster_of(fixture$responses), raster_of(fixture$predictors),
      file.path(dir, "out.tif"), inference = TRUE
    ),
    class = "quillmar_warning_memory_budget"
  )
  expect_true(file.exists(terra::sources(result)))
})

test_that("unknown arguments are refused by name; the writer's options are taken", {
  fixture <- tile_fixture(6, 5)
  y <- raster_of(fixture$responses)
  x <- raster_of(fixture$predictors)
  dir <- withr::local_tempdir()
  output <- file.path(dir, "out.tif")
  cases <- list(
    list(quote(window_regression_tiles(y, x, output, infrence = TRUE)),
      "`infrence` is not an argument of `window_regression_tiles()`; did you mean `inference`?"),
    list(quote(window_regression_tiles(y, x, output, leverag = 1, na = 2)),
      "`leverag` is not an argument of `window_regression_tiles()`; did you mean `leverage`?"),
    list(quote(window_regression_tiles(y, x, output, 1, 1, 0, 1, NULL, FALSE,
      NULL, FALSE, "none", "FLT4S")),
      "`...` of `window_regression_tiles()` takes no unnamed argument"),
    list(quote(window_regression_tiles(y, x, output, gdal = c("A=1", NA))),
      "`gdal` must be `NULL` or GDAL creation options"),
    list(quote(window_regression_tiles(y, x, output, inference = NA)),
      "`inference` must be `TRUE` or `FALSE`, not NA"),
    list(quote(window_regression_tiles(y, x, output, p_adjust = "bh")),
      "`p_adjust` must be one of"),
    list(quote(window_regression_tiles(y1 ~ x1, x, output, data = c(y, x))),
      "With a formula in `responses`, pass the grids as `data` and leave out `predictors`."),
    list(quote(window_regression_tiles(y1 ~ x1, filename = output)),
      "With a formula in `responses`, `data` must hold the grids it names."),
    list(quote(window_regression_tiles(y, x, output, data = c(y, x))),
      "`data` is only used with a formula in `responses`"),
    list(quote(window_regression_tiles(y1 ~ x3, data = c(y, x),
      filename = output)),
      "`data` has no grid named \"x3\""),
    list(quote(window_regression_tiles(y1 ~ x1, data = list(y = 1),
      filename = output)),
      "`data` must be a terra SpatRaster or the paths of raster files"),
    list(quote(window_regression_tiles(y, filename = output)),
      "`predictors` is missing, with no default.")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE,
      class = "quillmar_error_argument", info = deparse1(cs[[1]])
    )
  }
  # p_adjust without inference is refused, as by window_regression().
  expect_error(
    window_regression_tiles(y, x, output, p_adjust = "BH"),
    "refit with `inference = TRUE", fixed = TRUE,
    class = "quillmar_error_inference_needed"
  )
  expect_error(
    window_regression_tiles(y, x, output, na.policy = "drop"),
    "`na.policy` must be one of", fixed = TRUE,
    class = "quillmar_error_argument"
  )
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
    character(0)
  )
  written <- list(
    list(datatype = "FLT4S"),
    list(gdal = c("COMPRESS=DEFLATE", "PREDICTOR=3")),
    list(filetype = "ENVI", datatype = "FLT8S")
  )
  reference <- window_regression(y, x)
  for (options in written) {
    name <- if (is.null(options$filetype)) "out.tif" else "out.envi"
    result <- do.call(window_regression_tiles, c(
      list(y, x, file.path(dir, name), overwrite = TRUE), options
    ))
    info <- deparse1(options)
    tolerance <- if (identical(options$datatype, "FLT4S")) 1e-6 else 1e-9
    expect_equal(terra::values(result), terra::values(reference),
      tolerance = tolerance, info = info
    )
    if (!is.null(options$datatype)) {
      expect_identical(terra::datatype(terra::rast(file.path(dir, name)))[[1]],
        options$datatype, info = info
      )
    }
  }
})

test_that("tiles with inference are shorter by the share of the layers it adds", {
  cases <- expand.grid(rows = c(1, 40, 1000), radius = c(0, 3), m = 1:2,
    p = c(1, 3))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(names(cs), cs, sep = "=", collapse = " ")
    plain <- quillmar:::tiles_bytes_per_cell(cs$m, cs$p) +
      quillmar:::tiles_result_bytes_per_cell(cs$m, cs$p)
    extra <- 24 * (3 * cs$m * cs$p + cs$p)
    rows <- quillmar:::tiles_inference_rows(cs$rows, cs$radius, cs$m, cs$p)
    expect_true(is.integer(rows) && rows >= 1 && rows <= cs$rows, info = info)
    # The tile's bytes with inference stay within those of the plain tile.
    if (rows > 1) {
      expect_lte((rows + 2 * cs$radius) * (plain + extra),
        (cs$rows + 2 * cs$radius) * plain, label = info
      )
    }
  }
})

test_that("p_adjust without inference is refused on tiles as in memory", {
  fixture <- tile_fixture(12, 5)
  dir <- withr::local_tempdir()
  expect_error(
    window_regression_tiles(
      raster_of(fixture$responses), raster_of(fixture$predictors),
      file.path(dir, "out.tif"), tile_rows = 5, p_adjust = "BH"
    ),
    class = "quillmar_error_inference_needed"
  )
  expect_error(
    window_regression(
      raster_of(fixture$responses), raster_of(fixture$predictors),
      p_adjust = "BH"
    ),
    class = "quillmar_error_inference_needed"
  )
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
    character(0)
  )
})
