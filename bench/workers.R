# Processes for timed tiled runs: every package loaded before the clock
# starts (loading terra alone takes seconds), and local worker processes
# started with theirs.

load_packages <- function() {
  for (package in c("quillmar", "terra", "future", "progressr")) {
    loadNamespace(package)
  }
}

# `n` local worker processes as the future plan, with the packages loaded.
start_workers <- function(n) {
  cluster <- parallelly::makeClusterPSOCK(n)
  future::plan(future::cluster, workers = cluster)
  parallel::clusterEvalQ(cluster, {
    loadNamespace("quillmar")
    loadNamespace("terra")
    NULL
  })
  cluster
}
