#!/bin/sh
# Builds the documentation website into docs/ (reference by task, the
# vignettes as articles, the README as home page), offline, then renders
# pages with headless Chromium and fails if one is missing or blank.
#
# Usage: sh tools/site.sh      then open docs/index.html in a browser.
set -eu
cd "$(dirname "$0")/.."
. tools/prelude.sh
install_missing_deps r-cran-pkgdown chromium r-cran-png libjs-mathjax

# pkgdown.internet = FALSE is pkgdown's own switch for not asking CRAN (the
# sidebar's links, release dates); the site has no url:, so nothing else in
# the build needs the network. The package is installed into a temporary
# library first, and the site is built from that installation. Pages load
# nothing from the network either: pkgdown/templates/head.html replaces the
# libraries pkgdown takes from CDNs with pkgdown/assets/offline.js.
rm -rf docs
Rscript -e '
  options(pkgdown.internet = FALSE)
  pkgdown::build_site(preview = FALSE)
'

# The README links the benchmark and hardening notes, which pkgdown does not
# render; pkgdown turns those links into .html, so the notes go there too.
render_note() {
  page="docs/${1%.md}.html"
  mkdir -p "$(dirname "$page")"
  pandoc "$1" --from gfm --to html5 --standalone \
    --metadata pagetitle="$2" --css "$3" -o "$page"
  # Links between the notes and to the README: the README is the home page.
  sed -i -e 's#\.md"#.html"#g' \
    -e 's#href="\(\(\.\./\)*\)README\.html"#href="\1index.html"#g' "$page"
}
cp tools/site-note.css docs/site-note.css
render_note bench/README.md "quillmar benchmarks" ../site-note.css
render_note tools/hardening/README.md "quillmar hardening" ../../site-note.css

Rscript tools/site-screenshots.R docs
