/*
 * Tests the recovery record in two layers: the JSON text by itself, and the file store in a
 * temporary directory. The JSON cases compare exact output, then feed in lenient and broken texts.
 * The store cases use the fixture's real files and make single steps fail through
 * fail_step_for_testing, then look at the record and its ".pending" sibling to see what is left. A
 * hook stays installed until it is replaced or cleared, so the order of the steps within a test
 * matters.
 */
#include "network/recovery_journal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace network {
namespace {

namespace fs = std::filesystem;

const Snapshot kUser{0u, "corp:80", "<local>", std::nullopt};
// Computed from kUser during start-up, so it has to stay below it: objects in one source file are
// initialised from top to bottom.
const Snapshot kOwned = client_proxy_target(kUser);

TEST(JournalJson, WritesCompactRecordsInFieldOrder) {
  // The whole text is compared, because key order, missing white space and null for absent fields
  // belong to the format.
  EXPECT_EQ(write_journal_json(Journal{kUser, kOwned, std::nullopt}),
            R"({"original":{"enabled":0,"server":"corp:80","bypass":"<local>","pac":null},)"
            R"("owned":{"enabled":1,"server":"http=127.0.0.1:18888;https=127.0.0.1:18888;socks=127.0.0.1:18888",)"
            R"("bypass":"<local>","pac":null}})");
  // An empty snapshot as `before` shows that absent fields are written as null inside a pending
  // step too. The text is then read back to prove that nothing is lost on the way.
  Journal pending{kUser, kOwned, GuardTransition{Snapshot{}, kUser}};
  std::string text = write_journal_json(pending);
  EXPECT_NE(text.find(R"(,"pending":{"before":{"enabled":null,"server":null,"bypass":null,"pac":null},"previous_owned":)"),
            std::string::npos);
  auto back = read_journal_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pending);
}

// Covers swapped and unknown keys, a null pending step, and array and object forms mixed in one
// record. In the third row the first snapshot goes by position and the second by name, with its
// missing fields read as absent.
TEST(JournalJson, ReadsTheLenientForms) {
  const Snapshot none{};
  struct Case {
    const char* text;
    Journal want;
  };
  const Case cases[] = {
      {R"({"owned":{"enabled":1},"original":{"enabled":null},"extra":[1,{"x":2}]})",
       Journal{none, Snapshot{1u, {}, {}, {}}, std::nullopt}},
      {R"({"original":{},"owned":{},"pending":null})", Journal{none, none, std::nullopt}},
      {" [ [0,\"a:1\",null,null] , {\"server\":\"b:2\",\"zzz\":true} ] ",
       Journal{Snapshot{0u, "a:1", {}, {}}, Snapshot{{}, "b:2", {}, {}}, std::nullopt}},
      {R"([{},{},[{"pac":"p"},{}]])", Journal{none, none, GuardTransition{Snapshot{{}, {}, {}, "p"}, none}}},
      {R"([{},{},null])", Journal{none, none, std::nullopt}},
      {R"({"original":{},"owned":{},"pending":{"previous_owned":{},"before":{"bypass":"x"},"more":1}})",
       Journal{none, none, GuardTransition{Snapshot{{}, {}, "x", {}}, none}}},
  };
  for (const auto& c : cases) {
    auto j = read_journal_json(c.text);
    ASSERT_TRUE(j) << c.text;
    EXPECT_EQ(*j, c.want) << c.text;
  }
}

// Besides broken JSON, this refuses repeated keys at both levels, numbers outside 32 bits
// (4294967296 is one too many), a pending step with only one half, arrays of the wrong length and
// text after the end. They share one message, so the text printed with a failure is what
// identifies the row.
TEST(JournalJson, RefusesWhatIsNotARecord) {
  const char* cases[] = {
      "",
      "   ",
      R"({"original":{}})",
      R"({"original":{},"owned":{},"original":{}})",
      R"({"original":{"server":"a","server":"b"},"owned":{}})",
      R"({"original":{"enabled":-1},"owned":{}})",
      R"({"original":{"enabled":4294967296},"owned":{}})",
      R"({"original":{"enabled":1.0},"owned":{}})",
      R"({"original":{"server":5},"owned":{}})",
      R"({"original":{},"owned":{},"pending":{"before":{}}})",
      R"([{},{},{},{}])",
      R"([{}])",
      R"([[1,null,null],{}])",
      R"({"original":{},"owned":{}} x)",
      R"("text")",
  };
  for (const char* c : cases) {
    auto j = read_journal_json(c);
    ASSERT_FALSE(j) << c;
    EXPECT_EQ(j.error().text, kJournalCorruptText) << c;
  }
}

class JournalStoreTest : public ::testing::Test {
 protected:
  fs::path record() { return tmp_.path() / "data" / "windows-proxy-recovery.json"; }
  fs::path pending() { return tmp_.path() / "data" / "windows-proxy-recovery.pending"; }
  // Use only on a file that exists, since the result is unwrapped without a check.
  std::string content(const fs::path& p) { return *storage::read_file_nofollow(p); }

  // The order of these members matters: the paths are built from the directory, and the store
  // keeps a reference to the paths, so it must be created last and destroyed first.
  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  JournalStore store_{paths_};
};

TEST_F(JournalStoreTest, LoadsNothingThenWhatWasWritten) {
  auto none = store_.load();
  ASSERT_TRUE(none);
  // The outer result says that the load worked, the inner optional that there was nothing to load.
  EXPECT_FALSE(*none);
  Journal j{kUser, kOwned, std::nullopt};
  ASSERT_TRUE(store_.create_exclusive(j));
  EXPECT_FALSE(fs::exists(pending()));
  struct stat st {};
  ASSERT_EQ(::stat(record().c_str(), &st), 0);
  // Only the permission bits are compared: the owner may read and write, nobody else may do
  // anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(**store_.load(), j);

  Journal next{kUser, kOwned, GuardTransition{kUser, kOwned}};
  // commit replaces the existing record, which create_exclusive would refuse to do.
  ASSERT_TRUE(store_.commit(next));
  EXPECT_EQ(**store_.load(), next);
  EXPECT_FALSE(fs::exists(pending()));
  ASSERT_TRUE(store_.remove());
  EXPECT_FALSE(*store_.load());
  EXPECT_TRUE(store_.remove());  // already gone counts as removed
}

// The existing file is not even a valid record. Exclusiveness depends on the name being taken, not
// on what the file contains, and the refused attempt must clear away its own sibling.
TEST_F(JournalStoreTest, ExclusiveWriteLeavesAnExistingFileUntouched) {
  ASSERT_TRUE(storage::create_private_dirs(record().parent_path()));
  ASSERT_TRUE(storage::write_file_atomic(record(), "not mine"));
  auto w = store_.create_exclusive(Journal{kUser, kOwned, std::nullopt});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "无法保存代理恢复记录");
  EXPECT_EQ(content(record()), "not mine");
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(JournalStoreTest, FailedFirstWriteLeavesNoHalfRecordBehind) {
  for (const char* step : {"write", "sync", "link"}) {
    // Each round relies on the one before having left no record; otherwise the link would be
    // refused for that reason and not because of the hook.
    store_.fail_step_for_testing = [step](std::string_view s) { return s == step; };
    auto w = store_.create_exclusive(Journal{kUser, kOwned, std::nullopt});
    ASSERT_FALSE(w) << step;
    EXPECT_EQ(w.error().text, "无法保存代理恢复记录");
    EXPECT_FALSE(fs::exists(record())) << step;
    EXPECT_FALSE(fs::exists(pending())) << step;
  }
  // A crash after the content was written but before it was linked leaves only the sibling,
  // which neither reads as a record nor stops the next takeover's first write.
  ASSERT_TRUE(storage::write_file_atomic(pending(), R"({"original":{},"ow)"));
  // The hook from the last round would still refuse "link", so it is cleared before the write that
  // has to succeed.
  store_.fail_step_for_testing = nullptr;
  EXPECT_FALSE(*store_.load());
  ASSERT_TRUE(store_.create_exclusive(Journal{kUser, kOwned, std::nullopt}));
  EXPECT_EQ(**store_.load(), (Journal{kUser, kOwned, std::nullopt}));
}

TEST_F(JournalStoreTest, FailedCommitKeepsThePreviousRecord) {
  Journal first{kUser, kOwned, std::nullopt};
  ASSERT_TRUE(store_.create_exclusive(first));
  // The raw bytes are kept so that the comparison after each failed commit shows an untouched
  // file, not merely an equivalent record.
  std::string before = content(record());
  // The first two steps fail while the sibling is being written, the third while it is put in
  // place, hence the different text.
  for (auto [step, text] : {std::pair{"write", "无法保存代理恢复记录"}, std::pair{"sync", "无法保存代理恢复记录"},
                            std::pair{"rename", "无法提交代理恢复记录"}}) {
    store_.fail_step_for_testing = [s = std::string(step)](std::string_view x) { return x == s; };
    auto c = store_.commit(Journal{kUser, kOwned, GuardTransition{kUser, kOwned}});
    ASSERT_FALSE(c) << step;
    EXPECT_EQ(c.error().text, text);
    EXPECT_EQ(content(record()), before);
    EXPECT_FALSE(fs::exists(pending())) << step;
  }
  // The hook from the last round is still refusing "rename", which is why the commit failure
  // quoted here is the rename's.
  EXPECT_EQ(store_.commit_with_message(first, "坏了"), "坏了；保存恢复记录失败：无法提交代理恢复记录");
  store_.fail_step_for_testing = nullptr;
  EXPECT_EQ(store_.commit_with_message(first, "坏了"), "坏了，已保留恢复记录");
}

TEST_F(JournalStoreTest, OnlyUnparsableContentIsCorrupt) {
  ASSERT_TRUE(storage::create_private_dirs(record().parent_path()));
  // An empty file is present, so it counts as corrupt and not as a missing record.
  ASSERT_TRUE(storage::write_file_atomic(record(), ""));
  EXPECT_EQ(store_.load().error().text, kJournalCorruptText);

  // A record that cannot be read is a read failure with the system's text, not a corrupt record.
  fs::remove(record());
  // A directory under the record's name exists but cannot be read as a file.
  fs::create_directory(record());
  auto l = store_.load();
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().text, kJournalCorruptText);
  fs::remove(record());
  // The link leads to a name that was never created. If load followed it, the file would look
  // missing and the answer would be "no record"; it has to be an error.
  fs::create_symlink(tmp_.path() / "elsewhere", record());
  l = store_.load();
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().text, kJournalCorruptText);
}

}  // namespace
}  // namespace network
