// Build order of the window moment images.
#include "moment_images.h"

namespace quillmar {

namespace {

IntegralImage product_image(const arma::mat& left, const arma::mat& right) {
  const arma::mat product = left % right;
  return IntegralImage(product);
}

}  // namespace

MomentImages build_moment_images(const arma::mat& finite_mask,
                                 const std::vector<arma::mat>& centred_responses,
                                 const std::vector<arma::mat>& centred_predictors) {
  const std::size_t n_responses = centred_responses.size();
  const std::size_t n_predictors = centred_predictors.size();
  MomentImages images;
  images.count_image = IntegralImage(finite_mask);

  images.y_images.resize(n_responses);
  images.yy_images.resize(n_responses);
  for (std::size_t r = 0; r < n_responses; ++r) {
    images.y_images[r] = IntegralImage(centred_responses[r]);
    images.yy_images[r] = product_image(centred_responses[r], centred_responses[r]);
  }

  images.x_images.resize(n_predictors);
  images.xx_images.assign(n_predictors, std::vector<IntegralImage>(n_predictors));
  images.xy_images.assign(n_predictors, std::vector<IntegralImage>(n_responses));
  for (std::size_t j = 0; j < n_predictors; ++j) {
    images.x_images[j] = IntegralImage(centred_predictors[j]);
    for (std::size_t r = 0; r < n_responses; ++r) {
      images.xy_images[j][r] = product_image(centred_predictors[j], centred_responses[r]);
    }
    for (std::size_t k = j; k < n_predictors; ++k) {
      images.xx_images[j][k] = product_image(centred_predictors[j], centred_predictors[k]);
    }
  }
  return images;
}

}  // namespace quillmar
