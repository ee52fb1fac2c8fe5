# A fit run over tiles, the one way both window_regression() (one tile, in
# this process) and window_regression_tiles() (many, on the future plan)
# fit: the tiles' fits, the whole-raster numbers combined from them, the
# warnings and the record.

# Runs the fit. `run` holds the `layers` (see tiles_layer_sources() and
# grid_layer_sources()), the `tiles`, `local` and `n_workers` (see
# run_tiles()), the names of the `responses` and `predictors`, the grid
# `shape`, the `inputs` (files checked before each tile) and the
# `user_call` (a call object) errors are raised at. With `run$folder`, each
# tile's rows go to a tile file there (with `write_options` and
# `layer_names`, see fit_tile_step()). With `run$unread`, the layers are
# unread_layer_sources(): no window can hold the fit. Returns the tiles' partial results
# combined (see combine_fit_partials()) with the fit's `record` (see
# fit_record()).
run_fit <- function(run, settings, options, call) {
  job <- list(
    settings = settings, options = options, call = run$user_call,
    inputs = run$inputs, whole_raster = length(run$tiles) == 1,
    if_empty = if (run$local && !isTRUE(run$unread)) "error" else "nan",
    folder = run$folder, write_options = run$write_options,
    layer_names = run$layer_names,
    after_tile = getOption("quillmar.tiles_after_tile")
  )
  whole <- run_tiles(
    run$tiles, "fit_tile_step", run$layers, job, combine_fit_partials, NULL,
    call, local = run$local, n_workers = run$n_workers
  )
  stats <- Reduce(combine_layer_stats, whole$stats, NULL)
  # The last look: an input that changed after the last tile was read
  # still makes the result a mix.
  check_input_files(run$inputs, call)
  # Unread layers (`run$unread`) have no valid cell by design; the warning
  # says why no window could fit.
  if (!whole$any_valid && !isTRUE(run$unread)) {
    abort_no_finite_cells(call)
  }
  if (!whole$any_fitted) {
    warn_nothing_fitted(
      run$shape, run$predictors, constant_layers(stats, run$predictors),
      whole$any_window, settings
    )
  }
  if (is.null(whole$steep) && whole$any_fitted) {
    whole$steep <- count_steep_slopes(run, whole, layer_spreads(stats), call)
  }
  whole$record <- fit_record(
    settings, run$responses, run$predictors,
    inference = options$inference, p_adjust = options$p_adjust,
    na_policy = options$na_policy, valid_cells = whole$valid_cells,
    steep_share = steep_slope_share(whole$steep),
    leverage = options$leverage
  )
  whole
}

# The steep slopes of a fit of several tiles, counted in a light pass over
# its tile files once the whole raster's `spreads` are known (see
# steep_counts()): a tile cannot count them as it is fitted, since the
# spreads take every tile's statistics. Where the tile files round the
# slopes to a data type of their own, their tiles kept them in slope files
# (see write_slope_file()), which are read instead. The pass runs in this
# process, a tile at a time, so that a scheduler gets one job per tile and
# nothing else: reading a few layers is less than a job's start.
count_steep_slopes <- function(run, whole, spreads, call) {
  pairs <- expand.grid(
    predictor = run$predictors, response = run$responses,
    stringsAsFactors = FALSE
  )
  rounded <- length(whole$slope_files) > 0
  job <- list(
    call = run$user_call,
    slope_layers = if (rounded) {
      seq_len(nrow(pairs))
    } else {
      match(paste0(pairs$response, "_slope_", pairs$predictor), run$layer_names)
    },
    x_spreads = spreads[pairs$predictor],
    y_spreads = spreads[pairs$response]
  )
  tiles <- Map(function(tile, file) {
    tile$file <- file
    tile
  }, run$tiles, if (rounded) whole$slope_files else whole$files)
  run_tiles(
    tiles, "steep_count_step", list(), job, combine_steep_counts, NULL, call,
    local = TRUE, progress = FALSE
  )
}
