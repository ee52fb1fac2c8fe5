# Progress of one call: ticks between its native fits, on the R thread.

test_that("a call reports progress once per window fit and once for its raster", {
  skip_if_not_installed("progressr")
  # Outside an interactive session progressr reports only when asked to.
  withr::local_options(progressr.enable = TRUE)
  g <- named_grids(predictors = c("a", "b", "c"))
  count_ticks <- function(code) {
    ticks <- 0
    withCallingHandlers(code, progression = function(condition) {
      if (identical(condition$type, "update")) ticks <<- ticks + 1
    })
    ticks
  }
  cases <- list(
    list(label = "plain fit", inference = FALSE, raster = FALSE, ticks = 1),
    list(label = "inference: the main fit and one per predictor",
      inference = TRUE, raster = FALSE, ticks = 4),
    list(label = "raster with inference", inference = TRUE, raster = TRUE,
      ticks = 5)
  )
  for (cs in cases) {
    if (cs$raster) {
      skip_if_not_installed("terra")
      responses <- grids_to_raster(g$responses)
      predictors <- grids_to_raster(g$predictors)
    } else {
      responses <- g$responses
      predictors <- g$predictors
    }
    ticks <- count_ticks(window_regression(responses, predictors,
      n_threads = 1, inference = cs$inference
    ))
    expect_identical(ticks, cs$ticks, info = cs$label)
  }
})
