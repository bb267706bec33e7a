#pragma once
// The window's images: the logo and the QR code, resampled with Lanczos.
#include <filesystem>
#include <optional>

#include <opencv2/core/mat.hpp>

namespace quelzo::launcher {

// Lanczos resampling over 8 x 8 neighbours.
cv::Mat scale_lanczos(const cv::Mat& image, cv::Size size);

// To that height with the aspect kept: width = height x image width / image height, rounded down.
cv::Mat scale_to_height(const cv::Mat& image, int height);

// The logo with its alpha channel. Absent without the file; a file that cannot be read logs
// "Could not load logo: <error>" and gives none.
std::optional<cv::Mat> load_logo(const std::filesystem::path& file);

}  // namespace quelzo::launcher
