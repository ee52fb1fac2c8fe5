# An independent oracle for leverages and radius criteria: lm() refitted on
# the window of every valid cell.

# Per valid cell whose window lm() can fit (enough cells, full rank): the
# cell's position, its hat value and, per response, its residual in its own
# window's fit, with the models for further checks. With `invalid_centres`,
# also the cells that are not valid but whose window is fitted (hat value
# and residuals NA).
lm_window_cells <- function(grids, radius, min_residual_df = 1,
                            invalid_centres = FALSE) {
  n_rows <- nrow(grids$responses[[1]])
  n_cols <- ncol(grids$responses[[1]])
  m <- length(grids$responses)
  p <- length(grids$predictors)
  y_names <- paste0("y", seq_len(m))
  x_names <- paste0("x", seq_len(p))
  cells <- list()
  for (i in seq_len(n_rows)) {
    for (c in seq_len(n_cols)) {
      rows <- window_index(i, n_rows, radius)
      cols <- window_index(c, n_cols, radius)
      take <- function(g) as.vector(g[rows, cols])
      frame <- data.frame(
        lapply(stats::setNames(grids$responses, y_names), take),
        lapply(stats::setNames(grids$predictors, x_names), take)
      )
      centre <- (match(c, cols) - 1) * length(rows) + match(i, rows)
      usable <- rowSums(!is.finite(as.matrix(frame))) == 0
      if ((!usable[[centre]] && !invalid_centres) ||
        sum(usable) < p + 1 + min_residual_df) {
        next
      }
      frame <- frame[usable, , drop = FALSE]
      if (qr(cbind(1, as.matrix(frame[x_names])))$rank < p + 1) next
      at <- sum(usable[seq_len(centre)])
      models <- lapply(y_names, function(y) {
        stats::lm(stats::reformulate(x_names, y), data = frame)
      })
      own <- usable[[centre]]
      cells[[length(cells) + 1]] <- list(
        i = i, c = c,
        hat = if (own) unname(stats::hatvalues(models[[1]])[at]) else NA,
        residual = vapply(models, function(model) {
          if (own) unname(stats::residuals(model)[at]) else NA_real_
        }, numeric(1)),
        models = models
      )
    }
  }
  cells
}

# The cells a radius scores: their keys ("row,column") and, per key, what
# they score; the common cells, those every radius that scores any scores.
common_keys <- function(scored) {
  keys <- lapply(scored, names)
  in_play <- lengths(keys) > 0
  if (!any(in_play)) {
    return(character(0))
  }
  Reduce(intersect, keys[in_play])
}

# The criteria select_radius() claims for "aicc" or "loo", from the lm() of
# every window: each radius's coverage, and the criteria over the cells
# every radius that scores any can score (for "aicc" every fitted valid
# cell, for "loo" those of hat value below 1 - 1e-9).
brute_force_criteria <- function(grids, radii, method = "aicc",
                                 min_residual_df = 1) {
  valid <- Reduce(`&`, lapply(c(grids$responses, grids$predictors), is.finite))
  scored <- lapply(radii, function(radius) {
    cells <- lm_window_cells(grids, radius, min_residual_df)
    names(cells) <- vapply(cells, function(cell) {
      paste(cell$i, cell$c, sep = ",")
    }, character(1))
    if (method == "loo") {
      cells <- Filter(function(cell) cell$hat < 1 - 1e-9, cells)
    }
    cells
  })
  common <- common_keys(scored)
  n <- length(common)
  do.call(rbind, Map(function(radius, cells) {
    in_play <- length(cells) > 0 && n > 0
    hat <- vapply(cells[common], `[[`, numeric(1), "hat")
    do.call(rbind, lapply(seq_along(grids$responses), function(r) {
      e <- vapply(cells[common], function(cell) cell$residual[[r]], numeric(1))
      row <- data.frame(
        radius = radius, response = names(grids$responses)[[r]],
        coverage = length(cells) / sum(valid), common = n,
        stringsAsFactors = FALSE
      )
      if (method == "aicc") {
        rss <- sum(e^2)
        enp <- sum(hat)
        row$enp <- if (in_play) enp else NA
        row$aicc <- if (!in_play) {
          NA
        } else if (n - 2 - enp > 0) {
          n * log(rss / n) + n * log(2 * pi) + n * (n + enp) / (n - 2 - enp)
        } else {
          Inf
        }
      } else {
        deleted <- e / (1 - hat)
        row$rmse <- if (in_play) sqrt(mean(deleted^2)) else NA
        row$mae <- if (in_play) mean(abs(deleted)) else NA
      }
      row
    }))
  }, radii, scored))
}

# select_radius() on a range of radii chosen for a test, not for its best.
suppress_edge_warning <- function(expr) {
  withCallingHandlers(expr, quillmar_warning_radius_at_edge = function(w) {
    invokeRestart("muffleWarning")
  })
}

# select_radius() on radii chosen for a test: neither a best radius at an
# edge nor common cells narrowed by a small radius is what it checks.
suppress_radius_warnings <- function(expr) {
  withCallingHandlers(expr,
    quillmar_warning_radius_at_edge = function(w) {
      invokeRestart("muffleWarning")
    },
    quillmar_warning_few_common_cells = function(w) {
      invokeRestart("muffleWarning")
    }
  )
}
