/*
 * Checks what a session shows to readers while its token changes, and what it answers when asked
 * for a sign-in. One test keeps a hold open on a second thread, with two promises fixing the order
 * of the steps, so no timing is involved. The other walks a table of flag and token pairs, with a
 * fresh session for each row.
 */
#include "operator/session.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace op {
namespace {

TEST(Session, ReadersSeeTheTokenWhenTheHoldEndsWithoutWaitingForIt) {
  Session session;
  // The temporary hold ends with this statement and publishes on the way out, so the snapshot
  // below already has the token.
  session.hold().token() = "token-one-0123456789";
  EXPECT_EQ(session.snapshot(), "token-one-0123456789");

  std::promise<void> changed;
  std::promise<void> release;
  std::thread holder([&] {
    auto hold = session.hold();
    hold.token() = "token-two-0123456789";
    changed.set_value();
    // Keeps token two written but unpublished until the main thread has read.
    release.get_future().wait();
  });
  changed.get_future().wait();
  // The account lock is held by a sign-in in progress: the reader gets the last published token
  // at once instead of waiting for it.
  EXPECT_EQ(session.snapshot(), "token-one-0123456789");
  release.set_value();
  // After the join the hold's destructor has run, so token two is published.
  holder.join();
  EXPECT_EQ(session.snapshot(), "token-two-0123456789");

  session.hold().token().reset();
  EXPECT_EQ(session.snapshot(), std::nullopt);
}

TEST(Session, RequireRefusesARevokedDeviceBeforeAMissingToken) {
  struct Case {
    bool revoked;
    TokenSlot token;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {false, "token-0123456789abcdef", std::nullopt},
      {false, std::nullopt, "请先登录"},
      {true, "token-0123456789abcdef", "设备已下线，请重新登录"},
      {true, std::nullopt, "设备已下线，请重新登录"},
  };
  for (const Case& c : cases) {
    Session session;
    session.hold().token() = c.token;
    session.revoked() = c.revoked;
    const base::Status status = session.require();
    if (c.error) {
      ASSERT_FALSE(status) << *c.error;
      EXPECT_EQ(status.error().text, *c.error);
    } else {
      EXPECT_TRUE(status) << status.error().text;
    }
  }
}

}  // namespace
}  // namespace op
