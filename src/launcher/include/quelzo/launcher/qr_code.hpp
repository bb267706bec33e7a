#pragma once
// QR codes of the front end's address: as text for the console and as an image for the window.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace quelzo::launcher {

enum class QrErrorCorrection { L, M };

// The modules of one symbol, without quiet zone.
struct QrCode {
  int version = 0;
  int size = 0;                       // modules per side
  std::vector<std::uint8_t> modules;  // row by row, 1 = dark
  bool dark(int row, int column) const { return modules[static_cast<std::size_t>(row * size + column)] != 0; }
};

// The smallest symbol that holds the text at that level; absent when none does.
std::optional<QrCode> encode_qr(const std::string& text, QrErrorCorrection level);

// Two module rows per line, for a dark console: a full block where both modules are light, an upper or lower half
// block where only that one is light, a no-break space where both are dark. The quiet zone is light; below the
// last row of an odd count nothing is drawn.
std::string render_console_qr(const QrCode& code, int quiet_zone = 4);

// Black modules on white, `module_pixels` square each, with the quiet zone; one grey channel.
cv::Mat render_qr_image(const QrCode& code, int module_pixels = 8, int quiet_zone = 3);

}  // namespace quelzo::launcher
