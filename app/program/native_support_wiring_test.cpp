// Native lines and support attachments on the program as wired (its ProgramServices over the
// headless shell, the operator stand-in, the kernel stand-in): the account's native lines reach
// the kernel through their native entries with the chosen egress interface, an unauthorised one is
// left out of automatic selection, latency batches test native lines, and the support commands
// answer the shell's dialogs and reach the stand-in's upload and attachment paths.
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/e2e/operator_standin.h"
#include "app/exit.h"
#include "app/program/service_test_support.h"
#include "app/program/services.h"
#include "app/program/testing/wired_program.h"
#include "app/program/testing/standin_run.h"
#include "base/base64.h"
#include "base/testing/test_ports.h"
#include "engine/connection_log.h"
#include "engine/controller.h"
#include "engine/engine_state.h"
#include "engine/network_owner.h"
#include "engine/run_constants.h"
#include "engine/test_kernel.h"
#include "lines/vexpath.h"
#include "operator/attachments.h"
#include "operator/constants.h"
#include "platform/fakes/network_inventory_fake.h"
#include "platform/shell/headless_shell.h"
#include "storage/atomic_file.h"
#include "transport/https_client.h"

namespace program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A machine with one Ethernet adapter and its default route, and a VPN adapter with a better one.
std::unique_ptr<platform::FakeNetworkInventory> office_network() {
  auto inventory = std::make_unique<platform::FakeNetworkInventory>();
  platform::Adapter eth;
  eth.alias = "Ethernet";
  eth.index = 4;
  eth.up = true;
  eth.hardware = true;
  eth.unicast = {{AF_INET, "192.168.10.20", 24}};
  platform::Adapter vpn = eth;
  vpn.alias = "VPN Client";
  vpn.index = 9;
  vpn.unicast = {{AF_INET, "10.66.0.2", 24}};
  inventory->adapter_list = {vpn, eth};
  inventory->route_list = {{AF_INET, "0.0.0.0", 0, "10.66.0.1", 9, 1, std::nullopt},
                           {AF_INET, "0.0.0.0", 0, "192.168.10.1", 4, 25, std::nullopt}};
  return inventory;
}

class NativeAndSupportWiring : public testing::WiredProgram {
 protected:
  void SetUp() override {
    lease_client_port();
    base::ignore_sigpipe();
    if (auto reason = e2e::standin_unavailable_reason()) GTEST_SKIP() << reason->c_str();
    testing::ship_service_components(install_.paths);
    ASSERT_TRUE(testing::start_operator_standin(install_.root.path(), standin_, control_));

    patience_ = 90s;
    auto inventory = office_network();
    network_ = inventory.get();
    make_services(OperatorTarget{standin_->origin(), standin_->ca_file()}).set_network_inventory(std::move(inventory));
    ASSERT_TRUE(start(8));
  }
  void TearDown() override {
    quit();
    services_.reset();
    testing::stop_operator_standin(standin_);
  }

  void sign_in() {
    auto signed_in = account("login", json{{"email", "demo@lanfan.example"}, {"password", "LanfanDemo2026"}});
    ASSERT_TRUE(signed_in) << signed_in.error().text;
    auto config = account("config");
    ASSERT_TRUE(config) << config.error().text;
  }
  json kernel_group() { return testing::kernel_group(*app_); }

  fs::path control_;
  std::unique_ptr<e2e::OperatorStandIn> standin_;
  platform::FakeNetworkInventory* network_ = nullptr;
};

TEST_F(NativeAndSupportWiring, NativeLinesConnectThroughTheirEntriesAndAnUnauthorisedOneIsLeftOut) {
  if (!hold_client_port())
    GTEST_SKIP() << "the client's port 18888 is taken on this machine";
  sign_in();
  auto content = account("subscription-content");
  ASSERT_TRUE(content) << content.error().text;
  ASSERT_EQ((*content)["kvrStatus"], "available") << content->dump();
  json nodes = (*content)["kvrNodes"];
  ASSERT_GE(nodes.size(), 2u);
  nodes.erase(nodes.begin() + 2, nodes.end());
  // A native line the account was never granted.
  nodes.push_back(json{{"name", "KVR 未授权"}, {"protocol", "vexpath"}, {"server", "kvr-xx.lanfan.example"}, {"port", 443},
                       {"parameters", {{"kvr_node_id", "9b2f6f0e-6c1d-4f0a-8d51-2f7f3c9e4b10"}}}});
  const std::string refresh = std::string(op::kDefaultApiOrigin) + "/api/client/subscription/refresh";
  auto saved = call("subscription_save", json{{"name", "岚帆加速器"}, {"url", refresh}, {"nodes", nodes}});
  ASSERT_TRUE(saved) << saved.error().text;
  auto listed = call("nodes_list");
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 3u) << listed->dump();
  std::vector<std::string> ids;
  for (const auto& line : *listed) ids.push_back(line["id"].get<std::string>());

  // Each granted line's kernel entry can be prepared before connecting.
  for (int i = 0; i < 2; ++i) {
    auto ready = call("node_prepare", json{{"id", ids[i]}});
    ASSERT_TRUE(ready) << ready.error().text;
    EXPECT_TRUE(ready->is_null());
  }

  // Automatic selection: the unauthorised line leaves the group, the others connect.
  const std::string mark = "timestamp_ms=0 level=info msg=\"[测试] 连接开始\"";
  engine::connection_log().push_line(mark);
  auto connected = call("node_connect", json{{"id", "automatic"}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;
  // The connection log times the kernel's check once: the native lines' check is the start's.
  {
    const auto log = engine::connection_log().lines();
    const auto since = std::find(log.rbegin(), log.rend(), mark).base();
    ASSERT_NE(since, log.begin());
    EXPECT_EQ(std::count_if(since, log.end(), [](const std::string& line) {
                return line.find("[启动耗时] 内核完整性检查") != std::string::npos;
              }), 1);
  }
  auto group = kernel_group();
  EXPECT_EQ(group["type"], "URLTest") << group.dump();
  EXPECT_EQ(group["all"], json({ids[0], ids[1]})) << group.dump();

  // The running configuration carries the native object with the Ethernet egress, not the VPN's.
  auto& engine_state = app_->context().state.get<engine::Runtime>();
  std::string running;
  {
    std::lock_guard lock(engine_state.local_kernel_lock);
    ASSERT_TRUE(engine_state.local_kernel);
    running = *engine_state.local_kernel->config;
  }
  const json config = json::parse(running);
  ASSERT_EQ(config["proxies"].size(), 2u) << running;
  const json& native = config["proxies"][0]["vexpath"];
  EXPECT_EQ(native["native_interface"], "Ethernet");
  EXPECT_EQ(native["native_address"], "192.168.10.20");
  EXPECT_EQ(native["node_id"], nodes[0]["parameters"]["kvr_node_id"]);
  EXPECT_EQ(native["bootstrap"]["nodes"].size(), 1u);
  EXPECT_EQ(native["state_dir"], (install_.root.path() / "data" / "kvr").string());
  EXPECT_EQ(native["require_native_path"], true);

  // The chosen line itself must be authorised; the running connection stays.
  auto refused = call("node_connect", json{{"id", ids[2]}, {"systemProxy", false}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find(op::kNativeLineUnauthorized), std::string::npos) << refused.error().text;
  auto prepared = call("node_prepare", json{{"id", ids[2]}});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text, op::kNativeLineUnauthorized);
  auto ready = call("node_prepare", json{{"id", ids[0]}});
  ASSERT_TRUE(ready) << ready.error().text;
  EXPECT_TRUE(ready->is_null());

  // Without a physical egress a native line cannot connect.
  network_->adapter_list.erase(network_->adapter_list.begin() + 1);
  auto no_egress = call("node_connect", json{{"id", ids[1]}, {"systemProxy", false}});
  ASSERT_FALSE(no_egress);
  EXPECT_NE(no_egress.error().text.find(lines::kNoPhysicalEgressText), std::string::npos) << no_egress.error().text;
  network_->adapter_list = office_network()->adapter_list;
  auto switched = call("node_connect", json{{"id", ids[1]}, {"systemProxy", false}});
  ASSERT_TRUE(switched) << switched.error().text;
  EXPECT_EQ(kernel_group()["now"], ids[1]);

  // A latency batch tests the native lines through their native entries; the unauthorised one
  // answers why it cannot be tested.
  ASSERT_TRUE(call("core_stop"));
  // A batch never refreshes the snapshot, which counts as current for a minute: fetch it again.
  ASSERT_TRUE(account("subscription-content"));
  ASSERT_TRUE(storage::write_file_atomic(control_, json{{"proxy_delay_ms", {{ids[0], 61}, {ids[1], 62}}}}.dump()));
  auto batch = call("latency_batch_begin", json{{"mode", "quick"}});
  ASSERT_TRUE(batch) << batch.error().text;
  for (int i = 0; i < 2; ++i) {
    auto result = call("latency_batch_node", json{{"batchId", (*batch)["id"]}, {"id", ids[i]}});
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ((*result)["status"], "success") << result->dump();
    EXPECT_EQ((*result)["delayMs"], 61 + i) << result->dump();
  }
  auto unauthorised = call("latency_batch_node", json{{"batchId", (*batch)["id"]}, {"id", ids[2]}});
  if (unauthorised) {
    EXPECT_NE((*unauthorised)["status"], "success") << unauthorised->dump();
  }
}

TEST_F(NativeAndSupportWiring, AttachmentsTravelThroughTheDialogsAndTheOperatorsPaths) {
  sign_in();
  const fs::path files = install_.root.path() / "chosen";
  fs::create_directories(files);
  std::vector<std::string> chosen;
  for (int i = 0; i < 51; ++i) {
    const fs::path p = files / ("shot" + std::to_string(i) + ".PNG");
    std::ofstream(p, std::ios::binary) << "png" << i;
    chosen.push_back(p.string());
  }
  std::vector<platform::shell::DialogOptions> asked;
  std::mutex asked_lock;
  std::vector<std::string> answer = chosen;
  shell_->answer_open_dialogs([&](const platform::shell::DialogOptions& o) -> base::Result<std::vector<std::string>> {
    std::lock_guard lock(asked_lock);
    asked.push_back(o);
    return answer;
  });
  auto too_many = call("support_choose_files", json{{"kind", "image"}});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text, "每次最多选择 50 个附件");
  {
    std::lock_guard lock(asked_lock);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "图片（JPG、JPEG、PNG）");
    EXPECT_TRUE(asked[0].multiple);
    ASSERT_EQ(asked[0].filters.size(), 1u);
    EXPECT_EQ(asked[0].filters[0].name, "图片（JPG、JPEG、PNG）");
    EXPECT_EQ(asked[0].filters[0].extensions, (std::vector<std::string>{"jpg", "jpeg", "png"}));
    answer = {chosen[0], chosen[1]};
  }
  auto two = call("support_choose_files", json{{"kind", "image"}});
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ(*two, json::parse(R"([{"name":"shot0.PNG","data":"cG5nMA=="},{"name":"shot1.PNG","data":"cG5nMQ=="}])"));
  EXPECT_EQ(call("support_choose_files", json{{"kind", "Image"}}).error().text, "附件类型无效");
  shell_->answer_open_dialogs({});
  auto cancelled = call("support_choose_files", json{{"kind", "file"}});
  ASSERT_TRUE(cancelled) << cancelled.error().text;
  EXPECT_EQ(*cancelled, json::array());

  // An upload reaches the operator with its query and the raw bytes.
  ASSERT_TRUE(standin_->admin("DELETE", "/requests"));
  const std::string text = "连接失败的日志\n";
  auto uploaded = call("support_upload", json{{"name", "日志 1.txt"}, {"data", base::base64_encode(text)},
                                              {"nonce", "nonce-0123456789abcdef"}, {"batch", nullptr}});
  ASSERT_TRUE(uploaded) << uploaded.error().text;
  EXPECT_EQ((*uploaded)["attachment_name"], "日志 1.txt") << uploaded->dump();
  auto log = standin_->admin("GET", "/requests");
  ASSERT_TRUE(log) << log.error().text;
  json upload_request;
  for (const auto& r : *log)
    if (r["path"] == "/api/client/support/upload") upload_request = r;
  ASSERT_TRUE(upload_request.is_object()) << log->dump();
  EXPECT_EQ(upload_request["method"], "POST");
  EXPECT_EQ(upload_request["query"], "?name=%E6%97%A5%E5%BF%97+1.txt&nonce=nonce-0123456789abcdef");
  EXPECT_EQ(upload_request["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(upload_request["body"], json({{"bytes", text.size()}}));
  EXPECT_EQ(upload_request["status"], 200);
  auto refused = call("support_upload", json{{"name", "x.exe"}, {"data", "eA=="}, {"nonce", "nonce-0123456789abcdeg"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "不支持的附件格式");

  // The uploaded text previews as itself, so does a staff PNG; a kind no viewer shows is refused.
  const std::string id = (*uploaded)["attachment_id"];
  auto preview = call("support_preview", json{{"id", id}});
  ASSERT_TRUE(preview) << preview.error().text;
  EXPECT_EQ((*preview)["src"], "data:text/plain;base64," + base::base64_encode(text));
  for (const auto& [name, type] : {std::pair{"截图.png", "image/png"}, std::pair{"动图.gif", "image/gif"}})
    ASSERT_TRUE(standin_->admin("POST", "/support/attachment",
                                json{{"email", "demo@lanfan.example"}, {"name", name}, {"data", "iVBORw0KGgo="},
                                     {"contentType", type}}));
  auto messages = account("support-messages");
  ASSERT_TRUE(messages) << messages.error().text;
  std::string png, gif;
  const json list = messages->is_array() ? *messages : messages->value("messages", json::array());
  for (const auto& m : list) {
    if (m.value("attachment_name", "") == "截图.png") png = m["attachment_id"].get<std::string>();
    if (m.value("attachment_name", "") == "动图.gif") gif = m["attachment_id"].get<std::string>();
  }
  ASSERT_FALSE(png.empty() || gif.empty()) << messages->dump();
  auto png_preview = call("support_preview", json{{"id", png}});
  ASSERT_TRUE(png_preview) << png_preview.error().text;
  EXPECT_EQ((*png_preview)["src"], "data:image/png;base64,iVBORw0KGgo=");
  auto gif_preview = call("support_preview", json{{"id", gif}});
  ASSERT_FALSE(gif_preview);
  EXPECT_EQ(gif_preview.error().text, "此附件格式暂不支持预览，或附件超过限制");
  EXPECT_EQ(call("support_preview", json{{"id", std::string(63, 'a')}}).error().text, "附件编号无效");

  // A download replaces the chosen file and opens nothing; cancelling fetches nothing.
  const fs::path target = install_.root.path() / "saved.txt";
  std::ofstream(target) << "old";
  std::string proposed;
  shell_->answer_save_dialogs([&](const platform::shell::DialogOptions& o) -> base::Result<std::optional<std::string>> {
    std::lock_guard lock(asked_lock);
    proposed = o.default_path;
    EXPECT_EQ(o.title, "保存客服附件（不会自动打开）");
    return std::optional<std::string>(target.string());
  });
  auto saved = call("support_download", json{{"id", id}, {"name", "日志\t1.txt"}});
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(*saved, true);
  EXPECT_EQ(proposed, "日志1.txt");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(call("support_download", json{{"id", id}, {"name", "a/b.txt"}}).error().text, "附件参数无效");
  ASSERT_TRUE(standin_->admin("DELETE", "/requests"));
  shell_->answer_save_dialogs({});
  auto declined = call("support_download", json{{"id", id}, {"name", "日志.txt"}});
  ASSERT_TRUE(declined) << declined.error().text;
  EXPECT_EQ(*declined, false);
  auto after = standin_->admin("GET", "/requests");
  ASSERT_TRUE(after);
  for (const auto& r : *after) EXPECT_NE(r["path"], "/api/client/support/attachments/" + id);

  // Only the support player windows may ask for the overlay level.
  EXPECT_EQ(call("support_overlay_level", json::object(), "main").error().text, "仅播放浮层可用");
  auto overlay = call("support_overlay_level", json::object(), "support-player-prepared");
  ASSERT_TRUE(overlay) << overlay.error().text;
  EXPECT_TRUE(overlay->is_null());
}

}  // namespace
}  // namespace program
