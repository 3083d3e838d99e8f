/*
 * Runs the staging against real files and links in a temporary directory, then checks the two
 * destination helpers on bare paths. A test lays out its files, calls stage() with a configuration
 * text, and inspects the bundle, its re-parsed YAML and the collected warnings. Files stay in
 * place between stage() calls of one test, so later calls see what earlier steps left behind.
 */
#include "engine/service_ipc/runtime_bundle.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "platform/fakes/temp_dir.h"

namespace engine::service_ipc {
namespace {

namespace fs = std::filesystem;

// The configuration lives in a subdirectory of the temporary directory, which leaves room beside
// it for files that are outside the root but still cleaned up with it.
class RuntimeBundleTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "work"; }
  fs::path config_path() const { return root() / "service-runtime.json"; }
  void write(const fs::path& path, const std::string& text) {
    // Parent directories are made on demand, so tests can name nested files directly. The
    // temporary stream closes at the end of its statement, so the content is on disk before
    // staging reads it.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  base::Result<RuntimeBundle> stage(const std::string& config) {
    write(config_path(), config);
    // Emptied before each run, so the warnings a test sees belong to its latest stage() call.
    warnings_.str("");
    return stage_runtime_bundle(config_path(), "/opt/cores/pelk.exe", warnings_);
  }
  YAML::Node yaml(const RuntimeBundle& bundle) { return YAML::Load(bundle.yaml); }
  // Asset sources are canonical paths, and the temporary directory may itself lie behind a link,
  // so expected paths have to be resolved the same way.
  std::string canonical(const fs::path& p) { return fs::canonical(p).string(); }

  platform::TempDir dir_;
  std::ostringstream warnings_;
};

TEST_F(RuntimeBundleTest, AJsonConfigurationComesBackAsYamlKeepingTextsApart) {
  auto bundle = stage(R"({"mixed-port":18888,"secret":"0123","password":"123456","mode":"rule","rules":["MATCH,DIRECT"]})");
  ASSERT_TRUE(bundle) << bundle.error().text;
  auto doc = yaml(*bundle);
  EXPECT_EQ(doc["mixed-port"].as<int>(), 18888);
  // A quoted number stays a text in the kernel's eyes.
  EXPECT_EQ(doc["password"].Tag(), "!");
  // Reading as a string would also succeed for an unquoted 123456; it is the tag check before this
  // that shows the quotes survived.
  EXPECT_EQ(doc["password"].as<std::string>(), "123456");
  EXPECT_EQ(doc["secret"].as<std::string>(), "0123");
  EXPECT_TRUE(bundle->assets.empty());
  EXPECT_TRUE(bundle->remote_providers.empty());
  EXPECT_EQ(bundle->core_path, "/opt/cores/pelk.exe");
}

// Four providers cover the outcomes for local files: "a" is copied, "again" names the same file by
// its absolute path, "missing" does not exist, and "outside" lies beside the root. The last two do
// not fail the bundle.
TEST_F(RuntimeBundleTest, LocalProvidersAreCopiedOnceAndLeftAloneWhenMissingOrOutside) {
  write(root() / "providers" / "a.yaml", "payload: []");
  write(dir_.path() / "outside.yaml", "payload: []");
  auto bundle = stage(R"({"proxy-providers":{
      "a":{"type":"file","path":"providers/a.yaml"},
      "again":{"type":"file","path":")" + (root() / "providers" / "a.yaml").string() + R"("},
      "missing":{"type":"file","path":"providers/none.yaml"},
      "outside":{"type":"file","path":")" + (dir_.path() / "outside.yaml").string() + R"("}}})");
  ASSERT_TRUE(bundle) << bundle.error().text;
  // "a" and "again" resolve to one destination, so there is one asset, while both paths are
  // rewritten to it below.
  ASSERT_EQ(bundle->assets.size(), 1u);
  EXPECT_EQ(bundle->assets[0], (RuntimeAsset{canonical(root() / "providers" / "a.yaml"), "providers/a.yaml"}));
  auto doc = yaml(*bundle);
  EXPECT_EQ(doc["proxy-providers"]["a"]["path"].as<std::string>(), "providers/a.yaml");
  EXPECT_EQ(doc["proxy-providers"]["again"]["path"].as<std::string>(), "providers/a.yaml");
  EXPECT_EQ(doc["proxy-providers"]["missing"]["path"].as<std::string>(), "providers/none.yaml");
  // A provider left to the core keeps its path exactly as written, here an absolute one.
  EXPECT_EQ(doc["proxy-providers"]["outside"]["path"].as<std::string>(), (dir_.path() / "outside.yaml").string());
  EXPECT_NE(warnings_.str().find("local provider String(\"missing\") is unavailable at providers/none.yaml; "
                                 "leaving its path to the core\n"),
            std::string::npos)
      << warnings_.str();
}

TEST_F(RuntimeBundleTest, AFileReachedThroughALinkOutOfTheRootIsRefused) {
  write(dir_.path() / "secret.txt", "not the service's to copy");
  fs::create_directories(root() / "providers");
  // The link's own name is inside the root and its target is not, which is what separates this
  // refusal from the mere warning for "outside" above.
  fs::create_symlink(dir_.path() / "secret.txt", root() / "providers" / "a.yaml");
  auto provider = stage(R"({"rule-providers":{"a":{"type":"file","path":"providers/a.yaml"}}})");
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().text, "runtime provider path is outside the config root: " + canonical(dir_.path() / "secret.txt"));

  fs::remove(root() / "providers" / "a.yaml");
  // Geodata files are picked up by name from the root, so this link is examined although the
  // configuration mentions no provider.
  fs::create_symlink(dir_.path() / "secret.txt", root() / "Country.mmdb");
  auto geodata = stage(R"({"mode":"rule"})");
  ASSERT_FALSE(geodata);
  EXPECT_EQ(geodata.error().text, "runtime geodata file is outside the config root: " + canonical(dir_.path() / "secret.txt"));

  // A link that stays inside is followed.
  fs::remove(root() / "Country.mmdb");
  write(root() / "data" / "Country.mmdb", "mmdb");
  fs::create_symlink(root() / "data" / "Country.mmdb", root() / "Country.mmdb");
  auto inside = stage(R"({"mode":"rule"})");
  ASSERT_TRUE(inside) << inside.error().text;
  // The source is the link's resolved target, while the destination keeps the name under which the
  // file was found.
  EXPECT_EQ(inside->assets, (std::vector<RuntimeAsset>{{canonical(root() / "data" / "Country.mmdb"), "Country.mmdb"}}));
}

TEST_F(RuntimeBundleTest, RemoteProvidersGoToTheServiceOnlyWithAnHttpAddress) {
  fs::create_directories(root());
  // "r" and "same" differ only by "./" and normalise to one destination with one url, so they
  // yield a single entry. For "future", neither new nor dir exists yet, so its place is worked out
  // from the root, the nearest existing directory.
  auto bundle = stage(R"({"rule-providers":{
      "r":{"type":"http","url":"https://rules.example/r.yaml","path":"./rules/r.yaml"},
      "same":{"type":"http","url":"https://rules.example/r.yaml","path":"rules/r.yaml"},
      "future":{"type":"http","url":"http://rules.example/f.yaml","path":")" + (root() / "new" / "dir" / "f.yaml").string() + R"("},
      "file":{"type":"http","url":"file:///etc/passwd","path":"rules/p.yaml"},
      "none":{"type":"http","path":"rules/n.yaml"}}})");
  ASSERT_TRUE(bundle) << bundle.error().text;
  // Entries follow the order of declaration, and "file" and "none" are absent because neither has
  // an http or https address.
  EXPECT_EQ(bundle->remote_providers, (std::vector<RemoteProvider>{{"rules/r.yaml", "https://rules.example/r.yaml"},
                                                                   {"new/dir/f.yaml", "http://rules.example/f.yaml"}}));
  auto doc = yaml(*bundle);
  EXPECT_EQ(doc["rule-providers"]["file"]["path"].as<std::string>(), "rules/p.yaml");
  // A file address gets the same wording as a missing url, since both fail the same condition.
  EXPECT_NE(warnings_.str().find("remote provider String(\"file\") declares no url"), std::string::npos);
  EXPECT_NE(warnings_.str().find("remote provider String(\"none\") declares no url"), std::string::npos);
}

TEST_F(RuntimeBundleTest, ConflictingDestinationsAndBadPathsFailWithTheirTexts) {
  write(root() / "rules" / "r.yaml", "payload: []");
  // Present for the whole test, so a successful case stages exactly this one asset.
  write(root() / "geoip.dat", "dat");
  struct Case {
    const char* name;
    std::string config;
    std::string error;  // empty: succeeds
  };
  // This provider and the local one below share rules/r.yaml, so the first two cases differ only
  // in which of them is declared first.
  const std::string remote = R"("r":{"type":"http","url":"https://a.example/r","path":"rules/r.yaml"})";
  const std::string local = R"("l":{"type":"file","path":"rules/r.yaml"})";
  // Order decides the outcome. A local file after a remote one finds the destination claimed and
  // is silently not copied, which succeeds; a remote after a local one fails. The "." cases fail
  // because nothing is left of the path once the root is taken away.
  const std::vector<Case> cases = {
      {"remote then local", "{\"rule-providers\":{" + remote + "," + local + "}}", ""},
      {"local then remote", "{\"rule-providers\":{" + local + "," + remote + "}}",
       "runtime provider destination rules/r.yaml is claimed more than once"},
      {"two sources", R"({"rule-providers":{"a":{"type":"http","url":"https://a.example/1","path":"x.yaml"},"b":{"type":"http","url":"https://a.example/2","path":"x.yaml"}}})",
       "runtime provider destination x.yaml is declared for two different sources"},
      {"traversal", R"({"rule-providers":{"a":{"type":"http","url":"https://a.example/1","path":"../x.yaml"}}})",
       "runtime provider destination traverses outside the runtime"},
      {"the root itself", R"({"rule-providers":{"a":{"type":"file","path":"."}}})",
       "local runtime provider destination is empty"},
      {"the root itself, remote", R"({"rule-providers":{"a":{"type":"http","url":"https://a.example/1","path":"."}}})",
       "local runtime provider destination is empty"},
      {"two documents", "a: 1\n---\nb: 2\n", "failed to parse runtime config " + config_path().string()},
  };
  for (const auto& c : cases) {
    auto bundle = stage(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(bundle) << c.name << ": " << bundle.error().text;
      if (bundle) {
        EXPECT_EQ(bundle->assets.size(), 1u) << c.name;  // geoip.dat only
      }
    } else {
      ASSERT_FALSE(bundle) << c.name;
      EXPECT_EQ(bundle.error().text, c.error) << c.name;
    }
  }

  // A provider that claims geoip.dat keeps the geodata file of that name from being staged.
  auto claimed = stage(R"({"rule-providers":{"g":{"type":"http","url":"https://a.example/g","path":"geoip.dat"}}})");
  ASSERT_TRUE(claimed) << claimed.error().text;
  // geoip.dat is still on disk from the start of the test, so an empty list can only come from the
  // provider's claim.
  EXPECT_TRUE(claimed->assets.empty());
}

// Works on text and path components alone; none of the paths named here has to exist.
TEST(RuntimeDestination, OnlyPlainNamesRemain) {
  // The parts are "a", ".", "b" and "c"; the dot is dropped and the rest joined with "/", so a
  // backslash never reaches the result as a separator.
  EXPECT_EQ(normalise_runtime_destination("a/./b\\c").value(), "a/b/c");
  EXPECT_EQ(normalise_runtime_destination("./").error().text, "local runtime provider destination is empty");
  for (const char* bad : {"../a", "/abs", "C:\\x", "a/../b"})
    EXPECT_EQ(normalise_runtime_destination(bad).error().text,
              "local runtime provider destination traverses outside the runtime")
        << bad;
  EXPECT_EQ(relative_runtime_destination("/r/w", "/r/w/p/a.yaml").value(), "p/a.yaml");
  // "/r/wx" begins with the same characters as "/r/w" but is a different component, which a plain
  // prefix comparison would miss.
  EXPECT_EQ(relative_runtime_destination("/r/w", "/r/wx/a.yaml").error().text,
            "runtime provider path is outside the config root: /r/wx/a.yaml");
}

}  // namespace
}  // namespace engine::service_ipc
