# Renders pages of the built website with headless Chromium and fails when
# one is missing, would load anything from the network, or renders blank.
#
# Usage: Rscript tools/site-screenshots.R [SITE_DIR]
# The screenshots go to SITE_DIR/screenshots/, to be looked at.
args <- commandArgs(trailingOnly = TRUE)
site <- normalizePath(if (length(args) > 0) args[[1]] else "docs",
                      mustWork = FALSE)
pages <- c(
  home = "index.html",
  reference = "reference/window_regression.html",
  article = "articles/quillmar.html"
)
screenshot_dir <- file.path(site, "screenshots")
dir.create(screenshot_dir, recursive = TRUE, showWarnings = FALSE)

problems <- character()
complain <- function(...) {
  problems[[length(problems) + 1]] <<- paste0(...)
}

# Every script and style sheet a page loads must sit in the site itself (or
# come with a Debian package): the site is read offline, and a page whose styles failed to load can still
# render something that is not blank.
check_assets <- function(page) {
  html <- paste(readLines(page, warn = FALSE), collapse = "\n")
  tags <- regmatches(html, gregexpr("<(script|link)[^>]*>", html))[[1]]
  tags <- tags[grepl("<script", tags) | grepl("stylesheet", tags)]
  urls <- sub('.*(src|href)="([^"]*)".*', "\\2", tags[grepl("(src|href)=", tags)])
  for (url in urls) {
    file <- sub("[?#].*", "", url)
    if (startsWith(url, "file://")) {
      # A library Debian installs system-wide (MathJax).
      if (!file.exists(sub("^file://", "", file))) {
        complain(page, " loads ", url, ", which is not on this machine")
      }
    } else if (grepl("^[a-z]+:|^//", url)) {
      complain(page, " loads ", url, " from the network")
    } else if (!file.exists(file.path(dirname(page), file))) {
      complain(page, " loads ", url, ", which is not in the site")
    }
  }
}

screenshot <- function(page, png_file) {
  profile <- tempfile("chromium-profile-")
  dir.create(profile)
  on.exit(unlink(profile, recursive = TRUE), add = TRUE)
  log <- tempfile("chromium-", fileext = ".log")
  status <- system2("timeout", c(
    "120", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
    "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
    paste0("--user-data-dir=", profile),
    paste0("--screenshot=", png_file), "--window-size=1400,1100",
    paste0("file://", page)
  ), stdout = log, stderr = log)
  if (status != 0 || !file.exists(png_file)) {
    complain(page, ": Chromium wrote no screenshot (status ", status, ")\n",
             paste(readLines(log, warn = FALSE), collapse = "\n"))
    return(FALSE)
  }
  TRUE
}

# A blank page is one colour, or nearly: count the pixels that differ from
# the most common colour. A rendered page of text and figures has several
# per cent of them and hundreds of distinct colours.
describe_png <- function(png_file) {
  image <- png::readPNG(png_file)
  channels <- dim(image)[3]
  codes <- round(image[, , 1] * 255) * 65536 + round(image[, , 2] * 255) * 256 +
    round(image[, , min(3, channels)] * 255)
  counts <- table(codes)
  list(
    width = dim(image)[2], height = dim(image)[1],
    colours = length(counts),
    off_background = 1 - max(counts) / length(codes)
  )
}

for (name in names(pages)) {
  page <- file.path(site, pages[[name]])
  if (!file.exists(page)) {
    complain(page, " is missing")
    next
  }
  check_assets(page)
  png_file <- file.path(screenshot_dir, paste0(name, ".png"))
  unlink(png_file)
  if (!screenshot(page, png_file)) next
  shape <- describe_png(png_file)
  cat(sprintf(
    "%-9s %s: %d x %d, %d colours, %.1f%% off the background\n",
    name, png_file, shape$width, shape$height, shape$colours,
    100 * shape$off_background
  ))
  if (shape$colours < 16 || shape$off_background < 0.01) {
    complain(png_file, " looks blank")
  }
}

if (length(problems) > 0) {
  cat(paste0("site check failed: ", problems, collapse = "\n"), "\n",
      sep = "", file = stderr())
  quit(status = 1)
}
cat("site check passed:", length(pages), "pages rendered\n")
