#include "storage/private_store.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/test_files.h"

#include "storage/atomic_file.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using test_files::slurp;
using test_files::put;
using test_files::owner_only;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class PrivateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_files::fresh_dir("private-store-test"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> entries() const { return test_files::entries(dir_); }
  static void expect_unavailable(const base::Result<std::string>& r) {
    ASSERT_FALSE(r) << "read succeeded unexpectedly";
    EXPECT_EQ(r.error().text, kPrivateCacheUnavailable);
    EXPECT_TRUE(is_private_cache_unavailable(r.error()));
  }

  fs::path dir_;
};

TEST(PrivateStoreNames, StoredAndPendingNamesReplaceTheExtension) {
  struct Case {
    const char* logical;
    const char* stored;
  } cases[] = {
      {"/d/config.yaml", "/d/config.enc"},
      {"/d/network-entrances.cache", "/d/network-entrances.enc"},
      {"/d/pelk-service-session", "/d/pelk-service-session.enc"},
      {"/d/123.json", "/d/123.enc"},
      {"/d/.hidden", "/d/.hidden.enc"},
      {"/d/a.b.c", "/d/a.b.enc"},
  };
  for (const auto& c : cases) EXPECT_EQ(private_cache_stored_path(c.logical), fs::path(c.stored)) << c.logical;

  const std::uint8_t nonce[12] = {0x00, 0x01, 0x0a, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  EXPECT_EQ(private_cache_pending_path("/d/config.yaml", nonce), fs::path("/d/config.pending-00010aff1020304050607080"));
}

TEST(PrivateStoreNames, AssociatedDataIsTheLogicalNameAndNeedsUtf8) {
  EXPECT_EQ(private_cache_aad("/d/sub/config.yaml").value(), "config.yaml");
  EXPECT_EQ(private_cache_aad(fs::path(u8"/d/订阅.json")).value(), "订阅.json");
  std::vector<const char*> bad_names = {"/d/", "/", "/d/.."};
#ifndef _WIN32
  // A Windows name is UTF-16 and cannot carry bytes that are not UTF-8.
  bad_names.insert(bad_names.end(), {"/d/\xff\xfe.json", "/d/\xc0\xaf.json"});
#endif
  for (const char* bad : bad_names) {
    auto r = private_cache_aad(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, kPrivateCacheUnavailable);
    EXPECT_TRUE(is_private_cache_unavailable(r.error())) << bad;
  }
}

// The store's refusal is told by its kind, never by its words: the same words from elsewhere (a
// message relayed from a peer, say) are not the store's refusal, and a missing file is not one.
TEST(PrivateStoreNames, ARefusalIsToldByItsKindNotItsWords) {
  EXPECT_FALSE(is_private_cache_unavailable(base::Error(std::string(kPrivateCacheUnavailable))));
  EXPECT_FALSE(is_private_cache_unavailable(base::Error(base::ErrorKind::kMissing, std::string(kPrivateCacheUnavailable))));
  EXPECT_TRUE(is_private_cache_unavailable(base::Error(base::ErrorKind::kUnavailable, "reworded")));
}

TEST_F(PrivateStoreTest, WriteStoresTheDocumentedLayoutAndReadsBack) {
  auto logical = dir_ / "config.yaml";
  ASSERT_TRUE(write_private_cache(logical, "mixed-port: 7890\n"));

  std::string stored = slurp(dir_ / "config.enc");
  ASSERT_EQ(stored.size(), 4 + 12 + 17 + 16u);
  EXPECT_EQ(stored.substr(0, 4), "QNP1");
  EXPECT_EQ(stored.find("mixed-port"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "proxy-cache.key").size(), 32u);
  // Nothing else: no plain file, no temporary sibling, no staging key.
  EXPECT_EQ(entries(), (std::set<std::string>{"config.enc", "proxy-cache.key"}));
  EXPECT_EQ(read_private_cache(logical).value(), "mixed-port: 7890\n");

  // A second write replaces the file with a fresh nonce under the same key.
  std::string key_before = slurp(dir_ / "proxy-cache.key");
  ASSERT_TRUE(write_private_cache(logical, "mixed-port: 7891\n"));
  EXPECT_NE(slurp(dir_ / "config.enc").substr(4, 12), stored.substr(4, 12));
  EXPECT_EQ(slurp(dir_ / "proxy-cache.key"), key_before);
  EXPECT_EQ(read_private_cache(logical).value(), "mixed-port: 7891\n");
}

TEST_F(PrivateStoreTest, StoredFilesAndKeysAreOwnerOnly) {
#ifndef _WIN32
  ::umask(022);
#endif
  ASSERT_TRUE(write_private_cache(dir_ / "config.yaml", "mixed-port: 7890\n"));
  put(dir_ / "123.json", R"({"plain":true})");
  ASSERT_TRUE(read_private_cache(dir_ / "123.json"));  // encrypted on this first read
  if (auto why = test_files::access_not_kept()) GTEST_SKIP() << *why;
  EXPECT_TRUE(owner_only(dir_ / "config.enc"));
  EXPECT_TRUE(owner_only(dir_ / "proxy-cache.key"));
  EXPECT_TRUE(owner_only(dir_ / "123.enc"));
}

TEST_F(PrivateStoreTest, EmptyDocumentIsExactlyThirtyTwoBytes) {
  ASSERT_TRUE(write_private_cache(dir_ / "7.json", ""));
  EXPECT_EQ(slurp(dir_ / "7.enc").size(), 32u);
  EXPECT_EQ(read_private_cache(dir_ / "7.json").value(), "");
}

TEST_F(PrivateStoreTest, DamagedOrForeignStoredFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> damage;
  } cases[] = {
      {"shorter than 32 bytes", [](const fs::path& d) { fs::resize_file(d / "a.enc", 31); }},
      {"wrong magic",
       [](const fs::path& d) {
         std::string s = slurp(d / "a.enc");
         s[3] = '2';
         put(d / "a.enc", s);
       }},
      {"altered ciphertext",
       [](const fs::path& d) {
         std::string s = slurp(d / "a.enc");
         s[16] ^= 1;
         put(d / "a.enc", s);
       }},
      {"altered nonce",
       [](const fs::path& d) {
         std::string s = slurp(d / "a.enc");
         s[5] ^= 0x80;
         put(d / "a.enc", s);
       }},
      {"altered tag",
       [](const fs::path& d) {
         std::string s = slurp(d / "a.enc");
         s.back() ^= 1;
         put(d / "a.enc", s);
       }},
      {"appended byte",
       [](const fs::path& d) {
         std::string s = slurp(d / "a.enc");
         put(d / "a.enc", s + "x");
       }},
      {"another directory's key", [](const fs::path& d) { put(d / "proxy-cache.key", std::string(32, '\x5a')); }},
      {"key of 16 bytes", [](const fs::path& d) { put(d / "proxy-cache.key", std::string(16, '\x5a')); }},
      {"key of 5000 bytes", [](const fs::path& d) { put(d / "proxy-cache.key", std::string(5000, 'k')); }},
      {"key of 33 bytes",
       [](const fs::path& d) { put(d / "proxy-cache.key", slurp(d / "proxy-cache.key") + "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ASSERT_TRUE(write_private_cache(dir_ / "a.json", R"({"id":"a"})"));
    c.damage(dir_);
    expect_unavailable(read_private_cache(dir_ / "a.json"));
    EXPECT_TRUE(fs::exists(dir_ / "a.enc")) << "a refused file must be left for the user";
  }
}

TEST_F(PrivateStoreTest, StoredFileOpensOnlyAsTheLogicalFileItWasWrittenFor) {
  ASSERT_TRUE(write_private_cache(dir_ / "1.json", "first"));
  fs::rename(dir_ / "1.enc", dir_ / "2.enc");
  expect_unavailable(read_private_cache(dir_ / "2.json"));

  // config.yaml and config.json share config.enc: the last write wins, the other no longer opens.
  ASSERT_TRUE(write_private_cache(dir_ / "config.yaml", "yaml"));
  ASSERT_TRUE(write_private_cache(dir_ / "config.json", "json"));
  EXPECT_EQ(read_private_cache(dir_ / "config.json").value(), "json");
  expect_unavailable(read_private_cache(dir_ / "config.yaml"));
}

TEST_F(PrivateStoreTest, NothingStoredOrKeyLostReadsAsMissingAndCreatesNoKey) {
  auto none = read_private_cache(dir_ / "config.yaml");
  ASSERT_FALSE(none);
  EXPECT_TRUE(storage::is_missing(none.error())) << none.error().text;

  ASSERT_TRUE(write_private_cache(dir_ / "config.yaml", "x"));
  fs::remove(dir_ / "proxy-cache.key");
  auto keyless = read_private_cache(dir_ / "config.yaml");
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(storage::is_missing(keyless.error())) << keyless.error().text;
  EXPECT_FALSE(fs::exists(dir_ / "proxy-cache.key"));

  // The next write starts over with a new key; the old stored file is replaced.
  ASSERT_TRUE(write_private_cache(dir_ / "config.yaml", "y"));
  EXPECT_EQ(read_private_cache(dir_ / "config.yaml").value(), "y");
}

TEST_F(PrivateStoreTest, PlainFileIsEncryptedOnFirstReadThenDeleted) {
  put(dir_ / "123.json", R"({"plain":true})");
  EXPECT_EQ(read_private_cache(dir_ / "123.json").value(), R"({"plain":true})");
  EXPECT_EQ(entries(), (std::set<std::string>{"123.enc", "proxy-cache.key"}));
  EXPECT_EQ(slurp(dir_ / "123.enc").substr(0, 4), "QNP1");
  EXPECT_EQ(read_private_cache(dir_ / "123.json").value(), R"({"plain":true})");
}

TEST_F(PrivateStoreTest, StoredFileWinsOverAStalePlainFileWhichIsDeleted) {
  ASSERT_TRUE(write_private_cache(dir_ / "123.json", "stored"));
  put(dir_ / "123.json", "stale plain");
  EXPECT_EQ(read_private_cache(dir_ / "123.json").value(), "stored");
  EXPECT_FALSE(fs::exists(dir_ / "123.json"));
}

TEST_F(PrivateStoreTest, LinksAreRefusedAndTheirTargetsLeftAlone) {
  fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  put(outside / "secret.txt", "do not touch");
  fs::path work = dir_ / "work";
  fs::create_directory(work);

  // A link in place of the key: every write, and a read that finds a stored or plain file.
  if (auto why = test_files::make_link(outside / "secret.txt", work / "proxy-cache.key")) GTEST_SKIP() << *why;
  auto w = write_private_cache(work / "config.yaml", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, kPrivateCacheUnavailable);
  put(work / "config.yaml", "plain");
  expect_unavailable(read_private_cache(work / "config.yaml"));
  EXPECT_EQ(slurp(work / "config.yaml"), "plain");
  fs::remove(work / "proxy-cache.key");
  fs::remove(work / "config.yaml");

  // A link in place of the stored file.
  ASSERT_TRUE(write_private_cache(work / "real.yaml", "real"));
  ASSERT_FALSE(test_files::make_link(work / "real.enc", work / "config.enc"));
  expect_unavailable(read_private_cache(work / "config.yaml"));
  fs::remove(work / "config.enc");

  // A link in place of a plain file: not read, not encrypted, not deleted.
  ASSERT_FALSE(test_files::make_link(outside / "secret.txt", work / "config.yaml"));
  expect_unavailable(read_private_cache(work / "config.yaml"));
  EXPECT_TRUE(fs::is_symlink(work / "config.yaml"));
  EXPECT_FALSE(fs::exists(work / "config.enc"));
  EXPECT_EQ(slurp(outside / "secret.txt"), "do not touch");
}

TEST_F(PrivateStoreTest, FailedWriteAtAnyStepKeepsThePreviousFileAndLeavesNoSibling) {
  auto logical = dir_ / "config.yaml";
  ASSERT_TRUE(write_private_cache(logical, "old"));
  for (const char* at : {"create", "write", "sync", "rename"}) {
    SCOPED_TRACE(at);
    PrivateCache cache(StoreSeams{.random = {}, .before_write_step = [at](std::string_view s) -> base::Status {
                                    if (s == at) return base::fail("disk full");
                                    return {};
                                  }});
    auto w = cache.write(logical, "new");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, "disk full");
    EXPECT_EQ(read_private_cache(logical).value(), "old");
    EXPECT_EQ(entries(), (std::set<std::string>{"config.enc", "proxy-cache.key"}));
  }
}

// A staged write is sealed and flushed beside the stored file, which readers still see until the
// write is committed; one dropped uncommitted leaves the stored file and no sibling behind.
TEST_F(PrivateStoreTest, AStagedWriteReplacesTheStoredFileOnlyWhenCommitted) {
  auto logical = dir_ / "config.yaml";
  ASSERT_TRUE(write_private_cache(logical, "old"));
  {
    auto dropped = stage_private_cache(logical, "dropped");
    ASSERT_TRUE(dropped) << dropped.error().text;
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(read_private_cache(logical).value(), "old");
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"config.enc", "proxy-cache.key"}));
  EXPECT_EQ(read_private_cache(logical).value(), "old");

  auto staged = stage_private_cache(logical, "new");
  ASSERT_TRUE(staged) << staged.error().text;
  EXPECT_EQ(read_private_cache(logical).value(), "old");
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(read_private_cache(logical).value(), "new");
  EXPECT_EQ(entries(), (std::set<std::string>{"config.enc", "proxy-cache.key"}));
  // Committed once: a second commit has nothing left to put in place.
  EXPECT_FALSE(staged->commit());
  EXPECT_EQ(read_private_cache(logical).value(), "new");
}

#ifndef _WIN32
// A death test's child on Windows is a new process that starts the test over, in a folder of its
// own; these two need the child to act on the parent's folder.
TEST_F(PrivateStoreTest, CrashBetweenWriteAndRenameLeavesTheOldFileReadableAndTheSiblingAlone) {
  auto logical = dir_ / "config.yaml";
  ASSERT_TRUE(write_private_cache(logical, "old"));
  EXPECT_EXIT(
      {
        PrivateCache cache(StoreSeams{.random = {}, .before_write_step = [](std::string_view s) -> base::Status {
                                        if (s == "rename") ::_exit(3);
                                        return {};
                                      }});
        (void)cache.write(logical, "new");
      },
      ::testing::ExitedWithCode(3), "");

  std::vector<std::string> pending;
  for (const auto& name : entries())
    if (name.starts_with("config.pending-")) pending.push_back(name);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].size(), std::string("config.pending-").size() + 24);
  EXPECT_EQ(read_private_cache(logical).value(), "old");

  // Later reads and writes neither read nor delete the leftover.
  ASSERT_TRUE(write_private_cache(logical, "newer"));
  EXPECT_EQ(read_private_cache(logical).value(), "newer");
  EXPECT_TRUE(fs::exists(dir_ / pending[0]));
}

TEST_F(PrivateStoreTest, KeyCreationCutShortLeavesNoShortKeyBehind) {
  // The first write of a directory fails while writing its key (the file size limit stands in for
  // a full disk). A short key left behind would make every later write there fail for good.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = 16;
        limit.rlim_max = RLIM_INFINITY;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(write_private_cache(dir_ / "config.yaml", "x") ? 0 : 5);
      },
      ::testing::ExitedWithCode(5), "");
  EXPECT_TRUE(entries().empty());
  ASSERT_TRUE(write_private_cache(dir_ / "config.yaml", "x"));
  EXPECT_EQ(read_private_cache(dir_ / "config.yaml").value(), "x");
}
#endif

TEST_F(PrivateStoreTest, FailingRandomSourceIsRefusedAndWritesNothing) {
  PrivateCache cache(StoreSeams{.random = [](std::span<std::uint8_t>) -> base::Status { return base::fail("no entropy"); },
                                .before_write_step = {}});
  auto w = cache.write(dir_ / "config.yaml", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, kPrivateCacheUnavailable);
  EXPECT_TRUE(entries().empty());
}

TEST_F(PrivateStoreTest, LoadDirReadsNumberedFilesInByteOrderAndPassesOverTheRest) {
  ASSERT_TRUE(write_private_cache(dir_ / "2.json", "two"));
  put(dir_ / "10.json", "ten (plain)");
  put(dir_ / "x.json", "not numbered");
  put(dir_ / "3.pending-00112233445566778899aabb", "leftover");
  put(dir_ / "4.yaml", "other extension");
  fs::create_directory(dir_ / "sub");

  auto loaded = load_private_cache_dir(dir_);
  ASSERT_TRUE(loaded) << loaded.error().text;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *loaded) got.emplace_back(e.logical_path.filename().string(), e.bytes);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>("10.json", "ten (plain)"),
                               std::pair<std::string, std::string>("2.json", "two")));
  EXPECT_EQ(loaded->front().logical_path, dir_ / "10.json");
  EXPECT_EQ(entries(), (std::set<std::string>{"10.enc", "2.enc", "3.pending-00112233445566778899aabb", "4.yaml",
                                              "proxy-cache.key", "sub", "x.json"}));
}

TEST_F(PrivateStoreTest, LoadDirFailsWholeOnAMissingDirectoryOrOneDamagedFile) {
  auto missing = load_private_cache_dir(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(storage::is_missing(missing.error())) << missing.error().text;

  ASSERT_TRUE(write_private_cache(dir_ / "1.json", "one"));
  ASSERT_TRUE(write_private_cache(dir_ / "2.json", "two"));
  fs::resize_file(dir_ / "2.enc", 20);
  auto damaged = load_private_cache_dir(dir_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text, kPrivateCacheUnavailable);
}

TEST_F(PrivateStoreTest, ConcurrentFirstWritersAgreeOnOneKey) {
#ifdef _WIN32
  if (base::win::running_under_wine())
    GTEST_SKIP() << "Wine: SetFileInformationByHandle(FileRenameInfoEx): POSIX-semantics renames are not "
                    "implemented (error 87), and MoveFileExW fails with access denied while another rename "
                    "replaces the same file";
#endif
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  std::vector<int> ok(kWriters, 0);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      ok[i] = write_private_cache(dir_ / "config.yaml", "writer " + std::to_string(i)) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), kWriters);
  auto text = read_private_cache(dir_ / "config.yaml");
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_THAT(*text, HasSubstr("writer "));
  EXPECT_EQ(entries(), (std::set<std::string>{"config.enc", "proxy-cache.key"}));
}

}  // namespace
}  // namespace storage
