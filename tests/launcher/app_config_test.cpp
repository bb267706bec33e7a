/*
 * Checks how the launcher turns its command line and surroundings into settings. Words from the
 * command line are parsed first, and the mode is then chosen from the parsed switches and from
 * whether the program is packaged. The remaining tests cover the missing display, the address
 * shown to users and the lookup of the local address.
 */
#include "quelzo/launcher/app_config.hpp"

#include <gtest/gtest.h>

namespace quelzo::launcher {
namespace {

struct ModeCase {
  std::string name;
  std::vector<std::string> arguments;
  bool packaged;
  std::string mode;
  bool console;
};

class Switches : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Switches, StandAnywhereAndDecideModeAndConsole) {
  const auto& c = GetParam();
  const CommandLine command_line = parse_command_line(c.arguments);
  EXPECT_EQ(choose_mode(command_line, c.packaged), c.mode);
  EXPECT_EQ(command_line.console, c.console);
  // No case in the table passes --backend-only, so the flag must stay off throughout.
  EXPECT_FALSE(command_line.backend_only);
}

// Without a mode switch the packaging decides; with both switches prod wins in either order. The
// word --devx shows that a switch must match whole, not by its beginning.
INSTANTIATE_TEST_SUITE_P(
    Launcher, Switches,
    ::testing::Values(ModeCase{"PackagedDefaultsToProd", {}, true, "prod", false},
                      ModeCase{"TreeDefaultsToDev", {}, false, "dev", false},
                      ModeCase{"DevInThePackage", {"--dev"}, true, "dev", false},
                      ModeCase{"ProdInTheTree", {"--prod"}, false, "prod", false},
                      ModeCase{"ProdWinsOverDev", {"--dev", "--prod"}, false, "prod", false},
                      ModeCase{"ProdWinsInAnyOrder", {"--prod", "x", "--dev"}, true, "prod", false},
                      ModeCase{"ConsoleAfterOtherWords", {"something", "--console"}, true, "prod", true},
                      ModeCase{"NoGui", {"--no-gui", "--dev"}, true, "dev", true},
                      ModeCase{"Headless", {"--headless"}, false, "dev", true},
                      ModeCase{"UnknownSwitchesIgnored", {"--verbose", "-x", "--devx"}, false, "dev", false}),
    [](const auto& info) { return info.param.name; });

// The parameterised suite is registered as Launcher/Switches, so this plain test can use the bare
// name beside it.
TEST(Switches, BackendOnlyIsFoundAnywhere) {
  EXPECT_TRUE(parse_command_line({"--console", "--backend-only"}).backend_only);
  EXPECT_FALSE(parse_command_line({"--backend"}).backend_only);
}

TEST(Display, AbsentOrEmptyMeansNone) {
  EXPECT_TRUE(display_missing(std::nullopt));
  EXPECT_TRUE(display_missing(""));
  EXPECT_FALSE(display_missing(":0"));
}

// The untouched default mode gives port 5001; only setting dev changes it to 5173.
TEST(AppConfig, UrlUsesTheFrontEndPortOnlyInDevMode) {
  AppConfig config;
  config.local_ip = "192.168.1.20";
  EXPECT_EQ(config.url(), "http://192.168.1.20:5001");
  config.mode = "dev";
  EXPECT_EQ(config.url(), "http://192.168.1.20:5173");
  EXPECT_EQ(config.url_port(), 5173);
}

// The address depends on the machine, so only its form is checked.
TEST(LocalIp, IsANumericAddress) {
  const std::string ip = get_local_ip();
  EXPECT_NE(ip, "localhost");
  EXPECT_NE(ip.find('.'), std::string::npos);
}

}  // namespace
}  // namespace quelzo::launcher
