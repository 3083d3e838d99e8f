// A client that took the proxy over dies without a chance to clean up (SIGKILL), also between two
// of the three value writes; the next one restores from the recovery record alone.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "network/proxy_settings.h"
#include "platform/fakes/temp_dir.h"
#include "platform/registry.h"

namespace network {
namespace {

using platform::Hive;
using platform::RegValue;
using namespace std::chrono_literals;

std::optional<RegValue> value(platform::RegistryStore& reg, const char* name) {
  return *reg.get_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name);
}

TEST(CrashRecovery, KilledOwnerIsRestoredByTheNextProcess) {
  using Values = std::vector<std::pair<const char*, std::optional<RegValue>>>;
  const Values cases[] = {
      {{"ProxyEnable", RegValue::dword(0)},
       {"ProxyServer", RegValue::sz("http=corp.example:8080;https=corp.example:8443")},
       {"ProxyOverride", RegValue::sz("<local>;*.corp.example")},
       {"AutoConfigURL", std::nullopt}},
      {{"ProxyEnable", std::nullopt},
       {"ProxyServer", std::nullopt},
       {"ProxyOverride", std::nullopt},
       {"AutoConfigURL", std::nullopt}},
      {{"ProxyEnable", RegValue::dword(1)},
       {"ProxyServer", RegValue::sz("")},
       {"ProxyOverride", std::nullopt},
       {"AutoConfigURL", RegValue::sz("http://wpad.corp.example/proxy.pac")}},
  };
  base::ignore_sigpipe();
  // 0: killed once the takeover is complete; 1 and 2: killed between the first and second, and
  // between the second and third of the three value writes.
  for (int crash_after : {0, 1, 2}) {
    for (const auto& before : cases) {
      SCOPED_TRACE(crash_after);
      platform::TempDir root;
      // Where the probe's registry is, as the client's: the file store under the machine state.
      auto reg = platform::make_file_registry(root.path() / "state" / "registry");
      for (const auto& [name, v] : before)
        if (v) {
          ASSERT_TRUE(reg->set_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name, *v));
        }

      base::ProcessOptions o;
      o.executable = NETWORK_TAKEOVER_PROBE;
      o.args = {"takeover", root.path().string()};
      if (crash_after > 0) o.args.insert(o.args.end(), {"--crash-after-writes", std::to_string(crash_after)});
      o.stderr_mode = base::StreamMode::kInherit;
      auto child = base::Child::spawn(o);
      ASSERT_TRUE(child) << child.error().text;
      std::string out;
      // A limit for a probe that works, however loaded the machine; the loop ends as soon as it speaks or ends.
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (out.find("taken\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        auto chunk = child->read(base::Child::Stream::kOut, 200ms);
        ASSERT_TRUE(chunk) << chunk.error().text;
        if (*chunk && (*chunk)->empty()) break;  // ended before taking over
        if (*chunk) out += **chunk;
      }
      if (crash_after == 0) {
        ASSERT_NE(out.find("taken\n"), std::string::npos) << "the probe did not take the proxy over";
        ASSERT_TRUE(child->kill(SIGKILL));
      } else {
        EXPECT_EQ(out, "") << "the probe was to die in the middle of its writes";
      }
      auto status = child->wait_for(60s);
      ASSERT_TRUE(status && *status);
      EXPECT_EQ((*status)->signal, SIGKILL);

      // The dead owner left its record behind, and the server it wrote first.
      auto taken = read_registry_proxy_state(*reg);
      ASSERT_TRUE(taken);
      EXPECT_EQ(taken->server, client_proxy_server());
      EXPECT_TRUE(std::filesystem::exists(root.path() / "data" / "windows-proxy-recovery.json"));

      base::ProcessOptions r;
      r.executable = NETWORK_TAKEOVER_PROBE;
      r.args = {"restore", root.path().string()};
      auto restored = base::run_process(r);
      ASSERT_TRUE(restored) << restored.error().text;
      EXPECT_TRUE(restored->success()) << restored->err;

      for (const auto& [name, v] : before) EXPECT_EQ(value(*reg, name), v) << name;
      EXPECT_FALSE(std::filesystem::exists(root.path() / "data" / "windows-proxy-recovery.json"));
      EXPECT_FALSE(std::filesystem::exists(root.path() / "data" / "windows-proxy-recovery.pending"));
    }
  }
}

}  // namespace
}  // namespace network
