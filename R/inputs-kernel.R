# window_kernel(): distance weights of a window as nested boxes; the checks of window_regression()'s `weights`.

#' Distance weights of a window, as a staircase of nested boxes
#'
#' A kernel for `window_regression(weights = )`: the weight of a cell at
#' Chebyshev distance `d` from the window's centre (the larger of its row and
#' column offsets) is `heights[b]` for `radii[b - 1] < d <= radii[b]`
#' (with `radii[0] = -1`), and 0 beyond the largest radius, which is the
#' window's radius. Such weights are a sum of boxes, `sum_b c_b 1{d <= radii[b]}`
#' with `c_b = heights[b] - heights[b + 1]`, so a weighted window fit costs one
#' pass of window sums per box, whatever the radius.
#'
#' With `profile`, the heights follow a named distance-decay profile over
#' the window of radius `radii` (a single whole number), with bandwidth
#' `h = radii + 0.5`: `"gaussian"`, `exp(-(d / h)^2 / 2)`; `"exponential"`,
#' `exp(-d / h)`; `"bisquare"`, `(1 - (d / h)^2)^2`; `"tricube"`,
#' `(1 - (d / h)^3)^3`. The window is cut into `boxes` rings of about equal
#' width, and each ring's height is the profile's mean over the ring's cells
#' (the staircase closest to the profile in least squares over the window).
#' This is an approximation: a staircase in Chebyshev distance, square
#' rather than round, flat within each ring. Its largest gap from the
#' profile over the window's cells, in units of the profile's peak (1), is
#' kept as `gap` and printed; more boxes make it smaller (over radius 10,
#' 0.07 with 3 boxes, 0.03 with 5 and 0.004 with 10 for the Gaussian; 0.24,
#' 0.08 and 0.016 for the bisquare), and `boxes = radii + 1` gives every
#' distance its own ring: the profile exactly, as a function of Chebyshev
#' distance (a square, not a circle, of each weight).
#'
#' @param radii The boxes' radii in cells: strictly increasing non-negative
#'   whole numbers; with `profile`, the window's radius alone.
#' @param heights The weights of the rings, inside out: positive finite
#'   numbers, one per radius (or one for all). Ignored with `profile`.
#' @param profile `NULL` (the default), or the name of a profile (see above).
#' @param boxes With `profile`: the number of boxes, a whole number from 1 to
#'   `radii + 1`.
#' @return An object of class `quillmar_kernel`: a list of `radii`,
#'   `heights`, `profile` and `gap` (`NULL` without a profile).
#' @examples
#' # Full weight within 1 cell, half out to 3 cells
#' window_kernel(c(1, 3), c(1, 0.5))
#' # A Gaussian over radius 6 in 4 boxes
#' window_kernel(6, profile = "gaussian", boxes = 4)
#' @export
window_kernel <- function(radii, heights = 1, profile = NULL, boxes = 3) {
  call <- rlang::current_env()
  if (!is.null(profile)) {
    return(profile_kernel(radii, profile, boxes, call))
  }
  if (!is.numeric(radii) || length(radii) == 0 || anyNA(radii) ||
    any(!is.finite(radii)) || any(radii < 0) || any(radii != round(radii)) ||
    any(radii > .Machine$integer.max) || any(diff(radii) <= 0)) {
    abort_argument(
      sprintf(
        "`radii` must be strictly increasing non-negative whole numbers, not %s.",
        describe_value(radii)
      ),
      call
    )
  }
  if (length(heights) == 1) {
    heights <- rep(heights, length(radii))
  }
  if (!is.numeric(heights) || length(heights) != length(radii) ||
    anyNA(heights) || any(!is.finite(heights)) || any(heights <= 0)) {
    abort_argument(
      sprintf(
        "`heights` must be positive finite numbers, one per radius (%d), not %s.",
        length(radii), describe_value(heights)
      ),
      call
    )
  }
  new_kernel(as.integer(radii), as.numeric(heights))
}

new_kernel <- function(radii, heights, profile = NULL, gap = NULL) {
  structure(
    list(radii = radii, heights = heights, profile = profile, gap = gap),
    class = "quillmar_kernel"
  )
}

kernel_profiles <- list(
  gaussian = function(u) exp(-u^2 / 2),
  exponential = function(u) exp(-u),
  bisquare = function(u) (1 - u^2)^2,
  tricube = function(u) (1 - u^3)^3
)

profile_kernel <- function(radius, profile, boxes, call) {
  if (!is.character(profile) || length(profile) != 1 ||
    !profile %in% names(kernel_profiles)) {
    abort_argument(
      sprintf(
        "`profile` must be one of %s, not %s.",
        quote_names(names(kernel_profiles)), describe_value(profile)
      ),
      call
    )
  }
  radius <- check_whole_number(radius, "radii", call)
  boxes <- check_whole_number(boxes, "boxes", call, positive = TRUE)
  if (boxes > radius + 1) {
    abort_argument(
      sprintf(
        "`boxes` must be at most `radii` + 1 = %s, not %d.",
        format(radius + 1), boxes
      ),
      call
    )
  }
  shape <- kernel_profiles[[profile]]
  distance <- 0:radius
  value <- shape(distance / (radius + 0.5))
  # Cells at Chebyshev distance d: 1 at the centre, 8 d around it.
  cells <- ifelse(distance == 0, 1, 8 * distance)
  radii <- as.integer(ceiling(seq_len(boxes) * (radius + 1) / boxes) - 1)
  ring <- findInterval(distance, radii, left.open = TRUE) + 1
  heights <- as.vector(tapply(value * cells, ring, sum) / tapply(cells, ring, sum))
  gap <- max(abs(heights[ring] - value))
  new_kernel(radii, heights, profile, gap)
}

#' @rdname window_kernel
#' @param x A kernel.
#' @param ... Not used.
#' @export
print.quillmar_kernel <- function(x, ...) {
  cat(sprintf(
    "<quillmar_kernel> %d box%s, radius %d%s\n", length(x$radii),
    if (length(x$radii) == 1) "" else "es", x$radii[[length(x$radii)]],
    if (is.null(x$profile)) "" else sprintf(
      ", %s profile (largest gap %.3g of its peak)", x$profile, x$gap
    )
  ))
  rings <- data.frame(
    from = c(0L, x$radii[-length(x$radii)] + 1L), to = x$radii,
    height = signif(x$heights, 4)
  )
  print(rings, row.names = FALSE)
  invisible(x)
}

# The weights of a kernel in box form: c_b = f(h_b) - f(h_(b+1)) for the
# staircase of f(heights), so that f(weight) at distance d is
# sum_b c_b 1{d <= r_b}. f is the identity for the weights, the square for
# their squares (a cell within r_b and r_b' is within the smaller).
kernel_box_heights <- function(kernel, f = identity) {
  levels <- f(kernel$heights)
  levels - c(levels[-1], 0)
}

# `weights` of window_regression() as a list of `kernel` (NULL for the
# plain box of `radius`) and `grid` (observation weights, NULL for none),
# checked against the grids' `shape`: a quillmar_kernel, a numeric matrix,
# or a list of one of each.
check_weights <- function(weights, shape, call) {
  parts <- if (inherits(weights, "quillmar_kernel") || is.matrix(weights)) {
    list(weights)
  } else if (is.list(weights) && length(weights) %in% 1:2) {
    unname(weights)
  } else {
    list(NULL)
  }
  is_kernel <- vapply(parts, inherits, NA, "quillmar_kernel")
  is_grid <- vapply(parts, function(part) {
    is.matrix(part) && is.numeric(part)
  }, NA)
  if (!all(is_kernel | is_grid) || sum(is_kernel) > 1 || sum(is_grid) > 1) {
    abort_argument(
      sprintf(
        "`weights` must be a kernel from `window_kernel()`, a numeric matrix of observation weights, or a list of one of each, not %s.",
        describe_value(weights)
      ),
      call, class = "quillmar_error_weights"
    )
  }
  grid <- if (any(is_grid)) parts[[which(is_grid)]]
  if (!is.null(grid)) {
    if (!identical(dim(grid), as.integer(shape))) {
      abort_argument(
        sprintf(
          "`weights` must have the grids' shape, %s, not %s.",
          format_shape(shape), format_shape(dim(grid))
        ),
        call, class = "quillmar_error_weights"
      )
    }
    if (any(grid < 0, na.rm = TRUE) || any(is.infinite(grid))) {
      abort_argument(
        "`weights` must be non-negative and finite where given (NA or NaN for a cell left out); it holds negative or infinite values.",
        call, class = "quillmar_error_weights"
      )
    }
  }
  list(kernel = if (any(is_kernel)) parts[[which(is_kernel)]], grid = grid)
}
