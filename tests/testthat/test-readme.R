# The README's R examples, run as written, in order, in a session of their own.

# The README's ```r chunks, without those marked as needing what a test
# machine lacks (a first line "# Needs ...", such as a cluster).
readme_chunks <- function(path) {
  lines <- readLines(path)
  fences <- grep("^```", lines)
  starts <- fences[lines[fences] == "```r"]
  chunks <- lapply(starts, function(start) {
    end <- fences[fences > start][[1]]
    lines[seq_len(end - start - 1) + start]
  })
  Filter(function(chunk) !grepl("^# Needs ", chunk[[1]]), chunks)
}

test_that("the README's R examples run as written", {
  path <- test_path("..", "..", "README.md")
  skip_if(!file.exists(path), "the package's source folder is not here")
  skip_if_not_installed("terra")
  skip_if_not_installed("progressr")
  chunks <- readme_chunks(path)
  expect_gt(length(chunks), 5)
  folder <- withr::local_tempdir()
  script <- file.path(folder, "readme.R")
  # Each chunk says where it starts, so that a failure names it.
  writeLines(c(
    "options(mc.cores = 2)",
    unlist(lapply(seq_along(chunks), function(k) {
      c(sprintf("message('README chunk %d')", k), chunks[[k]])
    }))
  ), script)
  output <- withr::with_dir(folder, withr::with_envvar(
    c(
      R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
      OMP_THREAD_LIMIT = "2"
    ),
    suppressWarnings(system2(
      file.path(R.home("bin"), "Rscript"), "readme.R",
      stdout = TRUE, stderr = TRUE
    ))
  ))
  status <- if (is.null(attr(output, "status"))) 0L else attr(output, "status")
  expect_identical(status, 0L,
    info = paste(utils::tail(output, 30), collapse = "\n")
  )
  expect_true(any(grepl(sprintf("README chunk %d", length(chunks)), output)))
})
