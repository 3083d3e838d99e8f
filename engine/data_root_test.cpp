/*
 * Runs DataRootOwner against real folders in a temporary directory, with a fake security layer
 * that can mark paths as foreign, refuse a take-over or fail to open a path. The fixture builds a
 * small root with a settings file and a nested folder, and each test then shapes ownership or
 * leftovers and checks both the files and the diagnostic text. The owner token checks at the end
 * need no root and use a plain test.
 */
#include "engine/data_root.h"

#include <sstream>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "platform/fakes/file_security_fake.h"
#include "platform/fakes/temp_dir.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

struct DataRoot : ::testing::Test {
  platform::TempDir tmp;
  // The root sits one level below the temporary folder, so set-aside siblings land in that folder
  // and the tests can list them.
  fs::path root = tmp.path() / "com.corvane.app";
  platform::FakeFileSecurity security;
  std::ostringstream err;
  // Members are initialised in declaration order, and owner keeps references to security and err,
  // so both must stay above it.
  DataRootOwner owner{security, err};
  std::string sid;

  void SetUp() override {
    // Creating the nested folder creates the root as well.
    fs::create_directories(root / "cores");
    write(root / "settings.json", "{}");
    write(root / "cores" / "config.enc", "x");
    auto user = owner.process_user_sid();
    ASSERT_TRUE(user);
    sid = *owner.owner_only_descriptor_owner(*user);
  }
  static void write(const fs::path& p, const std::string& text) { ASSERT_TRUE(storage::write_file_atomic(p, text)); }
};

TEST_F(DataRoot, AnOwnedRootIsLeftAsItIs) {
  write(root / "pelk-instance.json", "{}");
  EXPECT_EQ(owner.root_owned_by(root, sid), true);
  ASSERT_TRUE(owner.clear_stale_instance_lock(root, sid));
  EXPECT_TRUE(fs::exists(root / "pelk-instance.json"));
  EXPECT_EQ(err.str(), "");
}

// Taking over the root changes the owner of the folder alone; the token inside stays foreign, so
// clear_stale_instance_lock still has to drop it.
TEST_F(DataRoot, AForeignRootIsTakenOverAndForeignPerAccountFilesDropped) {
  ASSERT_TRUE(security.mark_foreign(root));
  write(root / ".rezoz-avudi-service-owner-token", std::string(32, 'k'));
  write(root / "pelk-instance.lock", "");
  ASSERT_TRUE(security.mark_foreign(root / ".rezoz-avudi-service-owner-token"));
  EXPECT_EQ(owner.root_owned_by(root, sid), false);
  ASSERT_TRUE(owner.set_root_owner(root, sid));
  EXPECT_EQ(owner.root_owned_by(root, sid), true);
  ASSERT_TRUE(owner.clear_stale_instance_lock(root, sid));
  EXPECT_FALSE(fs::exists(root / ".rezoz-avudi-service-owner-token"));
  EXPECT_TRUE(fs::exists(root / "pelk-instance.lock"));  // the user's own
  EXPECT_EQ(err.str(), "已丢弃属于其它账户的 .rezoz-avudi-service-owner-token\n");
}

TEST_F(DataRoot, ARefusedTakeOverReportsAccessDeniedAndTheRebuildMovesAllButPerAccountFiles) {
  ASSERT_TRUE(security.mark_foreign(root));
  // The refusal stays in force during rebuild_root below, which therefore cannot rely on taking
  // over the old root.
  security.deny_take_ownership(true);
  for (auto name : kPerAccountFiles) write(root / name, "foreign");
  auto set = owner.set_root_owner(root, sid);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code, engine::kOsAccessDenied);

  ASSERT_TRUE(owner.rebuild_root(root, sid));
  EXPECT_EQ(owner.root_owned_by(root, sid), true);
  EXPECT_TRUE(fs::exists(root / "settings.json"));
  EXPECT_TRUE(fs::exists(root / "cores" / "config.enc"));
  for (auto name : kPerAccountFiles) EXPECT_FALSE(fs::exists(root / name)) << name;
  // Listing the parent shows that no set-aside folder is left behind after a successful rebuild.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"com.corvane.app"});
  EXPECT_EQ(err.str(), "已重建应用数据目录\n");
}

TEST_F(DataRoot, TheRecreatedRootIsOwnerOnly) {
  ASSERT_TRUE(owner.rebuild_root(root, sid));
  // The mask keeps the nine permission bits, so the comparison requires full rights for the owner
  // and none for group or others.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A crash in the middle of a rebuild leaves `<root>.stale-<pid>` beside the root: right after it
// was set aside (no root yet, the next start creates an empty one), or with part of its entries
// moved. The next start moves the rest over and removes it; what was written into the root since
// the crash is kept, and so is the set-aside folder that still holds an older entry of that name.
TEST_F(DataRoot, TheNextStartFinishesAnInterruptedRebuild) {
  // The number is not this process's id; a set-aside folder from an earlier process must be found
  // by its digits alone.
  const fs::path aside = tmp.path() / "com.corvane.app.stale-4242";
  // Renaming the whole root puts settings.json and cores in the set-aside folder, as in a crash
  // right after the first step.
  fs::rename(root, aside);
  write(aside / "pelk-instance.json", "foreign");
  fs::create_directories(root);
  write(root / "settings.json", "newer");  // written since the crash
  write(root / "moved.json", "moved before the crash");
  // This name fails the digits test and the next one the prefix test, so both must survive.
  fs::create_directories(tmp.path() / "com.corvane.app.stale-x");  // not a set-aside root
  fs::create_directories(tmp.path() / "other.stale-4242");

  ASSERT_TRUE(owner.finish_interrupted_rebuild(root));
  EXPECT_TRUE(fs::exists(root / "cores" / "config.enc"));
  EXPECT_TRUE(fs::exists(root / "moved.json"));
  EXPECT_EQ(*storage::read_file_nofollow(root / "settings.json"), "newer");
  EXPECT_FALSE(fs::exists(root / "pelk-instance.json"));
  // settings.json was in both: the set-aside copy stays for the user to look at.
  EXPECT_TRUE(fs::exists(aside / "settings.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / "com.corvane.app.stale-x"));
  EXPECT_TRUE(fs::exists(tmp.path() / "other.stale-4242"));

  // With the clash gone, the second call has only the per-account file left in the folder, which
  // is not carried over, so the folder can be removed.
  fs::remove(aside / "settings.json");
  // Drops the line about the kept folder, so the next comparison sees only the second call's
  // output.
  err.str("");
  ASSERT_TRUE(owner.finish_interrupted_rebuild(root));
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(err.str(), "已完成中断的应用数据目录重建\n");
  err.str("");
  // A third call finds no matching folder, so it succeeds silently: repeating the step is
  // harmless.
  ASSERT_TRUE(owner.finish_interrupted_rebuild(root));
  EXPECT_EQ(err.str(), "");
}

// The error is set for the root's path only. The renames do not go through the security layer, so
// setting aside and restoring both work while the ownership check in between fails.
TEST_F(DataRoot, AFailedRebuildPutsTheOldRootBack) {
  // The recreated root cannot be opened to check its owner.
  security.open_errors[root.string()] = platform::win::kAccessDenied;
  auto rebuilt = owner.rebuild_root(root, sid);
  security.open_errors.clear();
  ASSERT_FALSE(rebuilt);
  // The caller must see the error that stopped the rebuild, not a message about the restore.
  EXPECT_NE(rebuilt.error().text.find("failed to open " + root.string()), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "settings.json"));
  EXPECT_TRUE(fs::exists(root / "cores" / "config.enc"));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"com.corvane.app"});
}

// The link points to a valid, owned root, so the refusal comes from the link itself and not from
// its target.
TEST_F(DataRoot, ALinkedRootIsRefused) {
  auto link = tmp.path() / "linked";
  fs::create_directory_symlink(root, link);
  auto owned = owner.root_owned_by(link, sid);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().text, link.string() + " is not the kind of object the owner repair expects");
}

// The same open error has two outcomes: the json file is dropped unread, while the lock file stops
// the call and remains on disk.
TEST_F(DataRoot, UnopenablePerAccountFiles) {
  write(root / "pelk-instance.json", "{}");
  security.open_errors[(root / "pelk-instance.json").string()] = platform::win::kAccessDenied;
  ASSERT_TRUE(owner.clear_stale_instance_lock(root, sid));
  EXPECT_FALSE(fs::exists(root / "pelk-instance.json"));

  write(root / "pelk-instance.lock", "");
  // The json file is already gone, and its error entry is still set; removing a missing file is no
  // error, so the loop goes on to the lock file.
  security.open_errors[(root / "pelk-instance.lock").string()] = platform::win::kAccessDenied;
  auto failed = owner.clear_stale_instance_lock(root, sid);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fs::exists(root / "pelk-instance.lock"));
}

TEST(OwnerToken, TextAndFileChecks) {
  std::array<std::uint8_t, kOwnerTokenBytes> zeros{};
  EXPECT_EQ(owner_token_text(zeros), std::string(64, '0'));
  std::array<std::uint8_t, kOwnerTokenBytes> bytes{};
  bytes[0] = 0xAB;
  // The last byte fills digits 62 and 63, and its leading zero shows that small values are padded.
  bytes[31] = 0x0f;
  auto text = owner_token_text(bytes);
  EXPECT_EQ(text.substr(0, 2), "ab");
  EXPECT_EQ(text.substr(62), "0f");

  platform::TempDir tmp;
  platform::FakeFileSecurity security;
  auto sid = *security.user_sid();
  // 31 and 33 lie on either side of the one accepted size, so the test pins an exact match rather
  // than a minimum or maximum.
  for (std::size_t size : {31u, 33u, 32u}) {
    auto path = tmp.path() / ("token" + std::to_string(size));
    ASSERT_TRUE(storage::write_file_atomic(path, std::string(size, 'x')));
    auto fd = security.open_object(path);
    ASSERT_TRUE(fd);
    auto checked = check_owner_token_file(security, fd->get(), sid);
    if (size == 32) {
      EXPECT_TRUE(checked);
      // The owner changes after the file was opened, and the same descriptor is checked again, so
      // the check must read the owner afresh on each call.
      ASSERT_TRUE(security.mark_foreign(path));
      auto foreign = check_owner_token_file(security, fd->get(), sid);
      ASSERT_FALSE(foreign);
      EXPECT_EQ(foreign.error().text, kOwnerTokenForeign);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, kOwnerTokenNotOrdinary);
    }
  }
  auto dir = security.open_object(tmp.path());
  ASSERT_TRUE(dir);
  EXPECT_FALSE(check_owner_token_file(security, dir->get(), sid));
}

}  // namespace
}  // namespace engine
