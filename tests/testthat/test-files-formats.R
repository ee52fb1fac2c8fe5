# Every format a result can be written in holds the fit, its layer names
# and its record, written in memory and tile by tile on two workers.

skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

# Each overview cell of a layer against the 2 x 2 block of full cells it
# covers: NEAREST gives one of the block's values, AVERAGE the mean of its
# values that are not NaN, to the single precision GDAL 3.6 averages in
# (of the block's largest value, as the values may cancel).
expect_overview_of <- function(overview, full, method, info) {
  rows <- seq_len(nrow(overview))
  cols <- seq_len(ncol(overview))
  block <- array(c(
    full[2 * rows - 1, 2 * cols - 1], full[2 * rows, 2 * cols - 1],
    full[2 * rows - 1, 2 * cols], full[2 * rows, 2 * cols]
  ), c(length(rows), length(cols), 4))
  if (method == "NEAREST") {
    found <- apply(
      block == c(overview) | (is.na(block) & c(is.na(overview))), 1:2, any
    )
    expect_true(all(found), info = info)
    return(invisible())
  }
  mean <- apply(block, 1:2, function(x) {
    if (all(is.na(x))) NaN else mean(x, na.rm = TRUE)
  })
  scale <- apply(block, 1:2, function(x) max(1, abs(x), na.rm = TRUE))
  expect_identical(is.na(overview), is.na(mean), info = info)
  expect_lte(max(abs(overview - mean) / scale, 0, na.rm = TRUE), 1e-6,
    label = info
  )
}

# A COG of GDAL's layout whose first overview holds, layer by layer, what
# the layer's resampling gives; counts stay whole numbers.
check_cog <- function(path, expected, info) {
  description <- sf::gdal_utils("info", path, quiet = TRUE)
  expect_match(description, "LAYOUT=COG", fixed = TRUE, info = info)
  full <- raster_layers(terra::rast(path))
  overview <- terra::rast(path, opts = "OVERVIEW_LEVEL=0")
  names(overview) <- names(full)
  overview <- raster_layers(overview)
  expect_identical(dim(overview$n_valid), dim(full$n_valid) %/% 2L,
    info = info
  )
  counts <- overview$n_valid[!is.na(overview$n_valid)]
  expect_gt(length(counts), 0)
  expect_identical(counts, round(counts), info = info)
  for (name in names(full)) {
    nearest <- name == "n_valid" || grepl("_p_value_", name, fixed = TRUE)
    expect_overview_of(overview[[name]], full[[name]],
      if (nearest) "NEAREST" else "AVERAGE", paste(info, name)
    )
  }
}

# netCDF variables named after the layers, and no trace of the temporary
# name the file was written under.
check_netcdf <- function(path, expected, info) {
  nc <- ncdf4::nc_open(path)
  on.exit(ncdf4::nc_close(nc))
  gridded <- names(Filter(function(v) v$ndims == 2, nc$var))
  expect_identical(gridded, names(expected), info = info)
  long_names <- vapply(gridded, function(name) {
    ncdf4::ncatt_get(nc, name, "long_name")$value
  }, "")
  expect_identical(unname(long_names), gridded, info = info)
  history <- ncdf4::ncatt_get(nc, 0, "history")$value
  expect_no_match(history, "quillmar-", fixed = TRUE, info = info)
}

# The tiles of a kept virtual raster are exactly the files it reads.
check_vrt <- function(path, expected, info) {
  sources <- xml2::xml_text(
    xml2::xml_find_all(xml2::read_xml(path), "//SourceFilename")
  )
  tiles <- sub("\\.vrt$", "-tiles", path)
  expect_setequal(
    file.path(basename(tiles), list.files(tiles, all.files = TRUE,
      no.. = TRUE
    )),
    unique(sources)
  )
}

compression_of <- function(path) {
  description <- sf::gdal_utils("info", path, quiet = TRUE)
  found <- regmatches(description, regexpr("COMPRESSION=[A-Z]+", description))
  if (length(found) == 0) "NONE" else sub("COMPRESSION=", "", found)
}

test_that("each format holds the fit, its layer names and its record, in memory and in tiles", {
  drivers <- terra::gdal(drivers = TRUE)$name
  fixture <- tile_fixture(8, 520)
  responses <- raster_of(fixture$responses)
  predictors <- raster_of(fixture$predictors)
  settings <- list(
    radius = 2, min_variance = 0.01, inference = TRUE, p_adjust = "holm"
  )
  reference <- do.call(window_regression, c(
    list(fixture$responses, fixture$predictors, n_threads = 1), settings
  ))
  expected <- matrix_fit_layers(reference)
  ways <- list(
    "in memory" = function(path, options) {
      do.call(window_regression, c(
        list(responses, predictors, n_threads = 1, filename = path),
        options, settings
      ))
    },
    "2 workers" = function(path, options) {
      do.call(window_regression_tiles, c(
        list(responses, predictors, path, tile_rows = 3), options, settings
      ))
    }
  )
  # `tiled_only`: window_regression() takes `filetype` but no other option
  # of the writer. The tolerance of the tiled fit is the rounding of its
  # sums; 32-bit floats round to 2^-24 of a value.
  formats <- list(
    list(label = "GeoTIFF", file = "fit.tif", compression = "NONE"),
    list(
      label = "GeoTIFF, DEFLATE", file = "fit.tif", tiled_only = TRUE,
      options = list(gdal = c("COMPRESS=DEFLATE", "PREDICTOR=3")),
      compression = "DEFLATE"
    ),
    list(
      label = "GeoTIFF, 32-bit", file = "fit.tif", tiled_only = TRUE,
      options = list(datatype = "FLT4S"), tolerance = 2^-23
    ),
    list(
      label = "COG", file = "fit.tif", options = list(filetype = "COG"),
      compression = "NONE", check = check_cog
    ),
    list(
      label = "COG, DEFLATE", file = "fit.tif", tiled_only = TRUE,
      options = list(
        filetype = "COG", gdal = c("COMPRESS=DEFLATE", "PREDICTOR=YES")
      ),
      compression = "DEFLATE", check = check_cog
    ),
    list(
      label = "netCDF", file = "fit.nc", driver = "netCDF",
      check = check_netcdf
    ),
    list(
      label = "netCDF-4, DEFLATE", file = "fit.nc", driver = "netCDF",
      tiled_only = TRUE,
      options = list(gdal = c("FORMAT=NC4", "COMPRESS=DEFLATE")),
      check = check_netcdf
    ),
    list(label = "Erdas Imagine", file = "fit.img", driver = "HFA"),
    list(
      label = "virtual raster", file = "fit.vrt", check = check_vrt,
      companions = "fit-tiles"
    )
  )
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  for (format in formats) {
    if (!is.null(format$driver) && !format$driver %in% drivers) {
      next
    }
    if (identical(format$driver, "netCDF") &&
      !requireNamespace("ncdf4", quietly = TRUE)) {
      next
    }
    for (way in names(ways)) {
      if (isTRUE(format$tiled_only) && way == "in memory") {
        next
      }
      info <- paste(format$label, way)
      dir <- withr::local_tempdir()
      path <- file.path(dir, format$file)
      out <- ways[[way]](path, format$options)
      expect_s4_class(out, "quillmar_raster_fit")
      tolerance <- format$tolerance %||% if (way == "in memory") 0 else 1e-9
      # As the file holds them: names too, not those of the record.
      expect_layers_equal(terra::rast(path), expected, tolerance, info)
      expect_false(any(startsWith(basename(files_in(dir)), ".")),
        info = info
      )
      if (!is.null(format$compression)) {
        expect_identical(compression_of(path), format$compression,
          info = info
        )
      }
      if (!is.null(format$check)) {
        format$check(path, expected, info)
      }
      # Copied alone (a virtual raster with its tiles) to another folder.
      elsewhere <- withr::local_tempdir()
      file.copy(file.path(dir, c(format$file, format$companions)), elsewhere,
        recursive = TRUE
      )
      again <- as_window_fit(terra::rast(file.path(elsewhere, format$file)))
      expect_identical(again@settings, out@settings, info = info)
      expect_identical(again@settings$radius, 2L, info = info)
      expect_identical(again@settings$min_variance, 0.01, info = info)
      expect_identical(again@settings$p_adjust, "holm", info = info)
      expect_identical(again@settings$predictors, c("x1", "x2"), info = info)
      expect_identical(names(again), names(expected), info = info)
    }
  }
})

test_that("overview levels are those GDAL's COG driver makes for the same raster", {
  dir <- withr::local_tempdir()
  cases <- list(
    list(n_rows = 33, n_cols = 45, gdal = "BLOCKSIZE=16"),
    list(n_rows = 31, n_cols = 47, gdal = "BLOCKSIZE=16"),
    list(n_rows = 17, n_cols = 100, gdal = "BLOCKSIZE=16"),
    list(
      n_rows = 17, n_cols = 100, gdal = c("BLOCKSIZE=16", "OVERVIEW_COUNT=1")
    ),
    list(n_rows = 8, n_cols = 16, gdal = "BLOCKSIZE=16")
  )
  for (cs in cases) {
    info <- sprintf("%d x %d, %s", cs$n_rows, cs$n_cols,
      paste(cs$gdal, collapse = " ")
    )
    source <- file.path(dir, "source.tif")
    terra::writeRaster(
      terra::rast(matrix(0, cs$n_rows, cs$n_cols)), source, overwrite = TRUE
    )
    cog <- file.path(dir, "cog.tif")
    unlink(cog)
    # GDAL warns that blocks under 128 cells are unusual; small keeps it fast.
    suppressWarnings(sf::gdal_utils("translate", source, cog,
      options = c("-of", "COG", as.vector(rbind("-co", cs$gdal))),
      quiet = TRUE
    ))
    description <- strsplit(sf::gdal_utils("info", cog, quiet = TRUE), "\n")
    line <- grep("Overviews:", description[[1]], value = TRUE)[1]
    gdal_sizes <- if (is.na(line)) {
      character(0)
    } else {
      strsplit(sub("^ *Overviews: *", "", line), ", ")[[1]]
    }
    count <- sub("OVERVIEW_COUNT=", "", grep("OVERVIEW_COUNT", cs$gdal,
      value = TRUE
    ))
    ours <- quillmar:::overview_sizes(cs$n_cols, cs$n_rows, 16,
      if (length(count) > 0) as.integer(count)
    )
    expect_identical(
      vapply(ours, paste, "", collapse = "x"), gdal_sizes, info = info
    )
  }
})
