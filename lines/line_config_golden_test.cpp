// One line per protocol of the catalogue (testdata/line_configs/nodes.json) against the checked-in
// single-line configuration of that protocol (testdata/line_configs/<protocol>.json), byte for
// byte, and each configuration tested by the stand-in kernel (`pelk.exe -t`) when it is built;
// and the lines of real-world subscription texts against what those texts say.
//
// To remake the expectations after a deliberate change, run the test with
// CORVANE_UPDATE_GOLDEN=1 and review the diff.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "base/process.h"
#include "engine/protocols.h"
#include "lines/node.h"
#include "lines/records.h"
#include "platform/fakes/temp_dir.h"

namespace lines {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = fs::path(CORVANE_LINES_TESTDATA) / "line_configs";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Node> golden_nodes() {
  auto doc = base::json::parse(read_file(kDir / "nodes.json"));
  EXPECT_TRUE(doc) << doc.error().text;
  if (!doc) return {};
  auto nodes = read_nodes(*doc);
  EXPECT_TRUE(nodes) << nodes.error().text;
  return nodes ? *nodes : std::vector<Node>{};
}

TEST(LineConfigGolden, CoversEveryCatalogueProtocolOnce) {
  std::multiset<std::string> protocols;
  for (const auto& node : golden_nodes()) protocols.insert(node.protocol);
  auto ids = engine::protocol_catalogue_ids();
  ASSERT_TRUE(ids);
  EXPECT_EQ(protocols, std::multiset<std::string>(ids->begin(), ids->end()));
}

TEST(LineConfigGolden, EachLineBuildsItsCheckedInConfiguration) {
  const bool update = std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr;
  for (const auto& node : golden_nodes()) {
    SCOPED_TRACE(node.protocol);
    auto built = build_line_config(node);
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ(built->proxy_name, node.name);
    const fs::path expected_path = kDir / (node.protocol + ".json");
    if (update) {
      ASSERT_TRUE(storage::write_file_atomic(expected_path, built->text, 0644));
    }
    EXPECT_EQ(built->text, read_file(expected_path));
    // Ordered keys: the same text on every call.
    EXPECT_EQ(build_line_config(node)->text, built->text);
  }
}

#ifdef PELK_BINARY
// The stand-in kernel's own check (`pelk.exe -t`) of one configuration.
void expect_kernel_accepts(const platform::TempDir& work, const std::string& config) {
  base::ProcessOptions options;
  options.executable = PELK_BINARY;
  options.args = {"-t", "-d", work.path().string(), "-f", "-"};
  options.stdin_data = config;
  // Far beyond what the stand-in takes on a loaded machine: only a refusal fails.
  options.time_limit = std::chrono::seconds(60);
  auto run = base::run_process(options);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->success()) << run->out << run->err;
  EXPECT_NE(run->out.find("test is successful"), std::string::npos) << run->out;
}

TEST(LineConfigGolden, TheKernelAcceptsEachConfiguration) {
  base::ignore_sigpipe();
  platform::TempDir work;
  for (const auto& node : golden_nodes()) {
    // A native line's proxy is a placeholder until the native object is filled in; the kernel
    // never sees it in this form.
    if (node.protocol == "vexpath") continue;
    SCOPED_TRACE(node.protocol);
    auto built = build_line_config(node);
    ASSERT_TRUE(built) << built.error().text;
    expect_kernel_accepts(work, built->text);
  }
}
#endif

// Subscriptions as operators and link writers publish them (testdata/subscription_lines.json):
// each case's `text` is what the front end reads, `lines` what its reader makes of it (its own
// tests hold it to that), and `kernel` what the text says in the kernel's terms, written out by
// hand. Each line's configuration carries those members and the kernel's check accepts it.
TEST(SubscriptionLines, EachLineCarriesWhatItsTextSays) {
  auto doc = base::json::parse(read_file(fs::path(CORVANE_LINES_TESTDATA) / "subscription_lines.json"));
  ASSERT_TRUE(doc) << doc.error().text;
  ASSERT_GT(doc->size(), 10u);
#ifdef PELK_BINARY
  base::ignore_sigpipe();
  platform::TempDir work;
#endif
  for (const auto& c : *doc) {
    SCOPED_TRACE(c.at("case").get<std::string>());
    auto nodes = read_nodes(c.at("lines"));
    ASSERT_TRUE(nodes) << nodes.error().text;
    const Json& expected = c.at("kernel");
    ASSERT_EQ(nodes->size(), expected.size());
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      auto built = build_line_config((*nodes)[i]);
      ASSERT_TRUE(built) << built.error().text;
      const Json proxy = Json::parse(built->text)["proxies"][0];
      for (const auto& [key, value] : expected[i].items()) {
        EXPECT_TRUE(proxy.contains(key) && base::json::same_value(proxy[key], value))
            << key << ": " << (proxy.contains(key) ? proxy[key].dump() : "absent") << " instead of " << value.dump();
      }
      // The TLS name under the key this type does not read would leave the one it reads empty.
      const auto type = proxy.at("type").get<std::string>();
      const bool servername = type == "vmess" || type == "vless";
      EXPECT_FALSE(proxy.contains(servername ? "sni" : "servername")) << proxy.dump();
#ifdef PELK_BINARY
      expect_kernel_accepts(work, built->text);
#endif
    }
  }
}

}  // namespace
}  // namespace lines
