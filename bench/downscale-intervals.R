# How often downscaled prediction intervals hold the true fine cell: a real
# Landsat 7 scene (stars' tif/L7_ETMs.tif, 30 m) aggregated three times (90
# m), band 4 fitted on bands 3 and 5 at the coarse cells, predicted back at
# the 30 m cells with 95% prediction intervals, with and without the
# residual correction, and each fine cell's true band 4 checked against its
# interval. On the coarse grid itself the intervals are predict.lm()'s for
# each window; their coverage of the coarse cells (in-sample, so above the
# level) is printed beside as the reference.
#
#   sh bench/run.sh downscale-intervals.R [radius = 2] [factor = 3]

args <- commandArgs(trailingOnly = TRUE)
radius <- if (length(args) >= 1) as.integer(args[[1]]) else 2L
factor <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
level <- 0.95

path <- system.file("tif/L7_ETMs.tif", package = "stars")
if (!nzchar(path)) {
  stop("This benchmark needs the stars package for its Landsat 7 scene.")
}
fine <- terra::rast(path)
names(fine) <- paste0("b", seq_len(terra::nlyr(fine)))
fine <- fine[[c("b4", "b3", "b5")]]
# The fine grid cut to whole coarse cells, so that every fine cell lies in
# one coarse cell.
rows <- terra::nrow(fine) %/% factor * factor
cols <- terra::ncol(fine) %/% factor * factor
fine <- fine[seq_len(rows), seq_len(cols), drop = FALSE]
coarse <- terra::aggregate(fine, factor, fun = "mean")

fit <- quillmar::window_regression(coarse[["b4"]], coarse[[c("b3", "b5")]],
  radius = radius, leverage = TRUE, n_threads = 2
)

coverage <- function(prediction, truth) {
  inside <- truth >= prediction[["b4_lower"]] &
    truth <= prediction[["b4_upper"]]
  values <- terra::values(inside)
  c(share = mean(values, na.rm = TRUE), cells = sum(!is.na(values)))
}

on_coarse <- quillmar::window_predict(fit, coarse[[c("b3", "b5")]],
  interval = "prediction", level = level, na.policy = "all"
)
rows <- list(
  list(
    label = "coarse cells, on the fit's grid (in-sample)",
    prediction = on_coarse, truth = coarse[["b4"]]
  ),
  list(
    label = "fine cells, downscaled",
    prediction = suppressWarnings(quillmar::window_predict(
      fit, fine[[c("b3", "b5")]],
      interval = "prediction", level = level, na.policy = "all"
    )),
    truth = fine[["b4"]]
  ),
  list(
    label = "fine cells, downscaled with residual correction",
    prediction = suppressWarnings(quillmar::window_predict(
      fit, fine[[c("b3", "b5")]],
      interval = "prediction", level = level, residual_correction = TRUE,
      responses = coarse[["b4"]], predictors = coarse[[c("b3", "b5")]],
      na.policy = "all"
    )),
    truth = fine[["b4"]]
  )
)
cat(sprintf(
  "L7_ETMs band 4 on bands 3 and 5: %d x %d cells of 30 m, aggregated x%d; radius %d, %g%% prediction intervals\n\n",
  terra::nrow(fine), terra::ncol(fine), factor, radius, 100 * level
))
table <- do.call(rbind, lapply(rows, function(row) {
  measured <- coverage(row$prediction, row$truth)
  data.frame(
    cells = row$label,
    coverage = sprintf("%.1f%%", 100 * measured[["share"]]),
    n = format(measured[["cells"]], big.mark = ",")
  )
}))
print(table, row.names = FALSE, right = FALSE)
