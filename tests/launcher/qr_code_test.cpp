#include "quelzo/launcher/qr_code.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/imgproc.hpp>
#include <opencv2/wechat_qrcode.hpp>

#include "quelzo/launcher/images.hpp"
#include "quelzo/launcher/launcher.hpp"
#include "support/log_capture.hpp"

namespace quelzo::launcher {
namespace {

const std::string URL = "http://192.168.1.20:5001";

// The decoder without its detection models: the classic finder-pattern search.
std::string decode(const cv::Mat& image) {
  cv::wechat_qrcode::WeChatQRCode detector;
  const auto found = detector.detectAndDecode(image);
  // No symbol, or more than one, gives an empty string, so a comparison with URL fails either way.
  return found.size() == 1 ? found.front() : "";
}

// The console text back as an image: one pixel per module, light where the text draws light.
cv::Mat console_text_to_image(const std::string& text, int* columns_out, int* lines_out) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < line.size();) {
      const auto lead = static_cast<unsigned char>(line[i]);
      // The lead byte gives the UTF-8 length: the no-break space starts with 0xC2 and takes two
      // bytes, the block characters start with 0xE2 and take three.
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
      cells.push_back(line.substr(i, length));
      i += length;
    }
    lines.push_back(cells);
  }
  *lines_out = static_cast<int>(lines.size());
  *columns_out = static_cast<int>(lines.front().size());
  // Each text line carries two module rows, so 17 lines give 34 image rows. The width comes from
  // the first line, so the text must not be empty.
  cv::Mat image(2 * *lines_out, *columns_out, CV_8UC1, cv::Scalar(0));
  for (int l = 0; l < *lines_out; ++l) {
    EXPECT_EQ(static_cast<int>(lines[l].size()), *columns_out) << "line " << l;
    for (int c = 0; c < static_cast<int>(lines[l].size()); ++c) {
      const std::string& cell = lines[l][c];
      // A full block lights both halves, U+2580 the upper one and U+2584 the lower one; a no-break
      // space leaves both dark.
      const bool upper = cell == "\u2588" || cell == "\u2580";
      const bool lower = cell == "\u2588" || cell == "\u2584";
      EXPECT_TRUE(upper || lower || cell == "\u00a0") << "unexpected character at " << l << "," << c;
      image.at<uchar>(2 * l, c) = upper ? 255 : 0;
      image.at<uchar>(2 * l + 1, c) = lower ? 255 : 0;
    }
  }
  return image;
}

TEST(ConsoleQr, IsTheSmallestLevelMSymbolWithAFourModuleQuietZoneTwoRowsPerLine) {
  const auto code = encode_qr(URL, QrErrorCorrection::M);
  ASSERT_TRUE(code);
  // 24 bytes do not fit version 1 at level M (14 bytes at most); version 2 is 25 modules wide.
  EXPECT_EQ(code->version, 2);
  const std::string text = render_console_qr(*code, 4);
  int columns = 0;
  int lines = 0;
  cv::Mat image = console_text_to_image(text, &columns, &lines);
  EXPECT_EQ(columns, 25 + 8);
  EXPECT_EQ(lines, (25 + 8 + 1) / 2);
  // The quiet zone is light: the first two lines are full blocks throughout.
  EXPECT_EQ(cv::countNonZero(image.rowRange(0, 4)), 4 * columns);
  // Below the odd last module row nothing is drawn.
  EXPECT_EQ(cv::countNonZero(image.row(image.rows - 1)), 0);
  cv::Mat large;
  // The 34th row is only padding and is cut off. Nearest neighbour turns each module into a
  // hard-edged 8 by 8 square.
  cv::resize(image.rowRange(0, 33), large, {}, 8, 8, cv::INTER_NEAREST);
  EXPECT_EQ(decode(large), URL);
}

TEST(WindowQr, IsLevelLWithEightPixelModulesAndAThreeModuleQuietZoneScaledTo250) {
  const auto code = encode_qr(URL, QrErrorCorrection::L);
  ASSERT_TRUE(code);
  const cv::Mat image = render_qr_image(*code, 8, 3);
  // Three quiet modules on either side add six; a 25-module symbol gives 31 * 8 = 248 pixels.
  EXPECT_EQ(image.cols, (code->size + 6) * 8);
  EXPECT_EQ(image.at<uchar>(0, 0), 255);
  EXPECT_EQ(image.at<uchar>(3 * 8, 3 * 8), 0);  // the top-left finder's corner
  const cv::Mat shown = scale_lanczos(image, {250, 250});
  EXPECT_EQ(shown.size(), cv::Size(250, 250));
  EXPECT_EQ(decode(shown), URL);
}

TEST(Images, ScalingToAHeightKeepsTheAspectRoundedDown) {
  const cv::Mat logo(300, 701, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  const cv::Mat scaled = scale_to_height(logo, 100);
  // 701 * 100 / 300 is 233.67, and the fraction is dropped.
  EXPECT_EQ(scaled.size(), cv::Size(233, 100));
  EXPECT_EQ(scaled.channels(), 4);
}

TEST(ConsoleBanner, SaysWhereToConnectWithTheCodeOnStandardOutput) {
  AppConfig config;
  config.local_ip = "192.168.1.20";
  QuelzoLauncher launcher(config, {}, {}, {}, {});
  support::LogCapture capture("launcher", {.replace_sinks = true});
  std::ostringstream qr;
  // The code goes to the stream passed in and the text around it to the log, so the two are
  // checked apart.
  launcher.print_console_banner(qr);

  const std::string rule(60, '=');
  std::vector<std::string> messages;
  for (const auto& line : capture.lines()) messages.push_back(line.message);
  // The whole list is compared, so an added, missing or reordered line fails too.
  EXPECT_EQ(messages, (std::vector<std::string>{rule, "QUELZO DESKTOP", rule,
                                                "Accédez à l'application depuis votre smartphone:", "   " + URL,
                                                "Scannez ce QR Code:", "IP locale: 192.168.1.20", "Port: 5001",
                                                "Mode: PROD", rule, "Appuyez sur Ctrl+C pour arrêter le serveur",
                                                rule}));
  EXPECT_EQ(qr.str(), render_console_qr(*encode_qr(URL, QrErrorCorrection::M), 4));
}

TEST(ConsoleBanner, DevModeShowsTheFrontEndPort) {
  AppConfig config;
  config.mode = "dev";
  config.local_ip = "10.0.0.7";
  QuelzoLauncher launcher(config, {}, {}, {}, {});
  support::LogCapture capture("launcher", {.replace_sinks = true});
  std::ostringstream qr;
  launcher.print_console_banner(qr);
  // Dev mode puts 5173 in both the address and the port line, and the mode is printed in capitals
  // though the setting is lower case.
  EXPECT_TRUE(capture.contains("   http://10.0.0.7:5173"));
  EXPECT_TRUE(capture.contains("Port: 5173"));
  EXPECT_TRUE(capture.contains("Mode: DEV"));
}

}  // namespace
}  // namespace quelzo::launcher
