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

test_that("n_threads = 0 asks for the cores parallelly counts, any other value for itself", {
  skip_if_not_installed("parallelly")
  cases <- list(
    list(n_threads = 0L, options = list(), expected = NULL),
    list(n_threads = 0L, options = list(mc.cores = 1), expected = 1L),
    list(n_threads = 3L, options = list(mc.cores = 1), expected = 3L)
  )
  for (cs in cases) {
    label <- paste("n_threads", cs$n_threads, "options", deparse(cs$options))
    withr::with_options(cs$options, {
      expected <- if (is.null(cs$expected)) {
        as.integer(parallelly::availableCores())
      } else {
        cs$expected
      }
      expect_identical(
        quillmar:::fit_thread_count(cs$n_threads), expected, info = label
      )
    })
  }
})
