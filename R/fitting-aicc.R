# aicc_score(): the corrected Akaike criterion of a smoother from its residuals and leverages.

#' Corrected Akaike information criterion of a linear smoother
#'
#' `m` is the number of cells scored (for select_radius(), the common cells:
#' every fitted valid cell that all radii compared can score, leverage 1
#' included, as the point-based tools count it), `rss` the sum of their
#' squared residuals and `enp` the sum of their leverages, the effective
#' number of parameters (the trace of the hat matrix). The Gaussian
#' log-likelihood at its maximum plus the small-sample penalty of Hurvich,
#' Simonoff and Tsai (1998):
#' `m log(rss / m) + m log(2 pi) + m (m + enp) / (m - 2 - enp)`. Where
#' `m - 2 - enp` is not positive the penalty has no finite value and the score
#' is `Inf`, so such a smoother is never preferred. Vectorised over all three
#' arguments.
#' @noRd
aicc_score <- function(rss, m, enp) {
  room <- m - 2 - enp
  score <- m * log(rss / m) + m * log(2 * pi) + m * (m + enp) / room
  score[room <= 0] <- Inf
  score
}
