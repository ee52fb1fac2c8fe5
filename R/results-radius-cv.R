# The class of select_radius() results: best radius per response, print and plot.

# The table of errors by radius and response, with the best radius per
# response, the matrix of fold numbers and the number of folds.
new_radius_cv <- function(table, fold_of, n_folds) {
  structure(
    table,
    class = c("quillmar_radius_cv", "data.frame"),
    best = best_radii(table),
    folds = fold_of,
    n_folds = n_folds
  )
}

# The radius of least RMSE per response; a tie goes to the smaller radius.
best_radii <- function(table) {
  responses <- unique(table$response)
  best <- vapply(responses, function(response) {
    rows <- table[table$response == response & is.finite(table$rmse), ]
    if (nrow(rows) == 0) {
      return(NA_integer_)
    }
    rows$radius[order(rows$rmse, rows$radius)[[1]]]
  }, integer(1))
  stats::setNames(best, responses)
}

#' @rdname select_radius
#' @export
print.quillmar_radius_cv <- function(x, ...) {
  cat(sprintf(
    "<quillmar_radius_cv> %d-fold cross-validation of the window radius\n",
    attr(x, "n_folds")
  ))
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  table$scored <- format_share(table$scored)
  print(table, row.names = FALSE, digits = 4)
  best <- attr(x, "best")
  cat("Best radius (least RMSE): ",
    paste(names(best), best, sep = " = ", collapse = ", "), "\n",
    sep = ""
  )
  invisible(x)
}

#' @rdname select_radius
#' @method plot quillmar_radius_cv
#' @export
plot.quillmar_radius_cv <- function(x, ...) {
  responses <- unique(x$response)
  best <- attr(x, "best")
  old <- graphics::par(
    mfrow = rev(grDevices::n2mfrow(length(responses))),
    mar = c(4, 4, 2, 4)
  )
  on.exit(graphics::par(old))
  for (response in responses) {
    rows <- x[x$response == response, ]
    errors <- c(rows$rmse, rows$mae)
    # Headroom above the curves for the legend.
    top <- max(errors[is.finite(errors)], 0, 1e-300)
    graphics::plot(
      rows$radius, rows$rmse,
      type = "b", pch = 19, ylim = c(0, 1.35 * top),
      xlab = "radius (cells)", ylab = "error", main = response, ...
    )
    graphics::lines(rows$radius, rows$mae, type = "b", lty = 2, pch = 1)
    chosen <- rows$radius == best[[response]]
    graphics::points(rows$radius[chosen], rows$rmse[chosen],
      pch = 21, cex = 2.2, lwd = 2, col = "firebrick"
    )
    # The share scored on a right-hand axis, 100% at the largest error.
    graphics::lines(rows$radius, rows$scored * top,
      col = "grey50", lty = 3
    )
    graphics::axis(4,
      at = c(0, 0.5, 1) * top, labels = c("0%", "50%", "100%"),
      col.axis = "grey40"
    )
    graphics::mtext("share scored", side = 4, line = 2.5, col = "grey40")
    graphics::legend("top",
      horiz = TRUE,
      legend = c("RMSE", "MAE", "best", "scored"),
      lty = c(1, 2, NA, 3), pch = c(19, 1, 21, NA),
      col = c("black", "black", "firebrick", "grey50"), bty = "n", cex = 0.8
    )
  }
  invisible(x)
}
