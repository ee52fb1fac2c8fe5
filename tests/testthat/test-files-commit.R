# A result of several files is never read as a mix of an old and a new
# one, a kept virtual raster's tiles are its own, and what a killed write
# leaves is removed by the next write beside it. Kills and a second writer
# run in child processes.

skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")
skip_if_not_installed("callr")

# The fit of the fixed small fixture at `radius`, written to `path` by a
# child process that stops dead (SIGKILL, no on.exit) before rename
# number `kill_at` of the commit, or runs to the end when NULL. Returns
# whether the child ended by itself.
write_in_child <- function(path, radius, kill_at = NULL, overwrite = TRUE) {
  result <- tryCatch(
    callr::r(function(path, radius, kill_at, overwrite, helpers) {
      for (helper in helpers) eval(helper, globalenv())
      if (!is.null(kill_at)) {
        renames <- 0
        namespace <- asNamespace("quillmar")
        unlockBinding("rename_file", namespace)
        assign("rename_file", function(from, to) {
          # The probe of the target before any work renames files too.
          if (grepl(".probe-", from, fixed = TRUE)) {
            return(file.rename(from, to))
          }
          renames <<- renames + 1
          if (renames == kill_at) {
            tools::pskill(Sys.getpid(), tools::SIGKILL)
            Sys.sleep(10)
          }
          file.rename(from, to)
        }, envir = namespace)
      }
      fixture <- tile_fixture(12, 7)
      quillmar::window_regression(raster_of(fixture$responses),
        raster_of(fixture$predictors),
        radius = radius, n_threads = 1, filename = path,
        overwrite = overwrite
      )
      TRUE
    },
    args = list(path, radius, kill_at, overwrite, child_helpers()),
    timeout = 60
    ),
    error = function(e) FALSE
  )
  isTRUE(result)
}

# The test helpers a child needs to build the fixture.
child_helpers <- function() {
  lapply(c("raster_of", "tile_fixture"), function(name) {
    call("<-", as.name(name), get(name))
  })
}

test_that("a write killed between the renames of its files leaves the old result or none, never a mix", {
  fixture <- tile_fixture(12, 7)
  fits <- lapply(c(`2` = 2, `4` = 4), function(radius) {
    window_regression(raster_of(fixture$responses),
      raster_of(fixture$predictors), radius = radius, n_threads = 1
    )
  })
  # The files each format's result is committed by.
  cases <- list(
    list(file = "fit.envi", renames = 3),
    list(file = "fit.img", renames = 2),
    list(file = "fit.tif", renames = 1)
  )
  for (case in cases) {
    for (kill_at in seq_len(case$renames)) {
      info <- sprintf("%s, killed before rename %d", case$file, kill_at)
      dir <- withr::local_tempdir()
      target <- file.path(dir, case$file)
      expect_true(write_in_child(target, 2, overwrite = FALSE), info = info)
      expect_false(write_in_child(target, 4, kill_at), info = info)
      read <- tryCatch(
        suppressWarnings(as_window_fit(terra::rast(target))),
        error = function(e) NULL
      )
      if (is.null(read)) {
        # Absent for the reader, which is sound; the next write succeeds.
        expect_true(write_in_child(target, 4), info = info)
        read <- as_window_fit(terra::rast(target))
      }
      radius <- read@settings$radius
      expect_true(radius %in% c(2L, 4L), info = info)
      expect_equal(terra::values(read[[1]], mat = FALSE),
        terra::values(fits[[as.character(radius)]][[1]], mat = FALSE),
        info = info
      )
    }
  }
})

test_that("what a killed write leaves is removed by the next write beside it, and nothing of a running one", {
  local_sequential_plan()
  fixture <- tile_fixture(12, 7)
  dir <- withr::local_tempdir()
  target <- file.path(dir, "fit.tif")
  # Killed before its single rename: its temporary file, tiles and probe
  # are left behind, under a dead process's token.
  expect_false(write_in_child(target, 2, kill_at = 1, overwrite = FALSE))
  left <- files_in(dir)
  expect_true(length(left) > 0 && all(startsWith(left, ".")))
  # Leftovers of running writers (this process, another machine) and a
  # user's own hidden file stay.
  own <- file.path(dir, paste0(".fit.", quillmar:::write_token(), ".tif"))
  other_host <- file.path(dir, ".fit.quillmar-elsewhere-1-ab12.tif")
  user <- file.path(dir, ".fit.notes")
  for (path in c(own, other_host, user)) writeLines("kept", path)
  out <- window_regression(raster_of(fixture$responses),
    raster_of(fixture$predictors), n_threads = 1, filename = target
  )
  expect_setequal(files_in(dir), basename(c(target, own, other_host, user)))
  expect_s4_class(out, "quillmar_raster_fit")
})

test_that("a kept virtual raster removes only the tiles its old result named", {
  local_sequential_plan()
  fixture <- tile_fixture(12, 7)
  write <- function(target, overwrite = FALSE) {
    window_regression(raster_of(fixture$responses),
      raster_of(fixture$predictors), n_threads = 1, filename = target,
      overwrite = overwrite
    )
  }
  cases <- list(
    list(label = "no old result, overwrite = FALSE", old = FALSE),
    list(label = "an old result, overwrite = TRUE", old = TRUE)
  )
  for (case in cases) {
    dir <- withr::local_tempdir()
    target <- file.path(dir, "fit.vrt")
    tiles <- file.path(dir, "fit-tiles")
    if (case$old) {
      write(target)
      old_tiles <- list.files(tiles)
    }
    dir.create(tiles, showWarnings = FALSE)
    # A user's files in the folder, one of them an input of the next write.
    theirs <- file.path(tiles, c("notes.txt", "x-copy.tif",
      "quillmar-elsewhere-1-ab12-tile-000001.tif"))
    for (path in theirs[c(1, 3)]) writeLines("kept", path)
    terra::writeRaster(raster_of(fixture$predictors), theirs[[2]])
    sums <- tools::md5sum(theirs)
    out <- window_regression(raster_of(fixture$responses),
      terra::rast(theirs[[2]]), n_threads = 1, filename = target,
      overwrite = case$old
    )
    expect_identical(tools::md5sum(theirs), sums, info = case$label)
    named <- quillmar:::vrt_tile_files(target, tiles)
    expect_true(all(file.exists(named)), info = case$label)
    expect_setequal(list.files(tiles),
      c(basename(theirs), basename(named)))
    if (case$old) {
      expect_length(intersect(old_tiles, list.files(tiles)), 0)
    }
    expect_s4_class(out, "quillmar_raster_fit")
  }
})

test_that("two sessions writing one kept virtual raster never leave it naming a missing tile", {
  dir <- withr::local_tempdir()
  target <- file.path(dir, "fit.vrt")
  writer <- function(target, n, helpers) {
    for (helper in helpers) eval(helper, globalenv())
    fixture <- tile_fixture(12, 7)
    broken <- 0
    for (i in seq_len(n)) {
      quillmar::window_regression(raster_of(fixture$responses),
        raster_of(fixture$predictors), radius = 1 + i %% 3, n_threads = 1,
        filename = target, overwrite = TRUE
      )
      # Missing tiles count only where the target still names them after
      # the look: the tiles of a result just replaced may go meanwhile.
      tiles <- sub("\\.vrt$", "-tiles", target)
      named <- quillmar:::vrt_tile_files(target, tiles)
      missing <- !all(file.exists(named))
      still <- identical(named, quillmar:::vrt_tile_files(target, tiles))
      broken <- broken + (missing && still)
    }
    broken
  }
  sessions <- lapply(1:2, function(i) {
    callr::r_bg(writer, args = list(target, 12, child_helpers()))
  })
  for (session in sessions) session$wait(timeout = 120000)
  broken <- vapply(sessions, function(session) {
    expect_false(session$is_alive())
    session$get_result()
  }, numeric(1))
  expect_identical(broken, c(0, 0))
  tiles <- file.path(dir, "fit-tiles")
  expect_true(all(file.exists(quillmar:::vrt_tile_files(target, tiles))))
  expect_identical(dim(terra::values(terra::rast(target))), c(84L, 6L))
  # Tiles a losing writer left are its leftovers once it has ended: the
  # next write removes them, and the folder holds the target's tiles alone.
  fixture <- tile_fixture(12, 7)
  window_regression(raster_of(fixture$responses),
    raster_of(fixture$predictors), n_threads = 1, filename = target,
    overwrite = TRUE
  )
  expect_setequal(file.path(tiles, list.files(tiles)),
    quillmar:::vrt_tile_files(target, tiles))
})

test_that("a second writer's commit waits for the first's, so that their files never mix", {
  local_sequential_plan()
  fixture <- tile_fixture(12, 7)
  fit <- function(radius, ...) {
    window_regression(raster_of(fixture$responses),
      raster_of(fixture$predictors), radius = radius, n_threads = 1, ...
    )
  }
  reference <- lapply(c(`2` = 2, `4` = 4), function(radius) {
    terra::values(fit(radius)[[1]], mat = FALSE)
  })
  dir <- withr::local_tempdir()
  target <- file.path(dir, "fit.envi")
  marker <- file.path(withr::local_tempdir(), "stalled")
  # The first writer stalls between the renames of its commit (its header
  # is in place, its data not yet), as a slow disk or a descheduled process
  # would; the second commits meanwhile, in this process.
  first <- callr::r_bg(function(path, marker, helpers) {
    for (helper in helpers) eval(helper, globalenv())
    renames <- 0
    namespace <- asNamespace("quillmar")
    unlockBinding("rename_file", namespace)
    assign("rename_file", function(from, to) {
      if (!grepl(".probe-", from, fixed = TRUE)) {
        renames <<- renames + 1
        if (renames == 2) {
          file.create(marker)
          Sys.sleep(3)
        }
      }
      file.rename(from, to)
    }, envir = namespace)
    fixture <- tile_fixture(12, 7)
    quillmar::window_regression(raster_of(fixture$responses),
      raster_of(fixture$predictors), radius = 2, n_threads = 1,
      filename = path
    )
    TRUE
  }, args = list(target, marker, child_helpers()))
  waited <- 0
  while (!file.exists(marker) && first$is_alive() && waited < 60) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  expect_true(file.exists(marker))
  fit(4, filename = target, overwrite = TRUE)
  first$wait(timeout = 60000)
  expect_true(first$get_result())
  written <- as_window_fit(terra::rast(target))
  radius <- as.character(written@settings$radius)
  expect_true(radius %in% names(reference))
  expect_equal(terra::values(written[[1]], mat = FALSE), reference[[radius]])
  expect_false(any(grepl("quillmar-", files_in(dir), fixed = TRUE)))
})

test_that("a token's owner is judged by its machine and process alone", {
  local_package_function("process_exists", function(pid) pid != 99999999L)
  host <- quillmar:::host_tag()
  cases <- list(
    list(name = sprintf(".a.quillmar-%s-99999999-ab.tif", host), dead = TRUE),
    list(name = ".a.quillmar-99999999-ab.tif", dead = TRUE),
    list(name = sprintf(".a.quillmar-%s-12-ab.tif", host), dead = FALSE),
    list(name = sprintf(".a.quillmar-%s-%d-ab.tif", host, Sys.getpid()),
      dead = FALSE),
    list(name = ".a.quillmar-elsewhere-99999999-ab.tif", dead = FALSE),
    list(name = ".a.quillmar-notes.tif", dead = FALSE)
  )
  for (case in cases) {
    expect_identical(
      quillmar:::dead_owners(case$name), if (case$dead) case$name else character(0),
      info = case$name
    )
  }
})
