# GDAL creation options as the writer takes them, `KEY=value` strings.

# The keys of GDAL creation options (`KEY=value`), in capitals as GDAL
# compares them.
creation_option_keys <- function(gdal) {
  toupper(sub("=.*$", "", gdal))
}

# The value of creation option `key` in `gdal`, or NULL.
creation_option_value <- function(gdal, key) {
  given <- gdal[creation_option_keys(gdal) == key]
  if (length(given) == 0) NULL else sub("^[^=]*=", "", given[[length(given)]])
}
