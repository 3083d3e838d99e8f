/*
 * Checks the kernel file helpers against real files in temporary installs. The launch tests put a
 * kernel and a record list in place, call prepare_kernel_launch and compare the exact error text,
 * so a changed message or a changed order of checks fails here. The built kernel is used where it
 * exists; elsewhere short made-up contents stand in, with their digest computed on the spot. The
 * remaining tests cover hashing over several chunks, the argument lists and the small text
 * filters.
 */
#include "engine/kernel_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
#include "engine/test_kernel.h"

namespace engine {
namespace {

using testing::Install;

std::string digest_of(std::string_view bytes) { return hex_lower(base::crypto::sha256(base::crypto::as_bytes(bytes))); }

// Gives a list with one record. The digest is inserted unchecked, so that malformed ones can be
// passed too.
std::string records_for_digest(std::string_view digest) {
  return nlohmann::json::array({{{"id", "pelk"}, {"sha256", digest}, {"version", "0.1.0-dev"}}}).dump();
}

// Creates missing parent directories and replaces earlier contents. The temporary stream closes at
// the end of the statement, so the bytes can be read back at once.
void write(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(KernelRecords, EmbeddedListIsTheBuiltKernelsOneRecord) {
  auto text = kernel_record_list_text();
  // Pins the compact text: 14 bytes up to the sha256 key, 10 for that key and the opening quote,
  // 64 digits, 2 for the quote and comma, 21 for the version and 2 to close, 113 in all.
  EXPECT_EQ(text.size(), 113u);
  auto records = core_versions();
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0]["id"], "pelk");
  EXPECT_EQ((*records)[0]["version"], "0.1.0-dev");
  // The digest can be compared only where the kernel was built; the checks above hold without it.
  if (std::filesystem::exists(testing::built_kernel())) {
    std::ifstream in(testing::built_kernel(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ((*records)[0]["sha256"], digest_of(bytes));
  }
}

TEST(KernelLaunch, TheBuiltKernelPassesAndATamperedCopyIsRefused) {
  Install install;
  if (!std::filesystem::exists(install.kernel())) GTEST_SKIP() << "no kernel in this build";
  auto launch = prepare_kernel_launch(install.paths);
  ASSERT_TRUE(launch) << launch.error().text;
  EXPECT_EQ(launch->executable, install.kernel());
  EXPECT_EQ(launch->work_dir, install.work_dir());
  EXPECT_TRUE(std::filesystem::is_directory(launch->work_dir));
  EXPECT_EQ(launch->config_path, install.work_dir() / "config.yaml");
  ASSERT_TRUE(launch->executable_file && *launch->executable_file);

  // One byte changed in the middle of the file.
  std::fstream f(install.kernel(), std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(std::filesystem::file_size(install.kernel()) / 2));
  char c = 0;
  f.read(&c, 1);
  // The read moved the position on by one, so it is set back to the same byte. A file stream also
  // needs a seek between reading and writing.
  f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(install.kernel()) / 2));
  // Flipping the lowest bit always yields a different byte and keeps the file size, so only the
  // digest can reveal the change.
  c = static_cast<char>(c ^ 0x01);
  f.write(&c, 1);
  // Flushes the changed byte to disk before the next launch hashes the file.
  f.close();
  auto refused = prepare_kernel_launch(install.paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "内核文件已被修改，已阻止运行，请重新安装官方客户端");
}

// The cases follow the order of the checks: presence, list syntax, record, digest form, and then
// the file itself. The "no pelk record" list holds a foreign record, a bare string and a pelk
// entry without a digest, so it covers both skipping and the missing field.
TEST(KernelLaunch, RefusalsInTheirOrder) {
  const std::string good = "kernel bytes";
  struct Case {
    const char* name;
    std::function<void(const Install&)> arrange;
    std::string records;
    std::string text;
  } cases[] = {
      {"missing", [](const Install& i) { std::filesystem::remove(i.kernel()); }, records_for_digest(digest_of(good)),
       "pelk 内核尚未安装"},
      {"unparsable records", [&](const Install& i) { write(i.kernel(), good); }, "[{", "内核完整性记录读取失败"},
      {"no pelk record", [&](const Install& i) { write(i.kernel(), good); },
       R"([{"id":"mihomo","sha256":"00"},"pelk",{"id":"pelk"}])", "缺少内核完整性记录"},
      {"digest not a string", [&](const Install& i) { write(i.kernel(), good); }, R"([{"id":"pelk","sha256":5}])",
       "缺少内核完整性记录"},
      {"short digest", [&](const Install& i) { write(i.kernel(), good); }, records_for_digest("abc"), "内核完整性记录无效"},
      {"non-hex digest", [&](const Install& i) { write(i.kernel(), good); }, records_for_digest(std::string(64, 'g')),
       "内核完整性记录无效"},
      {"upper-case digest", [&](const Install& i) { write(i.kernel(), good); },
       records_for_digest(base::text::ascii_upper(digest_of(good))), "内核文件已被修改，已阻止运行，请重新安装官方客户端"},
      {"empty file", [](const Install& i) { write(i.kernel(), ""); }, records_for_digest(digest_of(good)),
       "内核文件已被修改，已阻止运行，请重新安装官方客户端"},
      {"directory", [](const Install& i) {
         // The file has to go first, since a directory cannot be created over it.
         std::filesystem::remove(i.kernel());
         std::filesystem::create_directories(i.kernel());
       },
       records_for_digest(digest_of(good)), "内核文件类型无效，请重新安装客户端"},
      {"link to a matching file", [&](const Install& i) {
         std::filesystem::remove(i.kernel());
         // The link's target has exactly the expected bytes, so the link itself is the only ground
         // for refusal.
         write(i.root.path() / "elsewhere", good);
         std::filesystem::create_symlink(i.root.path() / "elsewhere", i.kernel());
       },
       records_for_digest(digest_of(good)), "内核文件类型无效，请重新安装客户端"},
  };
  for (const auto& c : cases) {
    // A fresh install for each case keeps one arrangement from leaking into the next.
    Install install;
    c.arrange(install);
    auto launch = prepare_kernel_launch(install.paths, c.records);
    ASSERT_FALSE(launch) << c.name;
    EXPECT_EQ(launch.error().text, c.text) << c.name;
    // Nothing was created for a launch that did not pass its check.
    EXPECT_FALSE(std::filesystem::exists(install.work_dir())) << c.name;
  }

  // The counterpart to the refusals: the same bytes with their true digest are accepted, so the
  // cases above fail for their own reasons.
  Install install;
  write(install.kernel(), good);
  auto launch = prepare_kernel_launch(install.paths, records_for_digest(digest_of(good)));
  ASSERT_TRUE(launch) << launch.error().text;
}

TEST(KernelLaunch, DigestCoversFilesLongerThanOneChunk) {
  platform::TempDir dir;
  // 131,089 bytes: two blocks of 65,536 and a tail of 17. The odd byte at 70,000 lies in the
  // second block, so hashing only the first would not give the right digest.
  std::string bytes(65'536 * 2 + 17, 'x');
  bytes[70'000] = 'y';
  write(dir / "f", bytes);
  EXPECT_TRUE(check_kernel_digest(dir / "f", digest_of(bytes)));
  // Only the string in memory changes; the file still has 'x' there, so the new digest no longer
  // fits it.
  bytes[131'000] = 'z';
  EXPECT_EQ(check_kernel_digest(dir / "f", digest_of(bytes)).error().text,
            "内核文件已被修改，已阻止运行，请重新安装官方客户端");
  EXPECT_EQ(check_kernel_digest(dir / "absent", digest_of(bytes)).error().text, "无法读取内核文件");
}

TEST(KernelArgs, TestAndRunLines) {
  EXPECT_EQ(build_kernel_args(false, "-", "/w"), (std::vector<std::string>{"-d", "/w", "-f", "-"}));
  EXPECT_EQ(build_kernel_args(true, "-", "/w"), (std::vector<std::string>{"-t", "-d", "/w", "-f", "-"}));
}

TEST(KernelHelpers, HexGroupMembersAndConnectionIds) {
  EXPECT_EQ(hex_lower({}), "");
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");

  // Only "A" survives, once despite being listed twice. "B" appears among the proxies as a bare
  // string, not as an object with a name, and 7 is no string.
  auto members = nlohmann::json::array({"DIRECT", "A", "B", "A", 7, "PASS", "REJECT"});
  auto proxies = nlohmann::json::array({{{"name", "A"}}, {{"name", "C"}}, "B", {{"name", 5}}});
  EXPECT_EQ(collect_group_members(members, proxies), (std::set<std::string>{"A"}));

  EXPECT_EQ(valid_connection_id("a-1"), "a-1");
  EXPECT_EQ(valid_connection_id(std::string(128, 'z')), std::string(128, 'z'));
  // One for each limit: empty, a forbidden underscore, one byte too long, non-ASCII bytes and a
  // space.
  for (std::string bad : {std::string(), std::string("a_b"), std::string(129, 'z'), std::string("é"),
                          std::string("a b")})
    EXPECT_FALSE(valid_connection_id(bad)) << bad;
}

}  // namespace
}  // namespace engine
