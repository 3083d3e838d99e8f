#include "network/system_proxy.h"

#include <gtest/gtest.h>

#include "network/guard_state.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/registry_fake.h"
#include "platform/fakes/temp_dir.h"

namespace network {
namespace {

using platform::FakeRegistry;
using platform::RegValue;

class FakeKernel final : public KernelView {
 public:
  bool hosted_session() override { return hosted; }
  std::unique_lock<std::mutex> lock_engine_state() override {
    if (on_engine_lock) on_engine_lock();
    return std::unique_lock(lock);
  }
  bool local_kernel_running() override { return local; }
  bool proxy_port_ready() override { return port_ready; }

  bool hosted = false;
  bool local = true;
  bool port_ready = true;
  std::function<void()> on_engine_lock;
  std::mutex lock;
};

const Snapshot kUserWithPac{0u, "corp:80", "<local>", "http://wpad/proxy.pac"};
const std::string kClientServer = "http=127.0.0.1:18888;https=127.0.0.1:18888;socks=127.0.0.1:18888";

class SystemProxyTest : public ::testing::Test {
 protected:
  void put(const Snapshot& s) {
    auto put_text = [&](const char* name, const std::optional<std::string>& v) {
      if (v) reg_.put(name, RegValue::sz(*v));
      else (void)reg_.delete_value(platform::Hive::kCurrentUser, platform::kInternetSettingsKey, name);
    };
    if (s.enabled) reg_.put("ProxyEnable", RegValue::dword(*s.enabled));
    else (void)reg_.delete_value(platform::Hive::kCurrentUser, platform::kInternetSettingsKey, "ProxyEnable");
    put_text("ProxyServer", s.server);
    put_text("ProxyOverride", s.bypass);
    put_text("AutoConfigURL", s.pac);
  }
  Snapshot registry() { return *read_registry_proxy_state(reg_); }
  std::optional<Journal> record() { return *proxy_.journal().load(); }
  bool guard_active() { return proxy_guard_status(*guard_.shared).active; }
  SystemProxyStatus status() {
    auto s = proxy_.status();
    EXPECT_TRUE(s) << s.error().text;
    return s.value_or(SystemProxyStatus{});
  }

  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  FakeRegistry reg_;
  network::ProxyRuntime runtime_;
  proxy_guard::Runtime guard_;
  FakeKernel kernel_;
  SystemProxy proxy_{reg_, paths_, runtime_, *guard_.shared, kernel_};
};

TEST_F(SystemProxyTest, TakeoverThenRestoreGivesEverythingBack) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  EXPECT_EQ(registry(), (Snapshot{1u, kClientServer, "<local>", std::nullopt}));
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->original, kUserWithPac);
  EXPECT_TRUE(guard_active());
  EXPECT_EQ(status(), (SystemProxyStatus{true, true, "current-user", false, true}));

  // The user edits the bypass list meanwhile; the edit survives the restore.
  reg_.put("ProxyOverride", RegValue::sz("*.corp"));
  EXPECT_TRUE(status().active);
  ASSERT_TRUE(proxy_.set("current-user", false));
  EXPECT_EQ(registry(), (Snapshot{0u, "corp:80", "*.corp", "http://wpad/proxy.pac"}));
  EXPECT_FALSE(record());
  EXPECT_FALSE(guard_active());
  EXPECT_EQ(status(), (SystemProxyStatus{false, false, "current-user", false, false}));
}

TEST_F(SystemProxyTest, TakeoverRefusals) {
  put(kUserWithPac);
  auto wrong = proxy_.set("all-users", true);
  EXPECT_EQ(wrong.error().text, "Windows 仅支持当前用户代理");
  EXPECT_EQ(proxy_.set("", true).error().text, "Windows 仅支持当前用户代理");
  kernel_.local = false;
  EXPECT_EQ(proxy_.set("current-user", true).error().text, "请先启动线路内核");
  kernel_.hosted = true;
  kernel_.port_ready = false;
  EXPECT_EQ(proxy_.set("current-user", true).error().text, "本地代理端口未就绪");
  EXPECT_EQ(registry(), kUserWithPac);
  EXPECT_FALSE(record());
  EXPECT_EQ(reg_.writes, 0);
}

TEST_F(SystemProxyTest, EmptyServiceRestores) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  disable_proxy_guard(*guard_.shared);
  ASSERT_TRUE(proxy_.set("", false));
  EXPECT_EQ(registry(), kUserWithPac);
  EXPECT_FALSE(record());
}

TEST_F(SystemProxyTest, SecondTakeoverWithSameStateOnlyReenablesTheGuard) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  disable_proxy_guard(*guard_.shared);
  int writes = reg_.writes;
  ASSERT_TRUE(proxy_.set("current-user", true));
  EXPECT_EQ(reg_.writes, writes);
  EXPECT_TRUE(guard_active());
}

TEST_F(SystemProxyTest, StaleRecordIsReplacedAndAPointingOneRefused) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  disable_proxy_guard(*guard_.shared);

  // The user's settings came back some other way: the record is stale.
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  EXPECT_EQ(record()->original, kUserWithPac);
  disable_proxy_guard(*guard_.shared);

  // Something still names the client's port but is not what the client installed.
  put(Snapshot{1u, "127.0.0.1:18888", "<local>", std::nullopt});
  EXPECT_EQ(proxy_.set("current-user", true).error().text, "仍有系统代理指向原客户端端口，请先恢复原代理");

  // A third program's unrelated proxy: the record is replaced and its settings become original.
  Snapshot other{1u, "other:3128", std::nullopt, std::nullopt};
  put(other);
  ASSERT_TRUE(proxy_.set("current-user", true));
  EXPECT_EQ(record()->original, other);
}

TEST_F(SystemProxyTest, PendingRecordBlocksTakeover) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.journal().create_exclusive(
      Journal{kUserWithPac, client_proxy_target(kUserWithPac), GuardTransition{kUserWithPac, client_proxy_target(kUserWithPac)}}));
  EXPECT_EQ(proxy_.set("current-user", true).error().text, "代理恢复记录仍有未完成的操作，请先恢复原代理");
  EXPECT_TRUE(status().conflict);
}

TEST_F(SystemProxyTest, CorruptRecordIsNeverOverwritten) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.journal().create_exclusive(Journal{}));
  auto path = *proxy_.journal().path();
  std::filesystem::resize_file(path, 5);
  for (bool enabled : {true, false})
    EXPECT_EQ(proxy_.set("current-user", enabled).error().text, "代理恢复记录损坏，请勿覆盖");
  EXPECT_EQ(proxy_.status().error().text, "代理恢复记录损坏，请勿覆盖");
  EXPECT_EQ(std::filesystem::file_size(path), 5u);
  EXPECT_EQ(registry(), kUserWithPac);
}

TEST_F(SystemProxyTest, FailedTargetWriteIsUndone) {
  put(kUserWithPac);
  reg_.fail_writes_of = "ProxyEnable";
  auto r = proxy_.set("current-user", true);
  EXPECT_EQ(r.error().text, "无法写入系统代理设置 ProxyEnable");
  // The undo cannot write ProxyEnable either, so the record stays for a later restore.
  EXPECT_TRUE(record());
  reg_.fail_writes_of.clear();
  ASSERT_TRUE(proxy_.release());
  EXPECT_EQ(registry(), kUserWithPac);

  // A read-back mismatch is undone completely, record included.
  int calls = 0;
  reg_.on_after_write = [&](FakeRegistry& r2) {
    if (++calls == 3) r2.put("ProxyServer", RegValue::sz("other:1"));
  };
  EXPECT_EQ(proxy_.set("current-user", true).error().text, "系统代理未达到预期状态，已保留恢复记录");
  reg_.on_after_write = nullptr;
  EXPECT_EQ(registry(), kUserWithPac);
  EXPECT_FALSE(record());
  EXPECT_FALSE(guard_active());
}

TEST_F(SystemProxyTest, RestoreLeavesForeignProxiesAlone) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  Snapshot other{1u, "other:3128", "<local>", std::nullopt};
  put(other);
  EXPECT_EQ(status(), (SystemProxyStatus{false, true, "current-user", true, true}));
  ASSERT_TRUE(proxy_.release());
  EXPECT_EQ(registry(), other);
  EXPECT_FALSE(record());

  // A foreign state that still names the client's port is refused and the record kept.
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  Snapshot pointing{1u, "socks=localhost:18888", "<local>", std::nullopt};
  put(pointing);
  EXPECT_EQ(proxy_.release().error().text, "系统代理已被其他程序修改，未覆盖；请检查代理后解除恢复记录");
  EXPECT_TRUE(record());
  EXPECT_EQ(registry(), pointing);
}

// A client killed between two of the three value writes (of a takeover or of a restore) leaves
// each value either as the user had it or as the client wrote it; the next restore recognises
// that state as the client's own and gives the user's values back. Any other mixture is left to
// the usual rules: another program's proxy is kept, one naming the client's port is refused.
TEST_F(SystemProxyTest, RestoreFinishesAHalfWrittenStateOfTheClientsOwn) {
  const std::string other_pac = "http://other/pac";
  struct Case {
    const char* what;
    Snapshot left;
    bool restored;      // the user's values are back and the record gone
    bool record_kept;   // otherwise: whether the record stays (refused) or goes (left alone)
  };
  const Case cases[] = {
      {"server written", {0u, kClientServer, "<local>", "http://wpad/proxy.pac"}, true, false},
      {"server and pac written", {0u, kClientServer, "<local>", std::nullopt}, true, false},
      {"restore killed after the server", {1u, "corp:80", "<local>", std::nullopt}, true, false},
      {"restore killed after the pac", {1u, "corp:80", "<local>", "http://wpad/proxy.pac"}, true, false},
      {"bypass edited meanwhile", {0u, kClientServer, "*.corp", std::nullopt}, true, false},
      {"another program's server", {0u, "other:3128", "<local>", std::nullopt}, false, false},
      {"another program's enabled proxy", {1u, "other:3128", "<local>", "http://wpad/proxy.pac"}, false, false},
      {"another program's pac beside the client's server", {1u, kClientServer, "<local>", other_pac}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(kUserWithPac);
    ASSERT_TRUE(proxy_.set("current-user", true));
    put(c.left);
    auto released = proxy_.release();
    if (c.restored) {
      ASSERT_TRUE(released) << released.error().text;
      EXPECT_EQ(registry(), (Snapshot{kUserWithPac.enabled, kUserWithPac.server, c.left.bypass, kUserWithPac.pac}));
      EXPECT_FALSE(record());
    } else if (c.record_kept) {
      EXPECT_EQ(released.error().text, "系统代理已被其他程序修改，未覆盖；请检查代理后解除恢复记录");
      EXPECT_EQ(registry(), c.left);
      EXPECT_TRUE(record());
      ASSERT_TRUE(proxy_.journal().remove());
    } else {
      ASSERT_TRUE(released) << released.error().text;
      EXPECT_EQ(registry(), c.left);
      EXPECT_FALSE(record());
    }
  }
}

TEST_F(SystemProxyTest, StatusWithUsersOwnSettingsBack) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  put(Snapshot{0u, "corp:80", "changed", "http://wpad/proxy.pac"});
  EXPECT_EQ(status(), (SystemProxyStatus{false, true, "current-user", false, true}));
}

TEST_F(SystemProxyTest, DropRecordRefusesWhileThePointsHere) {
  EXPECT_TRUE(proxy_.drop_record());
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  EXPECT_EQ(proxy_.drop_record().error().text, "系统代理仍指向本客户端，请先恢复原代理");
  EXPECT_FALSE(guard_active());
  EXPECT_TRUE(record());
  put(Snapshot{1u, "other:3128", std::nullopt, std::nullopt});
  ASSERT_TRUE(proxy_.drop_record());
  EXPECT_FALSE(record());
  EXPECT_EQ(registry(), (Snapshot{1u, "other:3128", std::nullopt, std::nullopt}));
}

TEST_F(SystemProxyTest, GuardedReapplyPutsTheTargetBack) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  Snapshot drifted{1u, "other:3128", "<local>", std::nullopt};
  put(drifted);
  ASSERT_TRUE(proxy_.set("current-user", true));  // guard active: re-apply
  EXPECT_EQ(registry(), (Snapshot{1u, kClientServer, "<local>", std::nullopt}));
  auto r = record();
  EXPECT_EQ(r->original, kUserWithPac);
  EXPECT_FALSE(r->pending);

  // Without a record the guarded path refuses.
  ASSERT_TRUE(proxy_.journal().remove());
  EXPECT_EQ(proxy_.set("current-user", true).error().text, "缺少代理恢复记录，未执行代理守护");
  kernel_.local = false;
  EXPECT_EQ(proxy_.set("current-user", true).error().text, "本地代理内核未运行，未执行代理守护");
}

TEST_F(SystemProxyTest, GuardedReapplyStopsOnceTheGuardMovesOn) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  Snapshot drifted{1u, "other:3128", "<local>", std::nullopt};
  put(drifted);
  // The guard is turned off after the re-apply has taken its generation.
  kernel_.on_engine_lock = [&] { disable_proxy_guard(*guard_.shared); };
  ASSERT_TRUE(proxy_.set("current-user", true));
  EXPECT_EQ(registry(), drifted);
  EXPECT_FALSE(record()->pending);

  // Turned off between the write of the pending record and the registry write.
  kernel_.on_engine_lock = nullptr;
  enable_proxy_guard(*guard_.shared);
  auto gen = proxy_guard_status(*guard_.shared).generation;
  proxy_.journal().fail_step_for_testing = [&](std::string_view step) {
    if (step == "rename") disable_proxy_guard(*guard_.shared);
    return false;
  };
  auto r = proxy_.apply_takeover(*record(), registry(), gen);
  ASSERT_TRUE(r);
  EXPECT_EQ(registry(), drifted);
  EXPECT_TRUE(record()->pending);  // left for a restore, which knows the previous owned state
  proxy_.journal().fail_step_for_testing = nullptr;
  ASSERT_TRUE(proxy_.release());
}

TEST_F(SystemProxyTest, FailedReapplyRollsBack) {
  put(kUserWithPac);
  ASSERT_TRUE(proxy_.set("current-user", true));
  Journal before = *record();
  Snapshot drifted{1u, "other:3128", "<local>", std::nullopt};
  put(drifted);
  // Another program rewrites the server right after the re-apply's writes.
  int calls = 0;
  reg_.on_after_write = [&](FakeRegistry& r) {
    if (++calls == 3) r.put("ProxyServer", RegValue::sz("third:1"));
  };
  EXPECT_EQ(proxy_.set("current-user", true).error().text, "系统代理未达到预期状态，已保留恢复记录");
  reg_.on_after_write = nullptr;
  EXPECT_EQ(registry(), drifted);
  EXPECT_EQ(*record(), before);

  // Neither the pending record nor the previous one can be committed.
  proxy_.journal().fail_step_for_testing = [](std::string_view step) { return step == "rename"; };
  EXPECT_EQ(proxy_.set("current-user", true).error().text,
            "无法提交代理恢复记录；恢复原代理记录失败：无法提交代理恢复记录；保存恢复记录失败：无法提交代理恢复记录");
  EXPECT_EQ(registry(), drifted);
  EXPECT_EQ(*record(), before);
}

}  // namespace
}  // namespace network
