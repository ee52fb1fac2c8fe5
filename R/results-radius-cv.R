# The class of select_radius() results: best radius per response, print and plot.

# The column each method minimises.
radius_criteria <- c(
  aicc = "aicc", loo = "rmse", blocks = "cv_rmse", cells = "cv_rmse"
)

# The table of criteria by radius and response, with the method, the best
# radius per response and, for the cross-validations, the matrix of fold
# numbers, the number of folds and the block size.
new_radius_cv <- function(table, method, fold_of = NULL, n_folds = NULL,
                          block_size = NULL) {
  criterion <- radius_criteria[[method]]
  structure(
    table,
    class = c("quillmar_radius_cv", "data.frame"),
    best = best_radii(table, criterion),
    method = method,
    criterion = criterion,
    folds = fold_of,
    n_folds = n_folds,
    block_size = block_size
  )
}

# The radius of least `criterion` per response; a tie goes to the smaller
# radius. An infinite AICc is a radius with no room for the penalty, never
# the best.
best_radii <- function(table, criterion) {
  responses <- unique(table$response)
  best <- vapply(responses, function(response) {
    rows <- table[table$response == response &
      is.finite(table[[criterion]]), ]
    if (nrow(rows) == 0) {
      return(NA_integer_)
    }
    rows$radius[order(rows[[criterion]], rows$radius)[[1]]]
  }, integer(1))
  stats::setNames(best, responses)
}

radius_cv_title <- function(x) {
  switch(attr(x, "method"),
    aicc = "corrected Akaike criterion (AICc) of the window radius",
    loo = "exact leave-one-out cross-validation of the window radius",
    blocks = sprintf(
      "%d-fold cross-validation of the window radius over %d x %d blocks",
      attr(x, "n_folds"), attr(x, "block_size"), attr(x, "block_size")
    ),
    cells = sprintf(
      "%d-fold cross-validation of the window radius over single cells",
      attr(x, "n_folds")
    )
  )
}

radius_criterion_label <- function(criterion) {
  switch(criterion,
    aicc = "least AICc",
    rmse = "least leave-one-out RMSE",
    cv_rmse = "least cross-validated RMSE"
  )
}

#' @rdname select_radius
#' @export
print.quillmar_radius_cv <- function(x, ...) {
  cat("<quillmar_radius_cv> ", radius_cv_title(x), "\n", sep = "")
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  for (share in intersect(c("scored", "cv_scored"), names(table))) {
    table[[share]] <- format_share(table[[share]])
  }
  print(table, row.names = FALSE, digits = 4)
  best <- attr(x, "best")
  cat("Best radius (", radius_criterion_label(attr(x, "criterion")), "): ",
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
  criterion <- attr(x, "criterion")
  is_error <- criterion != "aicc"
  companion <- sub("rmse$", "mae", criterion)
  share <- if (criterion == "cv_rmse") "cv_scored" else "scored"
  old <- graphics::par(
    mfrow = rev(grDevices::n2mfrow(length(responses))),
    mar = c(4, 4, 2, 4)
  )
  on.exit(graphics::par(old))
  for (response in responses) {
    rows <- x[x$response == response, ]
    values <- rows[[criterion]]
    shown <- c(values, if (is_error) rows[[companion]])
    shown <- shown[is.finite(shown)]
    # Headroom above the curves for the legend.
    low <- if (is_error) 0 else min(shown, 0)
    high <- max(shown, low + 1e-300)
    if (!is_error && length(shown) > 0) {
      low <- min(shown)
      high <- max(shown) + max(1e-300, 0.01 * abs(max(shown)))
    }
    top <- high + 0.35 * (high - low)
    graphics::plot(
      rows$radius, values,
      type = "b", pch = 19, ylim = c(low, top),
      xlab = "radius (cells)", ylab = if (is_error) "error" else "AICc",
      main = response, ...
    )
    if (is_error) {
      graphics::lines(rows$radius, rows[[companion]], type = "b", lty = 2,
        pch = 1
      )
    }
    chosen <- rows$radius == best[[response]]
    graphics::points(rows$radius[chosen], values[chosen],
      pch = 21, cex = 2.2, lwd = 2, col = "firebrick"
    )
    # The share scored on a right-hand axis, 100% at the top of the curves.
    graphics::lines(rows$radius, low + rows[[share]] * (high - low),
      col = "grey50", lty = 3
    )
    graphics::axis(4,
      at = low + c(0, 0.5, 1) * (high - low),
      labels = c("0%", "50%", "100%"), col.axis = "grey40"
    )
    graphics::mtext("share scored", side = 4, line = 2.5, col = "grey40")
    legend <- if (is_error) c("RMSE", "MAE") else "AICc"
    graphics::legend("top",
      horiz = TRUE,
      legend = c(legend, "best", "scored"),
      lty = c(1, if (is_error) 2, NA, 3),
      pch = c(19, if (is_error) 1, 21, NA),
      col = c("black", if (is_error) "black", "firebrick", "grey50"),
      bty = "n", cex = 0.8
    )
  }
  invisible(x)
}
