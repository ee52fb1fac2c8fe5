# The names a write leaves beside its target while it runs, and the removal
# of those a process left when it died (SIGKILL, a lost machine), which no
# `on.exit()` of its own can remove.

# A token unique to one write: this machine, this process and a random part,
# `quillmar-<host>-<pid>-<hex>`. Every temporary file and folder of the
# write, and every tile a kept virtual raster names, carries it, so that a
# later write can tell whose a leftover is and whether its owner still
# runs. The random part comes from tempfile(), which leaves the session's
# random numbers alone.
write_token <- function() {
  sprintf(
    "quillmar-%s-%d-%s", host_tag(), Sys.getpid(),
    sub("^file", "", basename(tempfile("")))
  )
}

# This machine's name with nothing but letters and digits, so that a token
# splits back into its parts; another machine's leftovers on a shared file
# system are never judged by this machine's processes.
host_tag <- function() {
  tag <- gsub("[^A-Za-z0-9]", "", Sys.info()[["nodename"]])
  if (nzchar(tag)) substr(tag, 1, 32) else "host"
}

# The owners of the tokens in `names`: a data frame of `host` and `pid`
# (NA where a name holds no token). Names written before tokens named the
# machine carry only `quillmar-<pid>-<hex>`, and count as this machine's.
token_owners <- function(names) {
  pattern <- "quillmar-([A-Za-z0-9]+)-([0-9]+)-([0-9a-f]+)"
  legacy <- "quillmar-([0-9]+)-([0-9a-f]+)(?![-0-9a-f])"
  host <- rep(NA_character_, length(names))
  pid <- rep(NA_integer_, length(names))
  current <- regmatches(names, regexec(pattern, names))
  earlier <- regmatches(names, regexec(legacy, names, perl = TRUE))
  for (i in seq_along(names)) {
    if (length(current[[i]]) == 4) {
      host[[i]] <- current[[i]][[2]]
      pid[[i]] <- suppressWarnings(as.integer(current[[i]][[3]]))
    } else if (length(earlier[[i]]) == 3) {
      host[[i]] <- host_tag()
      pid[[i]] <- suppressWarnings(as.integer(earlier[[i]][[2]]))
    }
  }
  data.frame(host = host, pid = pid, stringsAsFactors = FALSE)
}

# Whether the owner of a token may still be writing: always where it is
# another machine's, this process, or where this machine cannot say
# (neither `/proc` nor the ps package). A reused pid keeps a leftover a
# while longer, which costs room, never a file.
owner_may_run <- function(host, pid) {
  if (is.na(pid) || !identical(host, host_tag()) || pid == Sys.getpid()) {
    return(TRUE)
  }
  process_exists(pid)
}

# A seam of its own, so that tests can pretend a process is gone.
process_exists <- function(pid) {
  if (dir.exists("/proc/self")) {
    return(dir.exists(file.path("/proc", pid)))
  }
  if (requireNamespace("ps", quietly = TRUE)) {
    return(pid %in% ps::ps_pids())
  }
  TRUE
}

# Removes, from the folder `dir`, the hidden temporary files and folders
# (`.<name>.quillmar-<token>...`) of writes whose process is gone, and from
# the tile folder `tiles` (of a kept virtual raster, or NULL) the tiles of
# such writes that the virtual raster `vrt` does not name (a write killed
# after it moved its tiles there, or one whose rename another writer's
# followed). Nothing that a running process or the current result may
# still read goes.
remove_leftovers <- function(dir, tiles = NULL, vrt = NULL) {
  names <- list.files(dir, all.files = TRUE, no.. = TRUE)
  hidden <- names[startsWith(names, ".") & grepl(".quillmar-", names,
    fixed = TRUE
  )]
  unlink(file.path(dir, dead_owners(hidden)), recursive = TRUE)
  locks <- file.path(dir, hidden[endsWith(hidden, ".quillmar-lock")])
  for (lock in locks) {
    if (commit_lock_gone(lock)) unlink(lock, recursive = TRUE)
  }
  if (!is.null(tiles) && dir.exists(tiles)) {
    tile_names <- list.files(tiles, all.files = TRUE, no.. = TRUE)
    tile_names <- tile_names[startsWith(tile_names, "quillmar-")]
    dead <- file.path(tiles, dead_owners(tile_names))
    # The tiles the current result reads stay, whoever wrote them.
    dead <- dead[!same_files(dead, vrt_tile_files(vrt, tiles))]
    unlink(dead[!dir.exists(dead)])
  }
  invisible(dir)
}

dead_owners <- function(names) {
  owners <- token_owners(names)
  gone <- !is.na(owners$pid) & !mapply(owner_may_run, owners$host, owners$pid)
  names[gone]
}

# The commit lock of the target at `path` (see take_commit_lock()).
commit_lock <- function(path) {
  file.path(dirname(path), paste0(".", basename(path), ".quillmar-lock"))
}

# Whether a commit lock's owner is gone: its token names a dead process,
# or it names none ten seconds after the lock was made (its owner died
# between making the lock and naming itself).
commit_lock_gone <- function(lock) {
  owners <- list.files(lock, all.files = TRUE, no.. = TRUE)
  if (length(owners) == 0) {
    made <- file.mtime(lock)
    return(!is.na(made) &&
      difftime(Sys.time(), made, units = "secs") > 10)
  }
  length(dead_owners(owners[[1]])) == 1
}
