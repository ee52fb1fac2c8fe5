# Main job (placeholder until the user-facing function lands): a moving-window
# regression of elevation on the cell coordinates of R's volcano data.
args <- commandArgs(trailingOnly = TRUE)
elevation <- datasets::volcano
x <- col(elevation) * 10
y <- row(elevation) * 10
fit <- quillmar:::window_regression_cpp(list(elevation), list(x, y), 2L, 1L, 0, 2L)
str(fit)
