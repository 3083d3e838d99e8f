// The Windows variant's shared helpers: text between UTF-8 and UTF-16, descriptors over handles,
// system messages.
#include "base/win32.h"

#include <fcntl.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace base::win {
namespace {

TEST(Win32Text, Utf8AndUtf16RoundTripAndBadInputBecomesReplacement) {
  struct Case {
    // Strings that know their length, not char pointers, so that the row with an embedded NUL is
    // compared past it.
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"\xE5\xB2\x9A\xE5\xB8\x86", L"\u5c9a\u5e06"},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},  // beyond the Basic Multilingual Plane: a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  // Each row is checked in both directions, so a pair must be exact UTF-8 and UTF-16 forms of the
  // same text.
  for (const auto& c : cases) {
    EXPECT_EQ(wide(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(narrow(c.utf16), c.utf8) << c.utf8;
  }
  // The byte 0xFF occurs nowhere in valid UTF-8, and 0xD800 below is a high surrogate without its
  // partner. Each turns into one U+FFFD, whose UTF-8 form is EF BF BD, and the letters around it
  // survive.
  EXPECT_EQ(wide("a\xFF" "b"), L"a\uFFFDb");
  EXPECT_EQ(narrow(std::wstring(L"a\xD800" L"b")), "a\xEF\xBF\xBD" "b");
}

TEST(Win32Handles, DescriptorOverAHandleWritesBytesAsTheyAre) {
  const auto path = std::filesystem::temp_directory_path() / ("corvane-win32-" + std::to_string(::GetCurrentProcessId()));
  {
    // DELETE_ON_CLOSE ties the file's life to the handle, which lets the check after this block
    // prove that the handle was closed.
    UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    ASSERT_TRUE(h) << message(::GetLastError());
    // Noted before the move, which leaves `h` empty.
    HANDLE raw = h.get();
    // Given no mode the descriptor is binary: text mode would write "\r\n" for each "\n".
    UniqueFd fd = fd_owning(std::move(h), 0);
    ASSERT_TRUE(fd);
    EXPECT_EQ(handle_of(fd.get()), raw);
    ASSERT_TRUE(write_all(fd.get(), "a\nb\n"));
    char back[16] = {};
    // Four bytes show that nothing was added; in text mode the two line breaks would have made it
    // six.
    ASSERT_EQ(read_at(fd.get(), back, sizeof back, 0).value(), 4u);
    EXPECT_EQ(std::string(back, 4), "a\nb\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // closing the descriptor closed the handle
  EXPECT_EQ(handle_of(-1), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(fd_owning(UniqueHandle(), 0));
}

TEST(Win32Messages, SystemTextWithoutTheLineBreak) {
  const std::string denied = message(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(denied.empty());
  EXPECT_NE(denied.back(), '\n');
  // The expected text is built from message() instead of a fixed wording, so only the layout and
  // the code, 5 for access denied, are pinned down.
  EXPECT_EQ(error_text("open", ERROR_ACCESS_DENIED), "open: " + denied + " (os error 5)");
}

TEST(Win32Paths, ASymbolicLinkIsALinkUnlessFollowed) {
  if (running_under_wine()) GTEST_SKIP() << "Wine: CreateSymbolicLinkW: reports success but makes no link";
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-links-" + std::to_string(::GetCurrentProcessId()));
  // Clears what an earlier run with the same process id may have left, since an existing link
  // would make the creation below fail.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto target = dir / "target";
  const auto link = dir / "link";
  {
    // The block closes the descriptor before the link is made and the facts are read. The five
    // bytes written here are the size expected through the link.
    UniqueFd fd = fd_owning(UniqueHandle(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                       FILE_ATTRIBUTE_NORMAL, nullptr)),
                            0);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd.get(), "12345"));
  }
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    // Saved at once, because remove_all makes system calls of its own that can overwrite the last
    // error.
    const DWORD error = ::GetLastError();
    std::filesystem::remove_all(dir);
    if (error == ERROR_PRIVILEGE_NOT_HELD) GTEST_SKIP() << "making a symbolic link needs developer mode or the privilege";
    FAIL() << message(error);
  }
  // Both lookups come before the cleanup, and the assertions after it, so a failed one does not
  // leave the directory behind.
  auto own = path_facts(link, /*follow_links=*/false);
  auto through = path_facts(link, /*follow_links=*/true);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(own);
  ASSERT_TRUE(through);
  EXPECT_TRUE(own->link);
  // The link itself counts as neither file nor directory; only the followed lookup reports the
  // target's kind and size.
  EXPECT_FALSE(own->regular || own->directory);
  EXPECT_FALSE(through->link);
  EXPECT_TRUE(through->regular);
  EXPECT_EQ(through->bytes, 5u);
}

}  // namespace
}  // namespace base::win
