# The suite's thread bound: every call that leaves n_threads at its default
# counts the cores through parallelly::availableCores(), which honours the
# option mc.cores, so no test runs on more than two threads whatever the
# machine. The default rule itself is tested in test-threads.R, with this
# option changed where a case needs it.
options(mc.cores = 2L)
