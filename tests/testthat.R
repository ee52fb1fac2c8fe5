library(testthat)
library(quillmar)

test_check("quillmar")
