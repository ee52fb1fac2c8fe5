# A result file's record checked against the file's own layers before any of it is believed.
#
# The record is metadata anyone can write (a one-line `.aux.xml` beside a
# GeoTIFF is enough), while the layer names are the file's own. So the
# layers are the truth: a record is used only where it agrees with them, or
# names the layers of a file that has no fit names of its own (netCDF
# bands read through some drivers). Before anything is built from a record
# (its names, the layer names it implies), its size, types and ranges are
# checked; the number of layers it implies is counted from the number of
# names alone, so a record naming thousands of grids costs no more than
# reading it. A record that fails is dropped with a warning of class
# `quillmar_warning_record`, and the fit's settings are then unknown.

# What makes a raster the one a fit was made as: terra's object behind it,
# its grid and the files it is read from. terra's arithmetic (`fit * 2`)
# and most of its functions make a new object that keeps the class and the
# layer names; a window (`terra::window()`) changes the grid of the same
# object; a file replaced or rewritten under the same name changes the
# values behind the same object. Any of these and the record would describe
# cells that are no longer there.
raster_identity <- function(x) {
  list(
    object = raster_identity_handle(x),
    grid = c(dim(x)[1:2], as.vector(terra::ext(x))),
    files = raster_files_identity(x)
  )
}

# terra's object behind the SpatRaster `x`.
raster_identity_handle <- function(x) {
  # The slot has been renamed between versions of terra.
  handle <- intersect(c("pntr", "ptr"), methods::slotNames(x))[1]
  if (!is.na(handle)) methods::slot(x, handle)
}

# The files behind the fit `x` (a raster fit or multiscale fit) that are no
# longer those it was read from: rewritten, replaced or gone. A raster
# terra made from the fit (`fit * 2`, which keeps the class) is another
# object, read from other files or none: no fit, whatever its files.
changed_fit_files <- function(x) {
  recorded <- x@identity$files
  if (length(recorded) == 0 ||
    !identical(x@identity$object, raster_identity_handle(x))) {
    return(character(0))
  }
  now <- raster_files_identity(x)
  changed <- vapply(names(recorded), function(path) {
    !identical(now[[path]], recorded[[path]])
  }, logical(1))
  names(recorded)[changed]
}

# An error naming `arg` when a file behind the fit changed since it was
# read: the record may not describe what the file now holds ("radius 2"
# over the layers of a radius-5 fit).
check_fit_files <- function(x, call, arg = "object") {
  changed <- changed_fit_files(x)
  if (length(changed) > 0) {
    abort_argument(
      sprintf(
        "The file %s behind `%s` changed since the fit was read, so its record may not describe the layers the file now holds. Read the fit again with `as_window_fit(%s)`.",
        quote_names(changed), arg, arg
      ),
      call,
      class = "quillmar_error_fit_changed"
    )
  }
  invisible(x)
}

# The line print() shows, instead of the record, for a fit whose file
# changed (see check_fit_files()).
show_changed_fit_files <- function(x) {
  changed <- changed_fit_files(x)
  if (length(changed) > 0) {
    cat(strwrap(
      sprintf(
        "The file %s changed since this fit was read: its record is not shown. `as_window_fit()` reads the fit again.",
        quote_names(changed)
      ),
      prefix = "  ", initial = ""
    ), sep = "\n")
  }
  invisible(x)
}

# A fit whose one file changed since it was read, read from the file again;
# any other raster as it is.
reread_changed_fit <- function(x) {
  if (!methods::.hasSlot(x, "identity")) {
    return(x)
  }
  files <- names(x@identity$files)
  if (length(files) != 1 || length(changed_fit_files(x)) == 0 ||
    !file.exists(files)) {
    return(x)
  }
  terra::rast(files)
}

# The most cells a window of the raster fit `x` holds, (2 radius + 1)^2,
# from its record; Inf where the radius is unknown (a plain raster, a
# raster made from a fit, a record dropped).
fit_window_cells <- function(x) {
  if (!methods::is(x, "quillmar_raster_fit") ||
    !identical(x@identity, raster_identity(x))) {
    return(Inf)
  }
  radius <- x@settings$radius
  if (length(radius) != 1 || is.na(radius)) Inf else (2 * radius + 1)^2
}

# The record of the file `x` was read from, checked against `x`: a list of
# `record` (see fit_record(), or NULL) and `names`, the layer names to give
# `x` (its own unless it has none). Warns when a record is dropped.
checked_file_record <- function(x) {
  unchanged <- list(record = NULL, names = names(x))
  items <- raster_file_metadata(x)
  if (!identical(unname(items["QUILLMAR_FIT"]), "1")) {
    return(unchanged)
  }
  # A window of the file (terra::window()) shows some of its cells: the
  # record's counts over the whole file describe cells that are not there.
  if (any(terra::window(x))) {
    items <- items[!names(items) %in% whole_file_items]
  }
  problem <- record_item_problem(items, x)
  if (is.null(problem)) {
    record <- metadata_fit_record(items)
    recorded <- result_layer_names(
      record$responses, record$predictors, record$inference, record$leverage
    )
    problem <- record_names_problem(recorded, names(x))
  }
  if (!is.null(problem)) {
    warn_record_dropped(problem)
    return(unchanged)
  }
  list(record = record, names = recorded)
}

# The items of a record that count over every cell of the file.
whole_file_items <- c("QUILLMAR_VALID_CELLS", "QUILLMAR_STEEP_SHARE")

# The dataset metadata of the one file `x` was read from; empty when its
# layers come from several files or none.
raster_file_metadata <- function(x) {
  sources <- terra::sources(x)
  # Layers of a multi-variable file (netCDF) come as GDAL subdatasets,
  # `DRIVER:"path":variable`; the record belongs to the file.
  sources <- sub('^[A-Za-z0-9_]+:"(.*)":[^"]*$', "\\1", sources)
  sources <- unique(sources[nzchar(sources) & file.exists(sources)])
  if (length(sources) != 1) {
    return(stats::setNames(character(0), character(0)))
  }
  read_file_metadata(sources)
}

# What makes the items of a record unfit to believe for the raster `x`, in
# words, or NULL. Every item is checked as text before it is converted.
record_item_problem <- function(items, x) {
  item <- function(name) if (name %in% names(items)) items[[name]] else "NA"
  if (!all(c("QUILLMAR_RESPONSES", "QUILLMAR_PREDICTORS") %in% names(items))) {
    return("it does not name the responses and predictors")
  }
  for (name in c("QUILLMAR_INFERENCE", "QUILLMAR_LEVERAGE")) {
    if (!item(name) %in% c("TRUE", "FALSE", "NA")) {
      return(sprintf("%s is %s, not TRUE or FALSE", name, quote_value(item(name))))
    }
  }
  numbers <- list(
    QUILLMAR_RADIUS = c(0, .Machine$integer.max),
    QUILLMAR_MIN_RESIDUAL_DF = c(-.Machine$integer.max, .Machine$integer.max),
    QUILLMAR_MIN_VARIANCE = c(0, Inf),
    QUILLMAR_VALID_CELLS = c(0, terra::ncell(x)),
    QUILLMAR_STEEP_SHARE = c(0, 1)
  )
  whole <- c("QUILLMAR_RADIUS", "QUILLMAR_MIN_RESIDUAL_DF", "QUILLMAR_VALID_CELLS")
  for (name in names(numbers)) {
    problem <- record_number_problem(
      item(name), numbers[[name]], name %in% whole
    )
    if (!is.null(problem)) {
      return(sprintf("%s is %s, %s", name, quote_value(item(name)), problem))
    }
  }
  if (identical(item("QUILLMAR_INFERENCE"), "TRUE") &&
    !item("QUILLMAR_P_ADJUST") %in% c(stats::p.adjust.methods, "enp", "NA")) {
    return(sprintf(
      "QUILLMAR_P_ADJUST is %s, not a method of p-value adjustment",
      quote_value(item("QUILLMAR_P_ADJUST"))
    ))
  }
  if (!item("QUILLMAR_NA_POLICY") %in% c("all", "omit", "NA")) {
    return(sprintf(
      "QUILLMAR_NA_POLICY is %s, not \"all\" or \"omit\"",
      quote_value(item("QUILLMAR_NA_POLICY"))
    ))
  }
  record_count_problem(
    item("QUILLMAR_RESPONSES"), item("QUILLMAR_PREDICTORS"),
    identical(item("QUILLMAR_INFERENCE"), "TRUE"),
    identical(item("QUILLMAR_LEVERAGE"), "TRUE"), terra::nlyr(x)
  ) %||% record_text_problem(
    c(item("QUILLMAR_RESPONSES"), item("QUILLMAR_PREDICTORS"))
  )
}

# Whether `text` is "NA" or a plain decimal number within `range` (a whole
# one when `whole`); NULL when it is, else what is wrong.
record_number_problem <- function(text, range, whole) {
  if (identical(text, "NA")) {
    return(NULL)
  }
  pattern <- if (whole) {
    "^-?[0-9]{1,19}$"
  } else {
    "^-?([0-9]{1,40}(\\.[0-9]{0,40})?|\\.[0-9]{1,40})([eE][-+]?[0-9]{1,4})?$"
  }
  if (!grepl(pattern, text)) {
    return("not a number")
  }
  value <- as.double(text)
  if (!is.finite(value) || value < range[[1]] || value > range[[2]]) {
    return(sprintf("outside %s to %s", format(range[[1]]), format(range[[2]])))
  }
  NULL
}

# The layers a record of `responses` and `predictors` (comma-separated)
# implies, counted before a name is split out, against the file's
# `n_layers`; NULL when they agree.
record_count_problem <- function(responses, predictors, inference, leverage,
                                 n_layers) {
  count <- function(text) {
    nchar(text) - nchar(gsub(",", "", text, fixed = TRUE)) + 1
  }
  r <- count(responses)
  p <- count(predictors)
  # With leverages: the `leverage` layer and p (p + 3) / 2 window-design
  # layers (see design_layer_names()).
  implied <- r * (3 + p) + inference * (3 * r * p + p) +
    leverage * (1 + p * (p + 3) / 2) + 1
  if (implied != n_layers) {
    return(sprintf(
      "it names %s response%s and %s predictor%s, which make %s layers, and the file has %d",
      format(r, big.mark = ","), if (r == 1) "" else "s",
      format(p, big.mark = ","), if (p == 1) "" else "s",
      format(implied, big.mark = ","), n_layers
    ))
  }
  NULL
}

# Whether the percent-encoded names decode to text R can hold: no NUL byte
# (`%00`), valid UTF-8, none empty.
record_text_problem <- function(texts) {
  for (text in texts) {
    if (grepl("%00", text, fixed = TRUE)) {
      return("a name holds a NUL byte")
    }
    if (grepl("(^|,)(,|$)", text)) {
      return("a name is empty")
    }
    decoded <- tryCatch(
      decode_record_names(text),
      error = function(e) NULL, warning = function(w) NULL
    )
    if (is.null(decoded) || !all(validUTF8(decoded)) ||
      !all(nzchar(decoded))) {
      return("a name is empty or not valid text")
    }
  }
  NULL
}

# The record's layer names (`recorded`) against the file's own (`own`):
# NULL when they agree, or when the file has no fit names of its own.
record_names_problem <- function(recorded, own) {
  if (identical(recorded, own)) {
    return(NULL)
  }
  own_fit_names <- grepl("_intercept$|_slope_|^n_valid$", own)
  if (!any(own_fit_names)) {
    return(NULL)
  }
  differ <- which(recorded != own)[[1]]
  sprintf(
    "it names layer %d %s, and the file names it %s",
    differ, quote_value(recorded[[differ]]), quote_value(own[[differ]])
  )
}

warn_record_dropped <- function(problem) {
  rlang::warn(
    sprintf(
      "The fit record in the metadata of `x`'s file is dropped: %s. The layers keep their own names; the fit's settings are unknown (NA).",
      problem
    ),
    class = c("quillmar_warning_record", "quillmar_warning")
  )
}

# A record value in quotes, shortened, for a message.
quote_value <- function(text) {
  if (!validUTF8(text)) {
    text <- iconv(text, "latin1", "UTF-8")
  }
  if (nchar(text) > 40) {
    text <- paste0(substr(text, 1, 37), "...")
  }
  encodeString(text, quote = "\"")
}

# The record of checked metadata items (see record_item_problem()).
metadata_fit_record <- function(items) {
  if (!identical(items["QUILLMAR_FIT"], c(QUILLMAR_FIT = "1"))) {
    return(NULL)
  }
  item <- function(name) if (name %in% names(items)) items[[name]] else NA
  # "NA" is what the writer writes for an unknown number.
  number <- function(name) {
    text <- item(name)
    if (is.na(text) || identical(text, "NA")) NA_real_ else as.double(text)
  }
  inference <- identical(item("QUILLMAR_INFERENCE"), "TRUE")
  fit_record(
    list(
      radius = as.integer(number("QUILLMAR_RADIUS")),
      min_residual_df = as.integer(number("QUILLMAR_MIN_RESIDUAL_DF")),
      min_variance = number("QUILLMAR_MIN_VARIANCE")
    ),
    decode_record_names(item("QUILLMAR_RESPONSES")),
    decode_record_names(item("QUILLMAR_PREDICTORS")),
    inference = inference, p_adjust = item("QUILLMAR_P_ADJUST"),
    na_policy = item("QUILLMAR_NA_POLICY"),
    valid_cells = number("QUILLMAR_VALID_CELLS"),
    steep_share = number("QUILLMAR_STEEP_SHARE"),
    leverage = identical(item("QUILLMAR_LEVERAGE"), "TRUE")
  )
}

decode_record_names <- function(text) {
  vapply(strsplit(text, ",", fixed = TRUE)[[1]], utils::URLdecode, "",
    USE.NAMES = FALSE
  )
}
