// Window moment images: one summed-area table per sum the window regression needs.
#ifndef QUILLMAR_MOMENT_IMAGES_H
#define QUILLMAR_MOMENT_IMAGES_H

#include "numeric_config.h"
#include "integral_image.h"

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

// Builds the images one after another, releasing each product grid before the
// next image starts, so at most one product grid exists at any time.
MomentImages build_moment_images(const arma::mat& finite_mask,
                                 const std::vector<arma::mat>& centred_responses,
                                 const std::vector<arma::mat>& centred_predictors);

}  // namespace quillmar

#endif
