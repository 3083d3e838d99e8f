/*
 * Runs the asset server against a table generated from a fixture directory and compares the
 * answers with the files on disk. serve wraps serve_asset with a fixed policy and a counting nonce
 * source, so nonces are predictable, and it can collect log lines. Expected hashes are computed
 * here from the files, independently of the generator. The failure cases call serve_asset directly
 * with small hand-made tables, and the last test checks media_type alone.
 */
#include "ui/description/asset_server.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ui/description/description.h"
#include "ui/description/embedded_assets.h"

namespace ui::description {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = CORVANE_FIXTURE_DIST;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The string is sized from the file beforehand, and binary mode keeps the bytes exact for the
  // comparisons and hashes.
  std::string content(static_cast<std::size_t>(fs::file_size(p)), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  return content;
}

std::string sha256_source(const std::string& content) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  // 32 digest bytes encode to 44 characters plus a NUL, which fits in 64; the NUL ends the string
  // built below.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string policy() { return *content_security_policy("https://api.example.test"); }

// Every call returns a new source starting at 1000, and the lambda is mutable because the counter
// lives in its capture. Each serve call therefore sees 1000, 1001 and so on, whatever ran before.
NonceSource fixed() { return [n = std::uint64_t{1000}]() mutable { return n++; }; }

AssetResponse serve(std::string_view path, std::vector<std::string>* log = nullptr) {
  auto r = serve_asset(fixture_assets(), policy(), path, fixed(), [&](std::string_view line) {
    if (log) log->emplace_back(line);
  });
  EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().text);
  // A failure is recorded above but does not stop the test; the empty response lets the caller's
  // own expectations fail with their context.
  return r ? *r : AssetResponse{};
}

std::vector<std::string> directive_sources(const std::string& header, const std::string& name) {
  for (const auto& d : parse_policy(header)) {
    if (d.name == name) return d.sources;
  }
  return {};
}

TEST(AssetTable, HoldsEveryFileOfTheDistSortedAndServesEachExactly) {
  const auto& table = fixture_assets();
  std::vector<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file()) keys.push_back("/" + fs::relative(entry.path(), kDist).generic_string());
  }
  // Equal counts, together with each file being served under its own key below, show that the
  // table has neither missing nor extra entries.
  ASSERT_EQ(table.assets.size(), keys.size());
  for (std::size_t i = 1; i < table.assets.size(); ++i) {
    // Strictly less, so this checks uniqueness as well as the order that the table's binary search
    // relies on.
    EXPECT_LT(table.assets[i - 1].key, table.assets[i].key);
  }
  for (const auto& key : keys) {
    const auto r = serve(key);
    // A key missing from the table would fall back to another page, and the served key would then
    // differ.
    EXPECT_EQ(r.key, key);
    const std::string on_disk = read(kDist / key.substr(1));
    if (key.ends_with(".html")) {
      // Pages get their placeholders filled; everything else is byte for byte.
      EXPECT_FALSE(r.body.find("__CORVANE_") != std::string::npos) << key;
    } else {
      EXPECT_EQ(r.body, on_disk) << key;
      EXPECT_EQ(r.header("Content-Security-Policy"), "") << key;
    }
    // The lower-case name also checks that header lookup ignores case.
    EXPECT_NE(r.header("content-type"), "") << key;
  }
}

TEST(AssetServer, RootEmptyAndFrontEndRoutesServeIndexWithPolicy) {
  // "/", "" and "///" trim to nothing and become the index directly; "/settings/account" and
  // "/nodes/" match no file and get there through the last fallback.
  for (const char* path : {"/", "", "/index.html", "/settings/account", "/nodes/", "///"}) {
    std::vector<std::string> log;
    const auto r = serve(path, &log);
    EXPECT_EQ(r.key, "/index.html") << path;
    EXPECT_EQ(r.body, read(kDist / "index.html")) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html;charset=utf-8");
    EXPECT_NE(r.header("Content-Security-Policy"), "") << path;
  }
  std::vector<std::string> log;
  serve("/settings/account", &log);
  // One line for the whole request, although several candidates were tried; a direct hit logs
  // nothing.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("/settings/account"), std::string::npos);
}

TEST(AssetServer, FallbackOrderHtmlThenFolderPage) {
  EXPECT_EQ(serve("/about").key, "/about.html");
  EXPECT_EQ(serve("/guide").key, "/guide/index.html");
  EXPECT_EQ(serve("/guide/").key, "/guide/index.html");
  // %2E decodes to a dot before the lookup, so this is an exact match and not a fallback.
  EXPECT_EQ(serve("/flags/cn%2Ewebp").key, "/flags/cn.webp");
}

TEST(AssetServer, IndexPolicyHasOneHashPerScriptFileAndKeepsStyleSrc) {
  const auto r = serve("/");
  const std::string header = r.header("Content-Security-Policy");
  // The comparison is ordered: 'self' is added first, then the hashes in table order, which
  // follows the sorted keys and puts app.js before worker.mjs.
  std::vector<std::string> expected{"'self'"};
  for (const char* script : {"assets/app.js", "assets/worker.mjs"}) {
    expected.push_back(sha256_source(read(kDist / script)));
  }
  EXPECT_EQ(directive_sources(header, "script-src"), expected);
  EXPECT_EQ(directive_sources(header, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  // The configured eight directives come first, unchanged.
  EXPECT_EQ(header.substr(0, policy().size()), policy());
  std::smatch m;
  // A SHA-256 digest is 32 bytes, which is 43 base64 characters and one "=". Counting over the
  // whole header shows that no other directive carries a hash.
  const std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
  EXPECT_EQ(std::distance(std::sregex_iterator(header.begin(), header.end(), hash),
                          std::sregex_iterator()),
            2);
}

TEST(AssetServer, PageWithInlineCodeGetsItsHashesAndFreshNonces) {
  const auto r = serve("/about.html");
  const std::string header = r.header("Content-Security-Policy");
  const std::string page = read(kDist / "about.html");
  const auto scripts = directive_sources(header, "script-src");
  // Hashed as it stands on disk, with the placeholder still in it, since the table's hashes are
  // made from the unfilled file.
  const std::string inline_script = "window.inlineCode = __CORVANE_SCRIPT_NONCE__;";
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), sha256_source(inline_script)), scripts.end());
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), "'nonce-1000'"), scripts.end());
  const auto styles = directive_sources(header, "style-src");
  EXPECT_NE(std::find(styles.begin(), styles.end(), sha256_source("p { color: red; }")), styles.end());
  // Script placeholders are filled before style ones from the same counter, so the single script
  // nonce takes 1000 and the style nonce 1001.
  EXPECT_NE(std::find(styles.begin(), styles.end(), "'nonce-1001'"), styles.end());
  EXPECT_NE(r.body.find("window.inlineCode = 1000;"), std::string::npos);
  EXPECT_NE(r.body.find("nonce=\"1001\""), std::string::npos);
}

TEST(AssetServer, MissingIndexFailsWithThePath) {
  const AssetTable empty{};
  // The null log sink is allowed; serve_asset tests it before calling. The error names the
  // requested path, not the last fallback tried.
  const auto r = serve_asset(empty, policy(), "/nowhere", fixed(), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "asset not found: /nowhere");
}

TEST(AssetServer, CorruptBodyIsAnErrorNotACrash) {
  const Asset assets[] = {{"/index.html", "not brotli at all"}};
  // The table holds only spans, so the assets array must outlive it.
  const AssetTable table{assets, {}, {}};
  EXPECT_FALSE(serve_asset(table, policy(), "/", fixed(), nullptr).has_value());
}

TEST(MediaType, ByNameThenByContent) {
  struct Case {
    const char* key;
    std::string content;
    const char* type;
  } cases[] = {
      {"/a.js", "", "text/javascript;charset=utf-8"},
      {"/a.MJS", "", "text/javascript;charset=utf-8"},
      {"/a.css", "", "text/css;charset=utf-8"},
      {"/flags/flags.json", "", "application/json"},
      {"/flags/cn.webp", "", "image/webp"},
      {"/assets/ding.mp3", "", "audio/mpeg"},
      {"/noext", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"/noext", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"/noext", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"/noext", "  <!DOCTYPE html><p>", "text/html;charset=utf-8"},
      {"/noext", "plain bytes", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type(c.key, c.content), c.type) << c.key;
}

}  // namespace
}  // namespace ui::description
