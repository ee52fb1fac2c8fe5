# The one runner of every verb that goes tile by tile: each tile's step runs
# in this process or as a future, and its partial result is folded into the
# whole. The only file that knows about futures.

# Runs `step` on every tile of `tiles` (see tiles_plan()) and folds the
# results with `combine(whole, partial, index)`, starting from `init`.
#
# `step` names a function of this package that takes one `work` list: the
# `tile` (its rows and halo, see tiles_plan()), its `index`, the `layers`
# (see tiles_layer_sources(); in-memory layers cut to the tile's rows), the
# `job` (the same for every tile, holding the user's `call` as a call
# object) and a `progress` signal. The step raises its errors at
# `job$call`; a stopped worker is an error of class `quillmar_error_worker`.
#
# With `local = TRUE` every tile runs here, in order, without futures: the
# in-memory call of a verb is this, on one tile (its steps see
# `job$local` TRUE). Otherwise the tiles go out
# as futures on the current plan, at most `n_workers` in flight, and
# results are folded as they come, so `combine` must not depend on the
# order. Progress, unless `progress = FALSE`, is one step per tile.
#
# A light step (`batched = TRUE`, such as a pass that only reads) whose
# layers are all read from files goes out as one future per worker, each
# taking its share of the tiles one after another: a future costs a
# worker's start-up on a scheduler, where each is a job, more than such a
# step's work.
run_tiles <- function(tiles, step, layers, job, combine, init, call,
                      local = FALSE, n_workers = 1L, batched = FALSE,
                      progress = TRUE) {
  progress <- if (progress) tile_progress(length(tiles), local)
  if (local) {
    job$local <- TRUE
    whole <- init
    for (index in seq_along(tiles)) {
      work <- tile_work(tiles, index, layers, job, progress)
      whole <- combine(whole, tile_step(step)(work), index)
    }
    return(whole)
  }
  job$gdal_cache_mb <- tiles_worker_gdal_cache_mb(
    tiles_memory_budget(), n_workers
  )
  works <- lapply(seq_along(tiles), function(index) {
    list(indices = index, step = step)
  })
  by_file <- all(vapply(unlist(layers, recursive = FALSE), function(layer) {
    !is.null(layer$file)
  }, logical(1)))
  # In-memory layers travel with their tiles: a batch would hold them all.
  # Tiles are dealt in turn, so that shares of tiles that shrink along the
  # raster (see tiles_default_heights()) hold about as many rows.
  if (batched && by_file) {
    shares <- split(seq_along(tiles), (seq_along(tiles) - 1) %% n_workers)
    works <- lapply(shares, function(indices) {
      list(indices = indices, step = step)
    })
  }
  tiles_with_workers(
    run_tile_futures(works, tiles, layers, job, combine, init, n_workers,
      progress
    ),
    call
  )
}

# The futures of run_tiles(), one per element of `works` (the `indices` of
# the tiles it takes, in order, and the `step`): up to `n_workers` in
# flight, the first one resolved taken next. A plan that runs futures in
# this process (sequential) starts the next one only once the current
# result is folded, so that a result and a regression never add up there.
run_tile_futures <- function(works, tiles, layers, job, combine, init,
                             n_workers, progress) {
  in_process <- inherits(future::plan("next"), "uniprocess")
  whole <- init
  left <- seq_along(works)
  in_flight <- list()
  start_tiles <- function() {
    while (length(in_flight) < n_workers && length(left) > 0) {
      indices <- works[[left[[1]]]]$indices
      step <- works[[left[[1]]]]$step
      left <<- left[-1]
      batch <- lapply(indices, function(index) {
        tile_work(tiles, index, layers, job, progress)
      })
      in_flight[[length(in_flight) + 1L]] <<- list(
        indices = indices,
        future = if (length(batch) == 1) {
          tile_future(step, batch[[1]])
        } else {
          batch_future(step, batch)
        }
      )
    }
  }
  start_tiles()
  while (length(in_flight) > 0) {
    next_one <- if (in_process) 1L else next_finished(in_flight)
    flight <- in_flight[[next_one]]
    in_flight[[next_one]] <- NULL
    partial <- future::value(flight$future)
    if (!in_process) {
      start_tiles()
    }
    if (length(flight$indices) == 1) {
      whole <- combine(whole, partial, flight$indices)
    } else {
      for (k in seq_along(flight$indices)) {
        whole <- combine(whole, partial[[k]], flight$indices[[k]])
      }
    }
    rm(partial)
    if (in_process) {
      start_tiles()
    }
  }
  whole
}

# What the step of tile `index` gets (see run_tiles()): in-memory layers
# travel as the rows the tile reads, file layers as their file and band.
tile_work <- function(tiles, index, layers, job, progress) {
  tile <- tiles[[index]]
  list(
    tile = tile, index = index,
    layers = lapply(layers, function(group) {
      lapply(group, tile_layer_for, tile)
    }),
    job = job, progress = progress
  )
}

# The combine of a step whose result is one value per tile (a tile's file):
# the values in tile order.
combine_by_index <- function(whole, partial, index) {
  whole[[index]] <- partial
  whole
}

# The step function named `step`, looked up in this package's namespace.
tile_step <- function(step) {
  get(step, envir = asNamespace("quillmar"), mode = "function")
}

# The future of one tile. Its `work` travels inside the expression, as a
# constant of the call, and the future has no globals: future then neither
# searches the expression for globals nor ships anything else, nor spends a
# round trip to a worker on exporting a global, and the expression calls
# into this package's namespace, which the worker loads (without attaching
# the package to anyone's search path): handed a function of this package,
# future would search its body and ship every function it calls. No tile
# draws random numbers (terra's start-up on a worker does, hence no RNG
# check).
tile_future <- function(step, work) {
  tile <- work$tile
  future::future(
    bquote(get(.(step), envir = asNamespace("quillmar"))(.(work))),
    substitute = FALSE,
    globals = list(),
    packages = character(0),
    seed = NULL,
    label = tile_future_label(step, tile$row, tile$row + tile$n_rows - 1)
  )
}

# The future of a batch of tiles, each `work` of `batch` run in turn by the
# step; its value is the list of their results.
batch_future <- function(step, batch) {
  first <- batch[[1]]$tile
  last <- batch[[length(batch)]]$tile
  future::future(
    bquote(lapply(.(batch), get(.(step), envir = asNamespace("quillmar")))),
    substitute = FALSE,
    globals = list(),
    packages = character(0),
    seed = NULL,
    label = tile_future_label(step, first$row, last$row + last$n_rows - 1)
  )
}

# Schedulers take the label as a job name, unquoted in many templates: no
# spaces.
tile_future_label <- function(step, first_row, last_row) {
  sprintf("quillmar-%s-rows-%d-%d",
    gsub("_", "-", sub("(_tile)?_step$", "", step)),
    as.integer(first_row), as.integer(last_row)
  )
}

# The first future in flight that is resolved, waiting until one is:
# waiting on the oldest instead would leave a worker that finished first (a
# faster node, a shorter last tile) idle until the oldest is done.
next_finished <- function(in_flight) {
  futures <- lapply(in_flight, `[[`, "future")
  repeat {
    for (i in seq_along(futures)) {
      if (future::resolved(futures[[i]], timeout = 0)) {
        return(i)
      }
    }
    await_workers(futures)
  }
}

# Waits until a worker of `futures` may have sent something (a result, a
# progress update), without using the processor: where the futures run on
# the workers of a cluster (multisession and cluster plans), until one of
# their connections has data to read, a second at most; otherwise (a
# scheduler's jobs, forked processes) for a moment. Asking a worker whether
# it is done costs the main process about a millisecond; asking a few
# times a second takes that from the workers on a machine whose cores they
# fill, and leaves a worker that is done idle until the next ask.
await_workers <- function(futures) {
  connections <- lapply(futures, worker_connection)
  # A connection that broke (a worker that died) is for resolved() to
  # report, as the loss of a worker.
  waited <- all(vapply(connections, inherits, NA, "sockconn")) &&
    tryCatch(
      {
        socketSelect(connections, write = FALSE, timeout = 1)
        TRUE
      },
      error = function(e) FALSE
    )
  if (!waited) {
    Sys.sleep(tiles_poll_seconds)
  }
  invisible(NULL)
}

# The connection to the worker a cluster future runs on, or NULL for any
# other future (or a cluster future whose fields differ from those of the
# future versions this was written against).
worker_connection <- function(future) {
  if (!inherits(future, "ClusterFuture")) {
    return(NULL)
  }
  tryCatch(future$workers[[future$node]]$con, error = function(e) NULL)
}

tiles_poll_seconds <- 0.05

# One progressr step per tile where tiles are many; nothing for the single
# tile of an in-memory call, whose fits tick on their own.
tile_progress <- function(n_tiles, local) {
  if (local || !requireNamespace("progressr", quietly = TRUE)) {
    return(NULL)
  }
  progressr::progressor(steps = n_tiles, envir = parent.frame())
}
