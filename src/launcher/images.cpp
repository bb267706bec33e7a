/*
 * Loads the logo and resizes images for the launcher's window, treating a logo that cannot be read
 * as absent.
 */
#include "quelzo/launcher/images.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quelzo/logging/logging.hpp"

namespace quelzo::launcher {

cv::Mat scale_lanczos(const cv::Mat& image, cv::Size size) {
  cv::Mat scaled;
  cv::resize(image, scaled, size, 0, 0, cv::INTER_LANCZOS4);
  return scaled;
}

cv::Mat scale_to_height(const cv::Mat& image, int height) {
  // Keeps the proportions: 400 x 200 at height 50 gives 50 * 400 / 200 = 100. The image must have
  // rows.
  const int width = static_cast<int>(static_cast<long long>(height) * image.cols / image.rows);
  // A very narrow image could round down to width 0, which cv::resize() rejects.
  return scale_lanczos(image, cv::Size(std::max(width, 1), height));
}

std::optional<cv::Mat> load_logo(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  try {
    cv::Mat logo = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
    // imread() reports failure with an empty image, so it is turned into the exception handled
    // below.
    if (logo.empty()) throw std::runtime_error("cannot decode " + file.string());
    return logo;
  } catch (const std::exception& e) {
    logging::get_logger("launcher")->warn("Could not load logo: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace quelzo::launcher
