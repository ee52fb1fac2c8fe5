# select_radius(), the exported radius curve: in memory through the fitting
# family, or tile by tile for rasters in files, each tile adding its own
# rows' sums to the table.

#' @rdname select_radius
#' @param tile_rows `NULL`, or the number of raster rows per tile (a positive
#'   whole number) to score the radii tile by tile. See "Rasters in files".
#' @section Rasters in files:
#' The radii are scored tile by tile, without reading the whole raster,
#' when `responses`, `predictors` or `data` are paths of raster files, when
#' `tile_rows` is given (then every layer must be read from a file: paths
#' or file-backed `terra::SpatRaster`s), or when every layer is file-backed
#' and the option `quillmar.tile_memory` is set below the size of the
#' layers' values (8 bytes per cell and layer). Otherwise the rasters are
#' read whole, as before. The tiles are those of
#' [window_regression_tiles()] (with `tile_rows = NULL`, planned from the
#' same memory budget, for a halo of the largest radius) and run through
#' the future framework as it does, on whatever [future::plan()] is set,
#' with as many futures in flight as the plan has workers (never more than
#' tiles, and at most the option `quillmar.tile_jobs` where it is set).
#' Each tile is read with a halo of the largest radius, and for every
#' radius returns the sums of its own rows (squared and absolute
#' leave-one-out residuals, residual sum of squares, scored and valid cells,
#' leverages, and the held-out prediction errors of every fold), which are
#' added up at the end; the table equals the in-memory one to within the
#' rounding of these sums and of each tile's centring (a relative `1e-9`,
#' as the tests hold it).
#'
#' The folds are the very ones the in-memory call draws for the same
#' `seed`: a first pass over the tiles counts the valid cells of every
#' column (and, with `"blocks"`, the blocks holding one), and the folds are
#' dealt from those counts. With `"cells"` this holds one integer per valid
#' cell (4 bytes a cell) in the main process and in every tile's future;
#' with `"blocks"`, one per block. The result's `folds` attribute is `NULL`
#' from files (the matrix of fold numbers would be the size of the raster);
#' `n_folds` and `block_size` are set. Input files are checked as by
#' [window_regression_tiles()]: one replaced or removed during the call is an
#' error of class `quillmar_error_input_file`, and a worker lost an error of
#' class `quillmar_error_worker`.
#' @export
select_radius <- function(responses, predictors, radii = NULL,
                          method = c("aicc", "loo", "blocks", "cells"), ...,
                          folds = 5, block_size = NULL, data = NULL,
                          seed = NULL, tile_rows = NULL) {
  call <- rlang::current_env()
  if (missing(responses)) {
    abort_argument("`responses` is missing, with no default.", call)
  }
  if (!is.null(tile_rows)) {
    tile_rows <- check_whole_number(
      tile_rows, "tile_rows", call, positive = TRUE
    )
  }
  given <- list(responses, if (!missing(predictors)) predictors, data)
  if (!radius_from_files(given, tile_rows)) {
    return(select_radius_in_memory(
      responses, predictors, radii, method, ...,
      folds = folds, block_size = block_size, data = data, seed = seed,
      call = call
    ))
  }
  checked <- check_radius_arguments(
    method, radii, folds, block_size, seed, list(...), call
  )
  method <- checked$method
  radii <- checked$radii
  folds <- checked$folds
  block_size <- checked$block_size
  settings <- checked$settings
  seed <- checked$seed
  check_tiles_packages(call)
  inputs <- tiles_inputs(
    responses, if (!missing(predictors)) predictors, data,
    missing(predictors), call
  )
  tiles_with_gdal_cache(tiles_with_workers(radius_tiles(
    inputs$responses, inputs$predictors, radii, method, settings, folds,
    block_size, seed, tile_rows, sys.call()[1], call
  ), call))
}

# Whether select_radius() goes tile by tile (see "Rasters in files").
radius_from_files <- function(given, tile_rows) {
  given <- Filter(Negate(is.null), given)
  if (any(vapply(given, is.character, logical(1)))) {
    return(TRUE)
  }
  rasters <- Filter(function(x) inherits(x, "SpatRaster"), given)
  if (length(rasters) == 0) {
    return(FALSE)
  }
  file_backed <- all(vapply(rasters, function(raster) {
    all(nzchar(terra::sources(raster)))
  }, logical(1)))
  if (!is.null(tile_rows) || !file_backed) {
    return(!is.null(tile_rows))
  }
  budget <- getOption("quillmar.tile_memory")
  bytes <- sum(vapply(rasters, function(raster) {
    8 * terra::ncell(raster) * terra::nlyr(raster)
  }, numeric(1)))
  !is.null(budget) && bytes > budget
}

radius_tiles <- function(responses, predictors, radii, method, settings,
                         folds, block_size, seed, tile_rows, user_call,
                         call) {
  n_rows <- terra::nrow(responses)
  n_cols <- terra::ncol(responses)
  if (is.null(radii)) {
    radii <- default_radii(c(n_rows, n_cols))
  }
  halo <- max(radii)
  n_workers <- tiles_worker_count(call)
  if (is.null(tile_rows)) {
    budget <- tiles_memory_budget()
    tiles_check_sessions(budget, tiles_local_worker_count(), call)
    tile_rows <- tiles_default_rows(
      n_cols, terra::nlyr(responses), terra::nlyr(predictors), halo, budget,
      n_workers
    )
    tiles <- tiles_plan_even(
      n_rows, n_cols, tiles_default_count(n_rows, tile_rows, n_workers), halo
    )
  } else {
    tiles <- tiles_plan(n_rows, n_cols, tile_rows, halo)
  }
  if (method == "blocks" && is.null(block_size)) {
    block_size <- default_block_size(c(n_rows, n_cols), folds)
  }
  layers <- list(
    responses = tiles_layer_spec(responses),
    predictors = tiles_layer_spec(predictors)
  )
  if (!all(vapply(c(layers$responses, layers$predictors), function(layer) {
    !is.null(layer$file)
  }, logical(1)))) {
    abort_argument(
      "`tile_rows` needs every layer of `responses`, `predictors` and `data` read from a file; give file paths or file-backed rasters, or leave `tile_rows` NULL.",
      call
    )
  }
  census <- valid_census(layers, tiles, n_cols, block_size)
  if (census$n_valid == 0) {
    abort_no_finite_cells(call, "cross-validate")
  }
  job <- list(
    radii = radii, method = method, settings = settings, folds = folds,
    call = user_call, inputs = tiles_input_files(responses, predictors, call),
    after_tile = getOption("quillmar.tiles_after_tile")
  )
  if (method == "cells") {
    check_fold_count(folds, census$n_valid, "valid cells", call)
    job$fold_of_rank <- draw_folds(census$n_valid, folds, seed)
  } else if (method == "blocks") {
    check_fold_count(
      folds, length(census$blocks), "blocks with a valid cell", call
    )
    job$fold_of_block <- draw_folds(length(census$blocks), folds, seed)
    job$blocks <- census$blocks
    job$block_size <- block_size
  }
  sums <- radius_run(tiles, layers, job, census, n_workers)
  table <- radius_table(sums, names(responses), radii, census$n_valid, method)
  result <- new_radius_cv(
    table, method, NULL, if (method %in% c("blocks", "cells")) folds,
    if (method == "blocks") block_size
  )
  check_input_files(job$inputs, call)
  warn_best_at_edge(result, c(n_rows, n_cols))
  result
}

# The in-memory call's checks of `folds`, on the counts of the first pass.
check_fold_count <- function(folds, n, what, call) {
  if (folds < 2 || folds > n) {
    abort_argument(
      sprintf(
        "`folds` must be at least 2 and at most the number of %s (%d), not %d.%s",
        what, n, folds,
        if (what == "valid cells") "" else
          " A smaller `block_size` gives more blocks."
      ),
      call
    )
  }
}

# The first pass: the valid cells of every column in each run of rows
# between consecutive tile starts and halo starts (so that the column-major
# rank of a valid cell, by which the in-memory call deals folds to cells,
# can be had at the first row any tile reads), and the blocks holding a
# valid cell.
valid_census <- function(layers, tiles, n_cols, block_size) {
  n_rows <- tiles[[length(tiles)]]$row + tiles[[length(tiles)]]$n_rows - 1
  starts <- sort(unique(c(
    vapply(tiles, `[[`, numeric(1), "row"),
    vapply(tiles, `[[`, numeric(1), "first")
  )))
  ends <- c(starts[-1] - 1, n_rows)
  counts <- matrix(0L, length(starts), n_cols)
  blocks <- integer(0)
  for (i in seq_along(starts)) {
    run <- list(first = starts[[i]], last = ends[[i]])
    valid <- run_valid_mask(layers, run)
    counts[i, ] <- as.integer(colSums(valid))
    if (!is.null(block_size)) {
      blocks <- union(blocks, unique(block_ids(valid, run$first, block_size,
        n_cols)[valid]))
    }
  }
  column_totals <- colSums(counts)
  list(
    n_valid = sum(column_totals),
    starts = starts,
    # Valid cells before each run's first row, per column, plus those of
    # the columns before: the rank of the cell before the run's first in
    # each column.
    before = sweep(
      matrix(
        apply(rbind(0L, counts), 2, cumsum), length(starts) + 1, n_cols
      )[seq_along(starts), , drop = FALSE],
      2, cumsum(c(0, column_totals))[seq_len(n_cols)], `+`
    ),
    blocks = sort(blocks)
  )
}

run_valid_mask <- function(layers, rows) {
  tile <- list(first = rows$first, last = rows$last)
  grids <- lapply(c(layers$responses, layers$predictors), tile_layer_grid, tile)
  valid_cell_mask(grids)
}

# Block numbers as the in-memory call counts them, row-major from the
# north-west corner, of the cells of `valid`, whose first row is the
# raster's row `first`.
block_ids <- function(valid, first, block_size, n_cols) {
  block_row <- (row(valid) + first - 2) %/% block_size
  block_col <- (col(valid) - 1) %/% block_size
  block_row * ((n_cols - 1) %/% block_size + 1) + block_col + 1
}

# Runs a future per tile, as many in flight as the plan has workers, and
# adds up their sums.
radius_run <- function(tiles, layers, job, census, n_workers) {
  total <- NULL
  in_flight <- list()
  left <- seq_along(tiles)
  start <- function() {
    while (length(in_flight) < n_workers && length(left) > 0) {
      tile <- tiles[[left[[1]]]]
      work <- list(
        tile = tile, layers = layers, job = job,
        before = census$before[match(tile$first, census$starts), ]
      )
      in_flight[[length(in_flight) + 1L]] <<- future::future(
        asNamespace("quillmar")$radius_tile_sums(work),
        globals = list(work = work), packages = character(0), seed = NULL,
        label = sprintf("quillmar-radii-rows-%d-%d", as.integer(tile$row),
          as.integer(tile$row + tile$n_rows - 1))
      )
      left <<- left[-1]
    }
  }
  start()
  while (length(in_flight) > 0) {
    sums <- future::value(in_flight[[1]])
    in_flight[[1]] <- NULL
    start()
    total <- if (is.null(total)) sums else Map(`+`, total, sums)
  }
  total
}

# The sums of one tile's own rows (see radius_tile_sums()) as the table of
# select_radius().
radius_table <- function(sums, response_names, radii, n_valid, method) {
  do.call(rbind, lapply(seq_along(radii), function(i) {
    rows <- do.call(rbind, lapply(seq_along(response_names), function(k) {
      m <- sums$scored[[i]]
      enp <- sums$leverage[[i]]
      data.frame(
        response = response_names[[k]],
        rmse = sqrt(sums$deleted_sq[i, k] / m),
        mae = sums$deleted_abs[i, k] / m,
        scored = m / n_valid,
        enp = enp,
        aicc = aicc_score(sums$rss[i, k], m, enp),
        stringsAsFactors = FALSE
      )
    }))
    rows <- cbind(data.frame(radius = radii[[i]]), rows)
    if (method %in% c("blocks", "cells")) {
      rows <- cbind(rows, data.frame(
        cv_rmse = sqrt(sums$cv_sq[i, ] / sums$cv_n[i, ]),
        cv_mae = sums$cv_abs[i, ] / sums$cv_n[i, ],
        cv_scored = sums$cv_n[i, ] / n_valid
      ))
    }
    rows
  }))
}

# A tile's sums for every radius (rows) and response (columns), over its
# own rows: the fits read the tile's halo, cropped to each radius. Runs on a
# worker; everything it needs arrives in `work`.
radius_tile_sums <- function(work) {
  tile <- work$tile
  job <- work$job
  check_input_files(job$inputs, job$call)
  read <- function(layer) tile_layer_grid(layer, tile)
  responses <- lapply(work$layers$responses, read)
  predictors <- lapply(work$layers$predictors, read)
  valid <- valid_cell_mask(c(responses, predictors))
  fold_of <- tile_folds(valid, tile, job, work$before)
  n_radii <- length(job$radii)
  n_responses <- length(responses)
  per_response <- function() matrix(0, n_radii, n_responses)
  sums <- list(
    scored = numeric(n_radii), leverage = numeric(n_radii),
    rss = per_response(), deleted_sq = per_response(),
    deleted_abs = per_response(), cv_sq = per_response(),
    cv_abs = per_response(), cv_n = per_response()
  )
  own_last <- tile$row + tile$n_rows - 1
  for (i in seq_len(n_radii)) {
    radius <- job$radii[[i]]
    rows <- seq(max(tile$first, tile$row - radius),
      min(tile$last, own_last + radius)) - tile$first + 1
    crop <- function(grid) grid[rows, , drop = FALSE]
    y <- lapply(responses, crop)
    x <- lapply(predictors, crop)
    own <- matrix(
      rows + tile$first - 1 >= tile$row & rows + tile$first - 1 <= own_last,
      length(rows), ncol(valid)
    )
    settings <- job$settings
    settings$radius <- radius
    fit <- fit_grids(y, x, settings, job$call, if_empty = "nan")
    # A tile with nothing of its own fitted (a hole, windows too empty)
    # keeps its sums at 0, as its cells add nothing to the in-memory means.
    if (any(!is.nan(fit$intercept[[1]]) & own)) {
      sums <- add_loo_sums(sums, i, fit, own, y, x, settings, job$call)
    }
    if (!is.null(fold_of)) {
      cv <- tile_cv_sums(y, x, crop(fold_of), own, job, settings)
      sums$cv_sq[i, ] <- cv$sq
      sums$cv_abs[i, ] <- cv$abs
      sums$cv_n[i, ] <- cv$n
    }
  }
  if (!is.null(job$after_tile)) {
    job$after_tile(tile)
  }
  sums
}

# The leave-one-out sums of radius `i` over the cells `own`, added to `sums`.
add_loo_sums <- function(sums, i, fit, own, responses, predictors, settings,
                         call) {
  design <- window_design(fit, responses, predictors, settings, call)
  design$fitted <- design$fitted & own
  loo <- scored_residuals(fit, design, responses, predictors)
  sums$scored[[i]] <- sum(loo$scored)
  sums$leverage[[i]] <- sum(loo$leverage)
  for (k in seq_along(responses)) {
    residual <- loo$residuals[[k]]
    deleted <- residual / (1 - loo$leverage)
    sums$rss[i, k] <- sum(residual^2)
    sums$deleted_sq[i, k] <- sum(deleted^2)
    sums$deleted_abs[i, k] <- sum(abs(deleted))
  }
  sums
}

# The fold number of every valid cell of the tile's rows (NA elsewhere),
# as the in-memory call deals them; NULL without cross-validation.
tile_folds <- function(valid, tile, job, before) {
  fold_of <- matrix(NA_integer_, nrow(valid), ncol(valid))
  if (job$method == "cells") {
    rank <- apply(valid, 2, cumsum)
    dim(rank) <- dim(valid)
    rank <- sweep(rank, 2, before, `+`)
    fold_of[valid] <- job$fold_of_rank[rank[valid]]
  } else if (job$method == "blocks") {
    block <- block_ids(valid, tile$first, job$block_size, ncol(valid))
    fold_of[valid] <- job$fold_of_block[match(block[valid], job$blocks)]
  } else {
    return(NULL)
  }
  fold_of
}

# Per response, the sums of squared and absolute prediction errors of the
# held-out cells of the tile's own rows, and their number, each predicted
# from the fit that held out its fold; as cv_errors() does in memory.
tile_cv_sums <- function(responses, predictors, fold_of, own, job, settings) {
  n_responses <- length(responses)
  out <- list(
    sq = numeric(n_responses), abs = numeric(n_responses),
    n = numeric(n_responses)
  )
  for (k in seq_len(job$folds)) {
    held_out <- !is.na(fold_of) & fold_of == k
    scored_here <- held_out & own
    if (!any(scored_here)) {
      next
    }
    training <- lapply(responses, function(grid) {
      grid[held_out] <- NA
      grid
    })
    fit <- fit_grids(training, predictors, settings, job$call, if_empty = "nan")
    for (r in seq_len(n_responses)) {
      name <- names(responses)[[r]]
      prediction <- linear_predictor(
        fit$intercept[[name]][scored_here],
        lapply(fit$slope[[name]], function(slope) slope[scored_here]),
        lapply(predictors, function(grid) grid[scored_here])
      )
      error <- prediction - responses[[name]][scored_here]
      error <- error[!is.nan(error)]
      out$sq[[r]] <- out$sq[[r]] + sum(error^2)
      out$abs[[r]] <- out$abs[[r]] + sum(abs(error))
      out$n[[r]] <- out$n[[r]] + length(error)
    }
  }
  out
}
