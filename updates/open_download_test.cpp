// The manual download page: only the unsigned release of the last check, by its version, with a
// link the user may open, goes to the browser.
#include <gtest/gtest.h>

#include "platform/fakes/system_programs_fake.h"
#include "updates/constants.h"
#include "updates/install.h"

namespace updates {
namespace {

void offer(Updates& state, std::string url, std::string signature) {
  auto release = std::make_shared<Update>();
  release->version = "3.0.4";
  release->download_url = std::move(url);
  release->signature = std::move(signature);
  std::lock_guard lock(state.pending_lock);
  state.pending = PendingUpdate{release, std::nullopt};
}

std::string answer(const base::Status& s) { return s ? "ok" : s.error().text; }

TEST(ManualDownload, OpensOnlyTheUnsignedReleasesAllowedLinkForItsVersion) {
  Updates state;
  platform::FakeSystemPrograms programs;
  EXPECT_EQ(answer(update_open_download(state, "3.0.4", programs)), std::string(kCheckFirstText));

  offer(state, "http://downloads.example.com/setup.exe", " ");
  ASSERT_EQ(answer(update_open_download(state, "3.0.4", programs)), "ok");
  ASSERT_EQ(programs.calls.size(), 1u);
  EXPECT_EQ(programs.calls[0].program, "rundll32.exe");
  EXPECT_EQ(programs.calls[0].args,
            (std::vector<std::string>{"url.dll,FileProtocolHandler", "http://downloads.example.com/setup.exe"}));

  struct Case {
    const char* what;
    std::string url;
    std::string signature;
    std::string version;
  };
  const Case changed[] = {
      {"another version", "https://downloads.example.com/setup.exe", "", "3.0.5"},
      {"a signed release", "https://downloads.example.com/setup.exe", "SIG", "3.0.4"},
      {"an address host", "https://203.0.113.7/setup.exe", "", "3.0.4"},
      {"localhost", "https://localhost/setup.exe", "", "3.0.4"},
      {"credentials", "https://u:p@downloads.example.com/setup.exe", "", "3.0.4"},
      {"another scheme", "ftp://downloads.example.com/setup.exe", "", "3.0.4"},
  };
  for (const Case& c : changed) {
    SCOPED_TRACE(c.what);
    offer(state, c.url, c.signature);
    EXPECT_EQ(answer(update_open_download(state, c.version, programs)), std::string(kDownloadInfoChangedText));
  }
  EXPECT_EQ(programs.calls.size(), 1u);

  offer(state, "https://downloads.example.com/setup.exe", "");
  programs.start_failures["rundll32.exe"] = true;
  EXPECT_EQ(answer(update_open_download(state, "3.0.4", programs)), std::string(kOpenLinkText));
}

}  // namespace
}  // namespace updates
