# Overviews of a COG result made layer by layer: counts and p-values by
# nearest neighbour, every other layer by averaging.
#
# GDAL's COG driver resamples every band of its overviews with one method,
# and no one method suits a fit: an average of window counts is no count,
# an average of p-values no p-value. Given `OVERVIEWS=FORCE_USE_EXISTING`
# it copies the overviews of its source instead, so the joined virtual
# raster gets overviews made here, each layer with its own method. GDAL
# reads all bands of an overview level through one dataset, so each level
# is one virtual raster with every layer as a band.

# Whether the result's overviews are made here: a COG whose creation
# options leave the overviews to the driver. A user who names `OVERVIEWS`,
# `OVERVIEW_RESAMPLING` or `RESAMPLING` chose how GDAL makes them.
layer_overviews_wanted <- function(target) {
  target$driver == "COG" && !any(
    creation_option_keys(target$options$gdal) %in%
      c("OVERVIEWS", "OVERVIEW_RESAMPLING", "RESAMPLING")
  )
}

# The overview resampling of each layer: a count or a p-value stays one of
# the layer's own values.
overview_resampling <- function(layer_names) {
  kept <- layer_names == "n_valid" |
    grepl("_p_value_", layer_names, fixed = TRUE)
  ifelse(kept, "NEAREST", "AVERAGE")
}

# The sizes (columns, rows) of the overview levels as GDAL's COG driver
# makes them: each level halves the one before (rounding down) until
# neither side is larger than the block size; `count` levels where given.
overview_sizes <- function(n_cols, n_rows, block_size, count = NULL) {
  sizes <- list()
  size <- as.integer(c(n_cols, n_rows))
  repeat {
    more <- if (is.null(count)) {
      max(size) > block_size
    } else {
      length(sizes) < count
    }
    if (!more || max(size) < 2) {
      return(sizes)
    }
    size <- pmax(size %/% 2L, 1L)
    sizes[[length(sizes) + 1]] <- size
  }
}

# Adds overviews to the virtual raster `joined` (see join_tile_files()),
# built in `folder` from the raster itself, each level from the one before,
# one layer at a time with its own resampling. Returns `target` with the
# creation option that makes the COG driver copy them; as it was where the
# raster is too small for any level.
add_layer_overviews <- function(joined, folder, target, layer_names) {
  gdal <- target$options$gdal
  block_size <- suppressWarnings(
    as.numeric(creation_option_value(gdal, "BLOCKSIZE") %||% "512")
  )
  count <- suppressWarnings(
    as.integer(creation_option_value(gdal, "OVERVIEW_COUNT") %||% NA)
  )
  source <- terra::rast(joined)
  sizes <- overview_sizes(
    terra::ncol(source), terra::nrow(source),
    if (is.na(block_size)) 512 else block_size,
    if (!is.na(count)) count
  )
  if (length(sizes) == 0) {
    return(target)
  }
  methods <- overview_resampling(layer_names)
  levels <- character(length(sizes))
  previous <- joined
  for (level in seq_along(sizes)) {
    bands <- file.path(
      folder, sprintf("overview-%d-band-%d.tif", level, seq_along(methods))
    )
    for (i in seq_along(methods)) {
      with_writer_conditions(sf::gdal_utils("translate", previous, bands[[i]],
        options = c(
          "-b", i, "-outsize", sizes[[level]], "-r", methods[[i]],
          "-co", "COMPRESS=NONE"
        ),
        quiet = TRUE
      ))
    }
    levels[[level]] <- file.path(folder, sprintf("overview-%d.vrt", level))
    with_writer_conditions(sf::gdal_utils("buildvrt", bands, levels[[level]],
      options = "-separate", quiet = TRUE
    ))
    previous <- levels[[level]]
  }
  document <- xml2::read_xml(joined)
  for (band in xml2::xml_find_all(document, "VRTRasterBand")) {
    number <- xml2::xml_attr(band, "band")
    for (level in levels) {
      overview <- xml2::xml_add_child(band, "Overview")
      xml2::xml_add_child(overview, "SourceFilename", basename(level),
        relativeToVRT = "1"
      )
      xml2::xml_add_child(overview, "SourceBand", number)
    }
  }
  with_writer_conditions(xml2::write_xml(document, joined))
  target$options$gdal <- c(gdal, "OVERVIEWS=FORCE_USE_EXISTING")
  target
}
