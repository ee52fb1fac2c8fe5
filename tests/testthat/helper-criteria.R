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

# The criteria select_radius() claims, from the lm() of every window.
brute_force_criteria <- function(grids, radii, min_residual_df = 1) {
  valid <- Reduce(`&`, lapply(c(grids$responses, grids$predictors), is.finite))
  do.call(rbind, lapply(radii, function(radius) {
    cells <- lm_window_cells(grids, radius, min_residual_df)
    hat <- vapply(cells, `[[`, numeric(1), "hat")
    scored <- hat < 1 - 1e-9
    hat <- hat[scored]
    n <- sum(scored)
    enp <- sum(hat)
    do.call(rbind, lapply(seq_along(grids$responses), function(r) {
      e <- vapply(cells, function(cell) cell$residual[[r]], numeric(1))[scored]
      rss <- sum(e^2)
      deleted <- e / (1 - hat)
      data.frame(
        radius = radius, response = names(grids$responses)[[r]],
        rmse = sqrt(mean(deleted^2)), mae = mean(abs(deleted)),
        scored = n / sum(valid), enp = enp,
        aicc = if (n - 2 - enp > 0) {
          n * log(rss / n) + n * log(2 * pi) + n * (n + enp) / (n - 2 - enp)
        } else {
          Inf
        },
        stringsAsFactors = FALSE
      )
    }))
  }))
}

# select_radius() on a range of radii chosen for a test, not for its best.
suppress_edge_warning <- function(expr) {
  withCallingHandlers(expr, quillmar_warning_radius_at_edge = function(w) {
    invokeRestart("muffleWarning")
  })
}
