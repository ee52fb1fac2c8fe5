# Thread count and row blocks change no bit of the result.

test_that("one and two threads give bit-identical results across block edges", {
  cases <- expand.grid(n_rows = c(255, 256, 257, 513), p = c(1, 3))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    grids <- random_grids(cs$n_rows, 7, p = cs$p, m = 2, na_share = 0.1, seed = k)
    one <- native_call(grids$responses, grids$predictors, radius = 2L, n_threads = 1L)
    two <- native_call(grids$responses, grids$predictors, radius = 2L, n_threads = 2L)
    expect_identical(two, one, info = label)
    expect_false(all(is.nan(one$intercept[[1]])), info = label)
  }
})

test_that("cells on both sides of a block edge match lm.fit", {
  grids <- random_grids(259, 3, p = 1, na_share = 0.05, seed = 21)
  result <- native_call(grids$responses, grids$predictors, radius = 3L, n_threads = 2L)
  rows <- 250:259
  near_edge <- list(
    responses = lapply(grids$responses, function(g) g[rows, , drop = FALSE]),
    predictors = lapply(grids$predictors, function(g) g[rows, , drop = FALSE])
  )
  # Windows of rows 253 to 256 lie within rows 250 to 259 of the grid.
  inner <- 4:7
  expected <- oracle_result(near_edge, radius = 3L)
  expect_identical(result$n_valid[rows[inner], ], expected$n_valid[inner, ])
  expect_equal(result$slope[[1]][[1]][rows[inner], ], expected$slope[[1]][[1]][inner, ],
               tolerance = 1e-8)
})

test_that("the core limit of R CMD check changes no bit of the result", {
  grids <- random_grids(300, 6, p = 2, na_share = 0.1, seed = 22)
  run <- function() native_call(grids$responses, grids$predictors, radius = 1L, n_threads = 0L)
  unlimited <- withr::with_envvar(c("_R_CHECK_LIMIT_CORES_" = NA), run())
  for (value in c("TRUE", "false", "")) {
    limited <- withr::with_envvar(c("_R_CHECK_LIMIT_CORES_" = value), run())
    expect_identical(limited, unlimited, info = value)
  }
})

test_that("n_threads = 0 is the default rule with the cores parallelly counts, any other value itself", {
  skip_if_not_installed("parallelly")
  # The default reaches the routine as minus the cores this process may use
  # (the suite's helper sets mc.cores to 2), never more than are available.
  cases <- list(
    list(n_threads = 0L, options = list(), expected = NULL),
    list(n_threads = 0L, options = list(mc.cores = 1), expected = -1L),
    list(n_threads = 0L, options = list(mc.cores = 2), expected = -2L),
    list(n_threads = 3L, options = list(mc.cores = 1), expected = 3L)
  )
  for (cs in cases) {
    label <- paste("n_threads", cs$n_threads, "options", deparse(cs$options))
    withr::with_options(cs$options, {
      available <- as.integer(parallelly::availableCores())
      expected <- if (is.null(cs$expected)) -available else cs$expected
      got <- quillmar:::fit_thread_count(cs$n_threads, 1e9)
      expect_identical(got, expected, info = label)
      if (cs$n_threads == 0L) {
        expect_lte(-got, available)
        expect_lte(-got, parallel::detectCores())
      }
    })
  }
})

test_that("a grid too small for a second thread asks for one, whatever the cores", {
  skip_if_not_installed("parallelly")
  cells <- 2 * quillmar:::default_thread_cells
  cases <- list(
    list(n_threads = 0L, cells = cells - 1, expected = -1L),
    list(n_threads = 0L, cells = 40000, expected = -1L),
    list(n_threads = 3L, cells = 40000, expected = 3L),
    list(n_threads = 0L, cells = cells, expected = -2L)
  )
  withr::local_options(mc.cores = 2L)
  for (cs in cases) {
    label <- sprintf("n_threads %d, %g cells", cs$n_threads, cs$cells)
    expect_identical(quillmar:::fit_thread_count(cs$n_threads, cs$cells),
                     cs$expected, info = label)
  }
})

test_that("the default, minus the cores, and any team size give the same bits", {
  # 600 rows of 500 columns: 2^18 / 500 = 524 rows a worker, so two workers
  # share one block; 1100 columns give 238 rows a worker, blocks of 476 rows
  # on two threads and a last block of 124; one row is a block shorter than
  # a team of two. A negative request is the default rule capped at that
  # many cores.
  shapes <- list(c(600, 500), c(600, 1100), c(1, 40))
  for (k in seq_along(shapes)) {
    shape <- shapes[[k]]
    grids <- random_grids(shape[[1]], shape[[2]], p = 2, m = 1, na_share = 0.05,
                          seed = 40 + k)
    one <- native_call(grids$responses, grids$predictors, radius = 2L, n_threads = 1L)
    for (n_threads in c(2L, 0L, -1L, -2L)) {
      label <- sprintf("%d x %d, n_threads %d", shape[[1]], shape[[2]], n_threads)
      got <- native_call(grids$responses, grids$predictors, radius = 2L,
                         n_threads = n_threads)
      expect_identical(got, one, info = label)
    }
  }
})
