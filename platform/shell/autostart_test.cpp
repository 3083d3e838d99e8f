/*
 * Tests the autostart entry in a scratch directory: the round trip from enable to disable, an
 * entry hidden by hand, and the quoting of program paths. The fixture removes the directory before
 * and after each of its tests, so they start with nothing on disk.
 */
#include "platform/shell/autostart.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart.
    dir_ = fs::temp_directory_path() / ("corvane-autostart-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AutostartTest, EnableWritesAnEntryAndDisableRemovesIt) {
  Autostart autostart(dir_ / "autostart", "com.corvane.app.x", "/opt/corvane/corvane_desktop",
                      "岚帆加速器");
  // The directory does not exist yet either; comparing with false also fails if the call returns
  // an error.
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(autostart.entry_path(), dir_ / "autostart" / "com.corvane.app.x.desktop");
  const std::string text = *storage::read_file_nofollow(autostart.entry_path());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/corvane/corvane_desktop\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=岚帆加速器\n"), std::string::npos);
  ASSERT_TRUE(autostart.enable().has_value());  // twice is fine
  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable().has_value());  // already off
}

TEST_F(AutostartTest, AnEntryTheUserHidIsOff) {
  Autostart autostart(dir_, "app", "/bin/app", "app");
  // SetUp only clears the directory, and a file stream does not create one.
  fs::create_directories(dir_);
  std::ofstream(autostart.entry_path()) << "[Desktop Entry]\nExec=/bin/app\nHidden=true\n";
  EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(DesktopExec, QuotesPathsSoTheyStayOneProgram) {
  EXPECT_EQ(desktop_exec_quote("/opt/a b/app"), "\"/opt/a b/app\"");
  // Two backslashes go before the dollar sign, the backtick and the quote, while the backslash
  // itself becomes four.
  EXPECT_EQ(desktop_exec_quote("/opt/$HOME`x`/a\"b\\c"),
            "\"/opt/\\\\$HOME\\\\`x\\\\`/a\\\\\"b\\\\\\\\c\"");
  EXPECT_EQ(desktop_exec_quote("/opt/100%/app"), "\"/opt/100%%/app\"");
  EXPECT_EQ(desktop_exec_quote("/opt/a\nInjected=1"), "\"/opt/aInjected=1\"");
}

}  // namespace
}  // namespace platform::shell
