/*
 * Turns a text into a QR code and draws it, either as console text or as a grey image. encode_qr
 * delivers a grid of modules, row by row, and both renderers read it through the code's size and
 * dark() and add the light margin themselves.
 */
#include "quelzo/launcher/qr_code.hpp"

#include <memory>

#include <qrencode.h>

namespace quelzo::launcher {

std::optional<QrCode> encode_qr(const std::string& text, QrErrorCorrection level) {
  const QRecLevel ec = level == QrErrorCorrection::L ? QR_ECLEVEL_L : QR_ECLEVEL_M;
  // Version 0 asks for the smallest version that fits; the encoder splits the text into the modes that need the
  // fewest bits (digits of the address in numeric mode), case kept.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> encoded(
      QRcode_encodeString(text.c_str(), /*version=*/0, ec, QR_MODE_8, /*casesensitive=*/1), &QRcode_free);
  if (!encoded) return std::nullopt;
  QrCode code{.version = encoded->version, .size = encoded->width,
              .modules = std::vector<std::uint8_t>(static_cast<std::size_t>(encoded->width * encoded->width))};
  // Only the lowest bit tells dark from light; the encoder uses the higher bits for notes on the
  // kind of module.
  for (std::size_t i = 0; i < code.modules.size(); ++i) code.modules[i] = encoded->data[i] & 1;
  return code;
}

// One character covers two rows, and light modules are the ones painted, so the text suits light
// writing on a dark console. Size 21 with a margin of 4 gives side 29 and thus 15 lines; the last
// line's lower half is row 29, outside the picture, and stays unpainted.
std::string render_console_qr(const QrCode& code, int quiet_zone) {
  const int side = code.size + 2 * quiet_zone;
  const auto light = [&](int row, int column) {
    if (row >= side) return false;
    const int r = row - quiet_zone;
    const int c = column - quiet_zone;
    if (r < 0 || c < 0 || r >= code.size || c >= code.size) return true;
    return !code.dark(r, c);
  };
  std::string text;
  for (int row = 0; row < side; row += 2) {
    for (int column = 0; column < side; ++column) {
      const bool upper = light(row, column);
      const bool lower = light(row + 1, column);
      if (upper && lower) text += "\u2588";
      else if (upper) text += "\u2580";
      else if (lower) text += "\u2584";
      else text += "\u00a0";
    }
    text += '\n';
  }
  return text;
}

cv::Mat render_qr_image(const QrCode& code, int module_pixels, int quiet_zone) {
  // Size 21, margin 4 and 10 pixels per module give (21 + 8) * 10 = 290 pixels a side.
  const int side = (code.size + 2 * quiet_zone) * module_pixels;
  cv::Mat image(side, side, CV_8UC1, cv::Scalar(255));
  for (int r = 0; r < code.size; ++r)
    for (int c = 0; c < code.size; ++c)
      if (code.dark(r, c))
        image(cv::Rect((c + quiet_zone) * module_pixels, (r + quiet_zone) * module_pixels, module_pixels,
                       module_pixels)) = 0;
  return image;
}

}  // namespace quelzo::launcher
