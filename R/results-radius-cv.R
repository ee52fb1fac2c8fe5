# The class of select_radius() results: best radius per response, print and plot.

# The column each method minimises.
radius_criteria <- c(
  aicc = "aicc", loo = "rmse", blocks = "cv_rmse", cells = "cv_rmse"
)

# The fewest common cells a best radius is named from: a share of the
# valid cells and a count, both needed. Below either, the radii are
# compared on a few cells where the data happen to be dense enough for the
# radius that narrows them (a cluster among gaps), and which radius wins
# there says little about the rest: at 90% random gaps with radius 1 among
# those tried, three common cells would name a best radius that moves as
# soon as radius 1 is left out.
min_common_share <- 0.1
min_common_cells <- 20

# Whether `n` common cells of `n_valid` valid cells are enough to name a
# best radius (see `min_common_share` and `min_common_cells`).
enough_common_cells <- function(n, n_valid) {
  n >= min_common_cells && n >= min_common_share * n_valid
}

# The table of criteria by radius and response, with the method, the number
# of valid cells, the best radius per response and, for the
# cross-validations, the matrix of fold numbers, the number of folds and,
# from `blocks` (see radius_blocks()), the block side, whether it was
# given, and the smallest radius that can fit, which sizes the default.
new_radius_cv <- function(table, method, n_valid, fold_of = NULL,
                          n_folds = NULL, blocks = NULL) {
  criterion <- radius_criteria[[method]]
  structure(
    table,
    class = c("quillmar_radius_cv", "data.frame"),
    best = best_radii(table, criterion, n_valid),
    method = method,
    criterion = criterion,
    n_valid = n_valid,
    folds = fold_of,
    n_folds = n_folds,
    block_size = blocks$size,
    block_size_given = blocks$given,
    block_radius = blocks$fitting
  )
}

# The radius of least `criterion` per response; a tie goes to the smaller
# radius. An infinite AICc is a radius with no room for the penalty, never
# the best. None is named from too few common cells, `n_common` (the same
# for every radius and response of a call; see enough_common_cells()).
best_radii <- function(table, criterion, n_valid, n_common = table$common) {
  responses <- unique(table$response)
  enough <- length(n_common) == 0 ||
    enough_common_cells(min(n_common), n_valid)
  best <- vapply(responses, function(response) {
    rows <- table$response == response & is.finite(table[[criterion]])
    if (!any(rows) || !enough) {
      return(NA_integer_)
    }
    radii <- table$radius[rows]
    as.integer(radii[order(table[[criterion]][rows], radii)[[1]]])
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
  if (is.null(attr(x, "method"))) {
    return(NextMethod())
  }
  cat("<quillmar_radius_cv> ", radius_cv_title(x), "\n", sep = "")
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  if (!is.null(table$coverage)) {
    table$coverage <- format_share(table$coverage)
  }
  print(table, row.names = FALSE, digits = 4)
  best <- attr(x, "best")
  cat("Best radius (", radius_criterion_label(attr(x, "criterion")), "): ",
    paste(names(best), best, sep = " = ", collapse = ", "), "\n",
    sep = ""
  )
  common <- unique(x$common)
  n_valid <- attr(x, "n_valid")
  if (length(common) == 0) {
    return(invisible(x))
  }
  cat(sprintf(
    "Scored on %s common cells (%s of %s valid): those every radius that scores any can score; `coverage` is each radius's own share.\n",
    paste(format(common, big.mark = ","), collapse = ", "),
    paste(format_share(common / n_valid), collapse = ", "),
    format(n_valid, big.mark = ",")
  ))
  if (!enough_common_cells(min(common), n_valid)) {
    cat(sprintf(
      "No best radius: a best radius needs at least %d common cells and %s of the valid cells.\n",
      min_common_cells, format_share(min_common_share)
    ))
  }
  size <- attr(x, "block_size")
  if (!is.null(size)) {
    cat(if (isTRUE(attr(x, "block_size_given"))) {
      sprintf("Blocks of %d x %d cells, as `block_size` gives.\n", size, size)
    } else {
      sprintf(
        "Blocks of %d x %d cells, the default: the largest whose every cell the window of radius %d, the smallest that can fit, predicts from outside its block; the same whatever radii are tried.\n",
        size, size, attr(x, "block_radius")
      )
    })
  }
  invisible(x)
}

# A subset of the rows keeps the class, its best radius that of the rows
# kept, and named only from as many common cells as the call's (kept as
# `n_common` where the subset leaves out the column); one without the
# radius, the response or the criterion is a plain data frame.
#' @export
`[.quillmar_radius_cv` <- function(x, ...) {
  kept <- attributes(x)[c("method", "criterion", "n_valid", "folds",
    "n_folds", "block_size", "block_size_given", "block_radius")]
  n_common <- x$common %||% attr(x, "n_common")
  part <- NextMethod()
  if (!is.data.frame(part)) {
    return(part)
  }
  if (!all(c("radius", "response", kept$criterion) %in% names(part))) {
    return(as.data.frame(unclass(part), stringsAsFactors = FALSE))
  }
  attributes(part)[names(kept)] <- kept
  attr(part, "best") <- best_radii(part, kept$criterion, kept$n_valid,
    n_common
  )
  if (is.null(part$common) && length(n_common) > 0) {
    attr(part, "n_common") <- min(n_common)
  }
  part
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
    # Each radius's coverage on a right-hand axis, 100% at the top of the
    # curves, and the share of the valid cells common to all (the cells
    # scored), flat.
    graphics::lines(rows$radius, low + rows$coverage * (high - low),
      col = "grey50", lty = 3
    )
    common_share <- rows$common[[1]] / attr(x, "n_valid")
    graphics::abline(h = low + common_share * (high - low), col = "grey50",
      lty = 2
    )
    graphics::axis(4,
      at = low + c(0, 0.5, 1) * (high - low),
      labels = c("0%", "50%", "100%"), col.axis = "grey40"
    )
    graphics::mtext("share of valid cells", side = 4, line = 2.5,
      col = "grey40"
    )
    legend <- if (is_error) c("RMSE", "MAE") else "AICc"
    graphics::legend("top",
      horiz = TRUE,
      legend = c(legend, "best", "coverage", "common"),
      lty = c(1, if (is_error) 2, NA, 3, 2),
      pch = c(19, if (is_error) 1, 21, NA, NA),
      col = c("black", if (is_error) "black", "firebrick", "grey50", "grey50"),
      bty = "n", cex = 0.8
    )
  }
  invisible(x)
}
