# Writes grids and the R package's fits of them, every double exactly (C99 hex), for the Python side to compare.
#
#   Rscript r_reference.R FOLDER
#
# FOLDER gets cases.txt (one case a line: name, radius, min_residual_df,
# min_variance, response names, predictor names) and, per case, a folder of
# grids: input-<name>.txt and output-<layer>.txt, each "rows cols" on its
# first line and then one cell a line in column-major order.
library(quillmar)

args <- commandArgs(trailingOnly = TRUE)
folder <- args[[1]]
dir.create(folder, showWarnings = FALSE, recursive = TRUE)

write_grid <- function(grid, path) {
  writeLines(c(paste(nrow(grid), ncol(grid)), sprintf("%a", as.vector(grid))), path)
}

random_grid <- function(rows, cols, scale = 1) {
  matrix(rnorm(rows * cols, sd = scale), rows, cols)
}

set.seed(30)
rows <- 300
cols <- 200
trend <- outer(seq_len(rows), seq_len(cols), function(i, j) sin(i / 17) + cos(j / 23))
plain <- list(
  responses = list(
    y1 = trend + random_grid(rows, cols),
    y2 = 3 * trend - random_grid(rows, cols, 0.5)
  ),
  predictors = list(
    a = random_grid(rows, cols),
    b = trend + random_grid(rows, cols, 2),
    c = random_grid(rows, cols, 0.1)
  )
)
plain$responses$y1[sample(rows * cols, 3000)] <- NA
plain$predictors$b[sample(rows * cols, 500)] <- NaN
plain$predictors$c[100:140, 50:60] <- 0.25

# Grids far from unit spread take the power-of-two scaling; a variance
# threshold is scaled with them.
units_rows <- 60
units_cols <- 45
flux <- random_grid(units_rows, units_cols, 1e7)
units <- list(
  responses = list(flux_density = 3e-9 * flux + random_grid(units_rows, units_cols, 1e-9)),
  predictors = list(flux = flux, spread = random_grid(units_rows, units_cols, 3e6))
)
units$predictors$flux[1:10, ] <- Inf

# A single column, whole numbers, a window larger than the grid.
column <- list(
  responses = list(count = matrix(c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L, 5L, 3L, 5L), ncol = 1)),
  predictors = list(step = matrix(c(1, 2, 3, 5, 8, 13, 21, -Inf, 55, 89, 144), ncol = 1))
)

cases <- list(
  plain = c(plain, list(radius = 3, min_residual_df = 1, min_variance = 0)),
  units = c(units, list(radius = 2, min_residual_df = 2, min_variance = 6e12)),
  column = c(column, list(radius = 20, min_residual_df = 3, min_variance = 0.5))
)

lines <- character(0)
for (name in names(cases)) {
  case <- cases[[name]]
  fit <- suppressWarnings(window_regression(
    case$responses, case$predictors,
    radius = case$radius, min_residual_df = case$min_residual_df,
    min_variance = case$min_variance, n_threads = 2
  ))
  case_folder <- file.path(folder, name)
  dir.create(case_folder, showWarnings = FALSE)
  for (grid in names(c(case$responses, case$predictors))) {
    write_grid(c(case$responses, case$predictors)[[grid]],
               file.path(case_folder, paste0("input-", grid, ".txt")))
  }
  for (response in names(case$responses)) {
    outputs <- c(
      list(fit$intercept[[response]]),
      fit$slope[[response]],
      list(fit$r_squared[[response]], fit$residual_sd[[response]])
    )
    names(outputs) <- c(
      paste0(response, "_intercept"),
      paste0(response, "_slope_", names(case$predictors)),
      paste0(response, "_r_squared"), paste0(response, "_residual_sd")
    )
    for (layer in names(outputs)) {
      write_grid(outputs[[layer]], file.path(case_folder, paste0("output-", layer, ".txt")))
    }
  }
  write_grid(fit$n_valid, file.path(case_folder, "output-n_valid.txt"))
  lines <- c(lines, paste(
    name, case$radius, case$min_residual_df, sprintf("%a", case$min_variance),
    paste(names(case$responses), collapse = ","),
    paste(names(case$predictors), collapse = ",")
  ))
}
writeLines(lines, file.path(folder, "cases.txt"))
