# Main job: local plane fit on R's volcano elevation model, drawn as a PNG of maps.
#
# Usage: Rscript tools/volcano-demo.R [figure.png]
#
# volcano is a matrix of elevations (m) on a 10 m grid; like terra, we take
# row 1 as the northern edge. Regressing elevation on the easting and northing
# of the cells over each 5 x 5 window fits a plane around every cell: its two
# slopes are the elevation gradient, the residual standard deviation measures
# how rough the ground is around the plane.
args <- commandArgs(trailingOnly = TRUE)
output <- if (length(args) > 0) args[[1]] else "volcano-fit.png"

cell_size <- 10
elevation <- datasets::volcano
easting <- (col(elevation) - 0.5) * cell_size
northing <- (nrow(elevation) - row(elevation) + 0.5) * cell_size

fit <- quillmar::window_regression(
  list(elevation = elevation),
  list(easting = easting, northing = northing),
  radius = 2, n_threads = 2
)
print(fit)

gradient_east <- fit$slope$elevation$easting
gradient_north <- fit$slope$elevation$northing
slope_degrees <- atan(sqrt(gradient_east^2 + gradient_north^2)) * 180 / pi
# Aspect is the compass bearing of the steepest way down, clockwise from
# north; it is undefined on flat ground.
aspect_degrees <- (atan2(-gradient_east, -gradient_north) * 180 / pi) %% 360
aspect_degrees[slope_degrees < 0.5] <- NA
# Where the cell lies above (ridges, rims) or below (gullies, the crater floor)
# the plane fitted around it.
plane_at_cell <- fit$intercept$elevation + gradient_east * easting +
  gradient_north * northing
above_plane <- elevation - plane_at_cell
relief_limit <- max(abs(above_plane), na.rm = TRUE)

maps <- list(
  list(values = elevation, title = "Elevation (m)",
       col = grDevices::terrain.colors(64)),
  list(values = slope_degrees, title = "Slope (degrees)",
       col = grDevices::hcl.colors(64, "YlOrRd", rev = TRUE)),
  list(values = aspect_degrees, title = "Aspect (degrees from north)",
       col = grDevices::hcl(seq(0, 360, length.out = 65)[-65], 60, 70),
       limits = c(0, 360)),
  list(values = fit$residual_sd$elevation, title = "Roughness: residual sd (m)",
       col = grDevices::hcl.colors(64, "Inferno", rev = TRUE)),
  list(values = fit$r_squared$elevation, title = "R-squared of the plane",
       col = grDevices::hcl.colors(64, "Viridis"), limits = c(0, 1)),
  list(values = above_plane, title = "Cell above the local plane (m)",
       col = grDevices::hcl.colors(64, "Blue-Red 3"),
       limits = c(-relief_limit, relief_limit))
)

# Draws a grid north up (row 1 at the top) on metre axes, with a colour key.
draw_map <- function(map) {
  values <- map$values
  limits <- if (is.null(map$limits)) range(values, na.rm = TRUE) else map$limits
  x <- (seq_len(ncol(values)) - 0.5) * cell_size
  y <- (seq_len(nrow(values)) - 0.5) * cell_size
  graphics::par(mar = c(2.5, 2.5, 2, 0.5))
  graphics::image(x, y, t(values[nrow(values):1, ]), col = map$col,
                  zlim = limits, asp = 1, xlab = "", ylab = "",
                  main = map$title, cex.main = 1.1)
  graphics::par(mar = c(2, 2.5, 0.2, 0.5))
  breaks <- seq(limits[[1]], limits[[2]], length.out = length(map$col) + 1)
  graphics::image(breaks, 0:1, matrix(breaks[-1], ncol = 1), col = map$col,
                  yaxt = "n", xlab = "", ylab = "")
}

grDevices::png(output, width = 1500, height = 1150, res = 120)
graphics::layout(matrix(c(1, 3, 5, 2, 4, 6, 7, 9, 11, 8, 10, 12), nrow = 4,
                        byrow = TRUE),
                 heights = c(1, 0.12, 1, 0.12))
invisible(lapply(maps, draw_map))
invisible(grDevices::dev.off())

cat("Local plane fit over 5 x 5 windows of volcano written to",
    normalizePath(output), "\n")
