// One line per protocol of the catalogue (testdata/line_configs/nodes.json) against the checked-in
// single-line configuration of that protocol (testdata/line_configs/<protocol>.json), byte for
// byte, and each configuration tested by the stand-in kernel (`pelk.exe -t`) when it is built.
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
    base::ProcessOptions options;
    options.executable = PELK_BINARY;
    options.args = {"-t", "-d", work.path().string(), "-f", "-"};
    options.stdin_data = built->text;
    // Far beyond what the stand-in takes on a loaded machine: only a refusal fails.
    options.time_limit = std::chrono::seconds(60);
    auto run = base::run_process(options);
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_TRUE(run->success()) << run->out << run->err;
    EXPECT_NE(run->out.find("test is successful"), std::string::npos) << run->out;
  }
}
#endif

}  // namespace
}  // namespace lines
