# The site's index (_pkgdown.yml) against the help topics and articles.

# The package's source folder, or "" where the tests run without it (an
# installed package, R CMD check: _pkgdown.yml is not built into it).
source_root <- function() {
  root <- test_path("..", "..")
  if (file.exists(file.path(root, "_pkgdown.yml"))) root else ""
}

# A copy of what pkgdown reads to check the index, with the index's lines
# matching `drop` removed.
site_copy <- function(root, drop = NULL) {
  copy <- withr::local_tempdir(.local_envir = parent.frame())
  file.copy(file.path(root, c("DESCRIPTION", "_pkgdown.yml")), copy)
  file.copy(file.path(root, c("man", "vignettes")), copy, recursive = TRUE)
  index <- readLines(file.path(copy, "_pkgdown.yml"))
  if (!is.null(drop)) {
    index <- index[!grepl(drop, index)]
  }
  writeLines(index, file.path(copy, "_pkgdown.yml"))
  copy
}

test_that("every help topic and article is in the site's index", {
  skip_if_not_installed("pkgdown")
  root <- source_root()
  skip_if(!nzchar(root), "the package's source folder is not here")
  expect_no_error(suppressMessages(pkgdown::check_pkgdown(site_copy(root))))
  # The check is pkgdown's own; it fails on a topic or an article left out.
  cases <- list(
    list(drop = "^      - window_regression_multiscale$", what = "topic"),
    list(drop = "^      - choosing-a-radius$", what = "article")
  )
  for (cs in cases) {
    expect_error(
      suppressMessages(pkgdown::check_pkgdown(site_copy(root, cs$drop))),
      class = "rlang_error", regexp = "[Mm]issing", info = cs$what
    )
  }
})
