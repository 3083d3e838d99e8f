// The installation as corvane_desktop wires it: the installer stand-in starts only after the
// engine stopped and the user's proxy settings came back, the client then leaves on disk no more
// than a quit does and ends with exit code 0; a package that cannot be installed leaves the
// connection as it was.
#include <algorithm>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/program/services.h"
#include "app/program/testing/wired_program.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/testing/connect_proxy.h"
#include "base/testing/test_https_server.h"
#include "engine/connection_log.h"
#include "engine/engine_state.h"
#include "engine/lifecycle.h"
#include "lines/testing/connect_fixture.h"
#include "network/proxy_settings.h"
#include "platform/installer_launch.h"
#include "platform/registry.h"
#include "updates/cache.h"
#include "updates/constants.h"
#include "ui/description/permissions.h"

namespace program {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Hive;
using platform::RegValue;
using testsupport::ScriptedResponse;

std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(CORVANE_UPDATE_FIXTURES) / name, std::ios::binary);
  EXPECT_TRUE(in) << "missing update fixture " << name << " (scripts/setup makes it)";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The system's launch (the installer stand-in) with the end of the process asked of the shell,
// as the program's own quit does, so the test sees the exit code without losing its process. The
// real end runs nothing after it, so what is on disk at that moment is what the client leaves.
class ShellEndingLaunch final : public platform::InstallerLaunch {
 public:
  struct AtStart {
    bool kernel_gone = false;
    bool proxy_enabled = true;
    bool exiting = false;
  };

  ShellEndingLaunch(std::unique_ptr<platform::InstallerLaunch> real, platform::shell::HeadlessShell& shell)
      : real_(std::move(real)), shell_(shell) {}

  std::vector<std::string> own_arguments() const override { return {"--minimized"}; }
  std::optional<std::string> system_root() const override { return std::nullopt; }
  base::Status start(const fs::path& program, const std::string& parameters) override {
    {
      std::lock_guard lock(lock_);
      at_start_ = observe ? std::optional(observe()) : std::nullopt;
      started_ = program;
    }
    return real_->start(program, parameters);
  }
  void end_process(int code) override {
    {
      std::lock_guard lock(lock_);
      at_end_ = observe_end ? std::optional(observe_end()) : std::nullopt;
    }
    shell_.request_exit(code);
  }

  std::optional<AtStart> at_start() const {
    std::lock_guard lock(lock_);
    return at_start_;
  }
  std::optional<fs::path> started() const {
    std::lock_guard lock(lock_);
    return started_;
  }
  struct AtEnd {
    bool instance_socket = false;
    bool shell_cleaned_up = false;
  };
  std::optional<AtEnd> at_end() const {
    std::lock_guard lock(lock_);
    return at_end_;
  }

  std::function<AtStart()> observe;
  std::function<AtEnd()> observe_end;

 private:
  std::unique_ptr<platform::InstallerLaunch> real_;
  platform::shell::HeadlessShell& shell_;
  mutable std::mutex lock_;
  std::optional<AtStart> at_start_;
  std::optional<AtEnd> at_end_;
  std::optional<fs::path> started_;
};

class UpdateWiring : public testing::WiredProgram {
 protected:
  void SetUp() override {
    if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
    install_client();
    registry_ = platform::make_file_registry(*install_.paths.platform_state_dir() / "registry");
    record_ = install_.root.path() / "installer-record.jsonl";
    ::setenv(platform::kInstallerRecordSetting, record_.c_str(), 1);

    auto& services = make_services(OperatorTarget{operator_.origin(), authority_.ca_file()});
    services.set_updater_public_key(fixture("test.pub.b64"));
    auto launch = std::make_unique<ShellEndingLaunch>(
        platform::make_installer_launch(*platform::default_system_programs_dir()), *shell_);
    launch_ = launch.get();
    launch_->observe = [this] {
      auto state = network::read_registry_proxy_state(*registry_);
      return ShellEndingLaunch::AtStart{kernel_slot_empty(), state && state->enabled == 1u, exiting()};
    };
    launch_->observe_end = [this] {
      return ShellEndingLaunch::AtEnd{fs::exists(instance_socket()), shell_->cleaned_up_before_exit()};
    };
    services.set_installer_launch(std::move(launch));
    ASSERT_TRUE(start());
    for (auto [name, value] : {std::pair{"ProxyEnable", RegValue::dword(0)},
                               std::pair{"ProxyServer", RegValue::sz("corp.example:8080")}}) {
      ASSERT_TRUE(registry_->set_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name, value));
    }
  }
  void TearDown() override {
    ::unsetenv(platform::kInstallerRecordSetting);
    WiredProgram::TearDown();
  }

  // The operator offers 3.0.4 with the signature `signature`, and the cache already holds `package`.
  void offer_cached(const std::string& package, const std::string& signature) {
    operator_.on("GET", "/api/client/updates/windows/x86_64/3.0.3",
                 ScriptedResponse::json(200, json{{"version", "3.0.4"},
                                                  {"url", "https://downloads.example.com/corvane-3.0.4.exe"},
                                                  {"signature", base::base64_encode(fixture(signature))}}
                                                 .dump()));
    auto cache = updates::UpdateCache::open(install_.paths);
    ASSERT_TRUE(cache) << cache.error().text;
    ASSERT_TRUE(cache->store_package(fixture(package), "3.0.4"));
    auto offered = call("update_check");
    ASSERT_TRUE(offered) << offered.error().text;
    EXPECT_EQ(offered->at("cached"), true);
  }
  void connect_with_system_proxy() {
    lines::testing::store_account_lines(install_.paths,
                                        {{"a", lines::testing::ConnectHarness::http_line("Line a", line_.port())}});
    auto connected = call("node_connect", {{"id", "a"}, {"systemProxy", true}});
    ASSERT_TRUE(connected) << connected.error().text;
    ASSERT_FALSE(kernel_slot_empty());
    ASSERT_TRUE(proxy_enabled());
  }
  bool kernel_slot_empty() {
    auto& engine = app_->context().state.get<engine::Runtime>();
    std::lock_guard lock(engine.local_kernel_lock);
    return engine.local_kernel == nullptr;
  }
  bool proxy_enabled() {
    auto state = network::read_registry_proxy_state(*registry_);
    return state && state->enabled == 1u;
  }
  bool exiting() { return app_->context().state.get<engine::Lifecycle>().exiting.load(); }
  fs::path instance_socket() const { return *install_.paths.runtime_dir() / "corvane-desktop.sock"; }
  // The client's log lines that hold `text`.
  static std::size_t logged(const std::string& text) {
    const auto lines = engine::connection_log().lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (auto doc = base::json::parse(line)) out.push_back(*doc);
    }
    return out;
  }

  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer operator_{authority_};
  testsupport::ConnectProxy line_;
  std::unique_ptr<platform::RegistryStore> registry_;
  fs::path record_;
  ShellEndingLaunch* launch_ = nullptr;
};

TEST_F(UpdateWiring, InstallingStopsTheEngineAndRestoresTheProxyBeforeTheInstallerStartsThenTheClientExits) {
  const std::string checking =
      "[updater] checking for updates " + operator_.origin() + "/api/client/updates/windows/x86_64/3.0.3";
  const std::size_t checks_logged = logged(checking);
  offer_cached("installer.exe", "installer.exe.minisig");
  connect_with_system_proxy();
  ASSERT_TRUE(fs::exists(instance_socket()));
  // The component's diagnostics go to the client's log.
  EXPECT_EQ(logged(checking), checks_logged + 1);

  auto installed = call("update_install", {{"version", "3.0.4"}});
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(shell_->wait_for_exit(std::chrono::minutes(1)), 0);

  const auto at_start = launch_->at_start();
  ASSERT_TRUE(at_start);
  EXPECT_TRUE(at_start->kernel_gone);
  EXPECT_FALSE(at_start->proxy_enabled);
  EXPECT_TRUE(at_start->exiting);
  EXPECT_EQ(registry_->get_value(Hive::kCurrentUser, platform::kInternetSettingsKey, "ProxyServer")->value_or(RegValue{}),
            RegValue::sz("corp.example:8080"));

  // The stand-in installer was started with the written package and the relaunch arguments.
  const auto started = launch_->started();
  ASSERT_TRUE(started);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (records().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["program"], started->string());
  EXPECT_EQ(seen[0]["parameters"], "/P /UPDATE /R /ARGS --minimized");
  EXPECT_EQ(seen[0]["env"][platform::kInstallerRecordSetting], record_.string());
  EXPECT_EQ(started->filename(), "岚帆加速器-3.0.4-installer.exe");
  std::ifstream written(*started, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), fixture("installer.exe"));
  EXPECT_EQ(logged("[updater] Executing updater " + started->string() + " with parameters: /P /UPDATE /R /ARGS --minimized"), 1u);

  // When the process ends, what a quit's teardown removes is gone already: the single-instance
  // socket, and the shell's files (the headless shell keeps none; it was asked).
  const auto at_end = launch_->at_end();
  ASSERT_TRUE(at_end);
  EXPECT_FALSE(at_end->instance_socket);
  EXPECT_TRUE(at_end->shell_cleaned_up);

  // The process has ended as far as the shell goes; what is left is taken down without a quit.
  shell_->drain();
  app_.reset();
}

TEST_F(UpdateWiring, APackageThatCannotBeInstalledLeavesTheClientConnectedAndThePackageCached) {
  connect_with_system_proxy();
  auto early = call("update_install");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, std::string(updates::kDownloadFirstText));

  // Verified, but of no installer kind; and an archive whose entry would leave its folder.
  for (const auto& [package, signature] : {std::pair{"package.bin", "signed.minisig"},
                                           std::pair{"traversal.zip", "traversal.zip.minisig"}}) {
    SCOPED_TRACE(package);
    offer_cached(package, signature);
    auto refused = call("update_install", {{"version", "3.0.4"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, std::string(updates::kInstallFailedText));
    EXPECT_FALSE(kernel_slot_empty());
    EXPECT_TRUE(proxy_enabled());
    EXPECT_FALSE(exiting());
    EXPECT_FALSE(launch_->started());
    EXPECT_TRUE(fs::exists(*install_.paths.cache_dir() / "updates" / "package.bin"));
    EXPECT_TRUE(fs::exists(instance_socket()));
    EXPECT_FALSE(shell_->cleaned_up_before_exit());
  }
  EXPECT_FALSE(shell_->wait_for_exit(std::chrono::milliseconds(0)));
  ASSERT_TRUE(call("core_stop"));
}

// The updater component's own commands as a page's bridge takes them: the shipped permissions
// grant them to no window; a test set grants them to the windows "granted-*".
class UpdaterComponentWiring : public testing::WiredProgram {
 protected:
  UpdaterComponentWiring()
      : WiredProgram({platform::shell::kMainWindow, "support-player-menu", "granted-a", "granted-b"}) {}
  void SetUp() override {
    install_client();
    auto& services = make_services(OperatorTarget{operator_.origin(), authority_.ca_file()});
    services.set_updater_public_key(fixture("test.pub.b64"));
    ASSERT_TRUE(start());
    group_ = services_->updater_group();
    ASSERT_NE(group_, nullptr);
  }

  static std::vector<ui::description::PermissionSet> granting() {
    auto sets = ui::description::window_permission_sets();
    sets.push_back({"updater-test",
                    {"granted-*"},
                    {"updater.check", "updater.download", "updater.install", "updater.download_and_install"}});
    return sets;
  }
  base::Result<json> from_page(const std::vector<ui::description::PermissionSet>& sets, const std::string& window,
                               const std::string& grant, json args = json::object()) {
    auto answer = std::make_shared<std::promise<base::Result<json>>>();
    auto answered = answer->get_future();
    shell_->page_command(sets, window, grant, std::move(args),
                         [answer](base::Result<json> result) { answer->set_value(std::move(result)); });
    if (answered.wait_for(patience_) != std::future_status::ready) return base::fail("no answer");
    return answered.get();
  }
  // The operator offers 3.0.4, whose package it serves itself.
  void offer_package() {
    operator_.on("GET", kReleasePath,
                 ScriptedResponse::json(200, json{{"version", "3.0.4"},
                                                  {"url", operator_.origin() + "/pkg"},
                                                  {"signature", base::base64_encode(fixture("installer.exe.minisig"))}}
                                                 .dump()));
    ScriptedResponse package;
    package.body = fixture("installer.exe");
    operator_.on("GET", "/pkg", std::move(package));
  }
  // Every channel message sent so far: window, channel and text.
  std::vector<std::tuple<std::string, std::uint32_t, std::string>> channel_messages() const {
    std::vector<std::tuple<std::string, std::uint32_t, std::string>> out;
    for (const auto& sent : shell_->emitted()) {
      if (sent.event != platform::shell::kChannelEvent) continue;
      out.emplace_back(sent.target, sent.payload.at("id").get<std::uint32_t>(),
                       sent.payload.at("message").get<std::string>());
    }
    return out;
  }

  static constexpr const char* kReleasePath = "/api/client/updates/windows/x86_64/3.0.3";
  static constexpr const char* kGrants[] = {"updater.check", "updater.download", "updater.install",
                                            "updater.download_and_install"};
  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer operator_{authority_};
  const app::UpdaterCommandGroup* group_ = nullptr;
};

TEST_F(UpdaterComponentWiring, TheShippedPermissionsRefuseTheComponentsCommandsInEveryWindow) {
  offer_package();
  const auto shipped = ui::description::window_permission_sets();
  for (const char* window : {"main", "support-player-menu", "granted-a"}) {
    for (const char* grant : kGrants) {
      auto refused = from_page(shipped, window, grant, {{"rid", 0}, {"onEvent", 1}});
      ASSERT_FALSE(refused) << window << " " << grant;
      EXPECT_EQ(refused.error().text, fmt::format("{} not allowed on window \"{}\"", grant, window));
    }
    EXPECT_EQ(group_->resources(window), nullptr) << window;
  }
  EXPECT_TRUE(operator_.requests("GET", kReleasePath).empty());
  EXPECT_TRUE(channel_messages().empty());
}

TEST_F(UpdaterComponentWiring, AGrantedWindowsUpdateAndPackageStayInItsOwnTableAndGoWithTheWindow) {
  operator_.on("GET", kReleasePath, ScriptedResponse::json(204, ""));
  auto none = from_page(granting(), "granted-a", "updater.check");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, json(nullptr));

  offer_package();
  auto found = from_page(granting(), "granted-a", "updater.check");
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(found->is_object()) << found->dump();
  EXPECT_EQ(found->at("currentVersion"), "3.0.3");
  EXPECT_EQ(found->at("version"), "3.0.4");
  const auto rid = found->at("rid").get<std::uint32_t>();

  // Another window's table does not hold the id, so nothing is fetched for it.
  auto elsewhere = from_page(granting(), "granted-b", "updater.download", {{"rid", rid}, {"onEvent", 3}});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text, fmt::format("BadResource: invalid resource id {}", rid));
  EXPECT_TRUE(operator_.requests("GET", "/pkg").empty());

  auto downloaded = from_page(granting(), "granted-a", "updater.download", {{"rid", rid}, {"onEvent", 7}});
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  ASSERT_TRUE(downloaded->is_number_unsigned()) << downloaded->dump();
  EXPECT_NE(downloaded->get<std::uint32_t>(), rid);

  // The events went to the calling window alone, on its channel, in order and as written.
  const std::string package = fixture("installer.exe");
  const auto messages = channel_messages();
  ASSERT_GE(messages.size(), 3u);
  std::size_t progressed = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& [window, channel, text] = messages[i];
    EXPECT_EQ(window, "granted-a");
    EXPECT_EQ(channel, 7u);
    if (i == 0) {
      EXPECT_EQ(text, fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", package.size()));
    } else if (i + 1 == messages.size()) {
      EXPECT_EQ(text, R"({"event":"Finished"})");
    } else {
      auto progress = base::json::parse(text);
      ASSERT_TRUE(progress) << text;
      ASSERT_EQ(progress->at("event"), "Progress") << text;
      progressed += progress->at("data").at("chunkLength").get<std::size_t>();
    }
  }
  EXPECT_EQ(progressed, package.size());

  const auto table = group_->resources("granted-a");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size(), 2u);
  ASSERT_TRUE(table->bytes(downloaded->get<std::uint32_t>()));
  EXPECT_EQ((*table->bytes(downloaded->get<std::uint32_t>()))->bytes, package);

  // Closing the window releases its table and everything in it; the other window keeps its own.
  ASSERT_NE(group_->resources("granted-b"), nullptr);
  ASSERT_TRUE(shell_->window_close("granted-a"));
  EXPECT_FALSE(shell_->window("granted-a"));
  EXPECT_EQ(group_->resources("granted-a"), nullptr);
  EXPECT_EQ(table->size(), 0u);
  EXPECT_FALSE(table->update(rid));
  EXPECT_NE(group_->resources("granted-b"), nullptr);
}

TEST_F(UpdaterComponentWiring, ArgumentsOutsideTheirTypeAreRefusedWithTheShellsInvalidArgumentText) {
  offer_package();
  auto found = from_page(granting(), "granted-a", "updater.check");
  ASSERT_TRUE(found && found->is_object());
  const auto rid = found->at("rid").get<std::uint32_t>();
  const struct {
    const char* grant;
    json args;
    std::string text;
  } cases[] = {
      {"updater.check", {{"timeout", -1}},
       "invalid args `timeout` for command `check`: invalid value: integer `-1`, expected u64"},
      {"updater.download", {{"rid", rid}, {"onEvent", 1}, {"timeout", -5}},
       "invalid args `timeout` for command `download`: invalid value: integer `-5`, expected u64"},
      {"updater.download_and_install", {{"rid", rid}, {"onEvent", 1}, {"timeout", -5}},
       "invalid args `timeout` for command `download_and_install`: invalid value: integer `-5`, expected u64"},
      {"updater.download", {{"rid", rid}},
       "invalid args `onEvent` for command `download`: command download missing required key onEvent"},
      {"updater.download", {{"rid", rid}, {"onEvent", -1}},
       "invalid args `onEvent` for command `download`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto refused = from_page(granting(), "granted-a", c.grant, c.args);
    ASSERT_FALSE(refused) << c.grant << " " << c.args.dump();
    EXPECT_EQ(refused.error().text, c.text);
  }
  EXPECT_TRUE(operator_.requests("GET", "/pkg").empty());
  EXPECT_TRUE(channel_messages().empty());
  EXPECT_EQ(group_->resources("granted-a")->size(), 1u);
}

}  // namespace
}  // namespace program
