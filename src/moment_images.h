// Window moment images: one summed-area table per sum the window regression needs.
#ifndef QUILLMAR_MOMENT_IMAGES_H
#define QUILLMAR_MOMENT_IMAGES_H

#include "numeric_config.h"
#include "integral_image.h"

#include <functional>
#include <vector>

namespace quillmar {

// Images of the valid-cell mask and of the centred grids, their squares and
// cross products. Pair images are indexed predictor first; xx_images[j][k] is
// built only for k >= j, the slots below the diagonal stay empty.
struct MomentImages {
  IntegralImage count_image;
  std::vector<IntegralImage> y_images;
  std::vector<IntegralImage> yy_images;
  std::vector<IntegralImage> x_images;
  std::vector<std::vector<IntegralImage>> xx_images;
  std::vector<std::vector<IntegralImage>> xy_images;
};

// Builds every image in a fixed order (the count, then per response y and
// yy, then per predictor x, its xy and its xx row); product images read the
// two grids directly, so no product grid is made. Each table is the same bit
// for bit whatever the team. On one thread each image is built whole in
// turn, a chunk of columns at a time; a team shares every image, each
// worker a strip of rows of each, a chunk of columns of all of them per
// parallel region (see build_in_strips() in the source). `between_rounds`
// runs on the calling thread between two chunks (and, on one thread,
// between two images) and may throw to stop the build; every table,
// finished or not, is then released. `columns_per_chunk` above 0 stands in
// for the chunk the builder chooses (about 2^21 cells a thread), so that a
// test can make a small grid take many chunks.
MomentImages build_moment_images(const Grid& finite_mask,
                                 const std::vector<Grid>& centred_responses,
                                 const std::vector<Grid>& centred_predictors,
                                 int team_size = 1,
                                 const std::function<void()>& between_rounds = nullptr,
                                 GridIndex columns_per_chunk = 0);

}  // namespace quillmar

#endif
