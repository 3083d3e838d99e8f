/*
 * Decides whether the application data root belongs to a given SID and, if not, either changes its
 * owner in place or sets the folder aside, creates a new one and moves the entries across. Root
 * ownership is read through a descriptor from open_for_security, which owned_by then compares with
 * the SID. rebuild_root and finish_interrupted_rebuild are tied by the name of the set-aside
 * folder: the first creates it, the second finds it again after a crash. Failures return as errors
 * with the cause appended, while the diagnostics stream gets lines about what was dropped,
 * rebuilt, kept or not cleaned up.
 */
#include "engine/data_root.h"

#include <algorithm>
#include <ostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "storage/atomic_file.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

// Compares the whole name, and callers pass direct children of a root, so a file of the same name
// deeper down moves along with its folder.
bool is_per_account(const fs::path& name) {
  for (auto file : kPerAccountFiles)
    if (name.string() == file) return true;
  return false;
}

base::Error with_cause(std::string message, const platform::SysError& cause) {
  return base::Error(fmt::format("{}: {}", message, cause.text()));
}

base::Error with_cause(std::string message, const std::error_code& cause) {
  return base::Error(fmt::format("{}: {}", message, cause.message()));
}

}  // namespace

// Kind and link checks use the opened descriptor, not the path, so they describe the very object
// the caller goes on to use. The caller owns the returned descriptor.
base::Result<base::UniqueFd> open_for_security(platform::FileSecurity& security, const fs::path& path,
                                               bool directory) {
  // System calls that take C strings stop at the first NUL, so the object opened could differ from
  // the path given.
  if (path.string().find('\0') != std::string::npos) return base::fail("owner token path contains NUL");
  auto fd = security.open_object(path);
  if (!fd) return std::unexpected(with_cause("failed to open " + path.string(), fd.error()));
  auto facts = security.facts(fd->get());
  if (!facts) return std::unexpected(with_cause("failed to inspect " + path.string(), facts.error()));
  if (facts->reparse_point || facts->directory != directory)
    return base::fail(path.string() + " is not the kind of object the owner repair expects");
  return std::move(*fd);
}

// An object that reports no owner counts as not owned, giving false; an error means the owner
// could not be read.
base::Result<bool> owned_by(platform::FileSecurity& security, int fd, std::string_view sid) {
  auto owner = security.owner_sid(fd);
  if (!owner)
    return base::fail(fmt::format("failed to inspect the application data root owner: Windows error {}",
                                  owner.error().code));
  return owner->has_value() && **owner == sid;
}

// Kind and size are settled before the owner is read, so a foreign file of 33 bytes is reported as
// not ordinary rather than as foreign.
base::Status check_owner_token_file(platform::FileSecurity& security, int fd, std::string_view sid) {
  auto facts = security.facts(fd);
  if (!facts) return std::unexpected(with_cause("failed to inspect owner token metadata", facts.error()));
  if (facts->directory || facts->reparse_point || !facts->disk_file || facts->size != kOwnerTokenBytes)
    return base::fail(std::string(kOwnerTokenNotOrdinary));
  auto owner = security.owner_sid(fd);
  if (!owner)
    return base::fail(fmt::format("failed to inspect owner token security: Windows error {}", owner.error().code));
  if (!owner->has_value() || **owner != sid) return base::fail(std::string(kOwnerTokenForeign));
  return {};
}

std::string owner_token_text(std::span<const std::uint8_t, kOwnerTokenBytes> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The zero padding keeps two digits per byte: 0x0f becomes 0f, so 32 bytes give 64 digits.
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

base::Result<std::string> DataRootOwner::process_user_sid() {
  auto sid = security_.user_sid();
  if (!sid) return std::unexpected(with_cause("failed to open process token", sid.error()));
  if (sid->empty()) return base::fail("failed to format process SID");
  return *sid;
}

base::Result<std::string> DataRootOwner::owner_only_descriptor_owner(const std::string& sid) {
  // The descriptor's owner is the SID it was built for; a text that is no SID builds nothing.
  if (sid.size() < 4 || sid.rfind("S-1-", 0) != 0) return base::fail("failed to build owner token security descriptor");
  return sid;
}

base::Result<bool> DataRootOwner::root_owned_by(const fs::path& root, const std::string& sid) {
  auto fd = TRY(open_for_security(security_, root, true));
  return owned_by(security_, fd.get(), sid);
}

// Code 0 marks a failure to open or inspect the root, where only text is at hand; a refused owner
// change keeps the system's code, so a caller can tell access denied from the rest.
std::expected<void, OsError> DataRootOwner::set_root_owner(const fs::path& root, const std::string& sid) {
  auto fd = open_for_security(security_, root, true);
  if (!fd) return std::unexpected(OsError{0, fd.error().text});
  if (auto set = security_.set_owner(fd->get(), sid); !set) {
    return std::unexpected(OsError{static_cast<int>(set.error().code),
                                        with_cause("failed to set the application data root owner", set.error()).text});
  }
  return {};
}

// Undoes a partly done move: entries already in the new root go back beside those that never left
// the set-aside folder, then that folder takes its old name again. It stops at the first failure,
// leaving the remaining entries where they are.
base::Status DataRootOwner::restore(const fs::path& root, const fs::path& aside) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(with_cause("failed to read the partially rebuilt root", ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(with_cause("failed to read a partially rebuilt root entry", ec));
    auto name = it->path().filename();
    fs::rename(it->path(), aside / name, ec);
    if (ec) return std::unexpected(with_cause("failed to put " + name.string() + " back", ec));
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop, which is
  // why the error is tested again here.
  if (ec) return std::unexpected(with_cause("failed to read a partially rebuilt root entry", ec));
  // remove, unlike remove_all, fails on a folder that is not empty, so an entry still in the new
  // root is not deleted. The folder must go before the old one can take its name.
  fs::remove(root, ec);
  if (ec) return std::unexpected(with_cause("failed to remove the partially rebuilt root", ec));
  fs::rename(aside, root, ec);
  if (ec) return std::unexpected(with_cause("failed to restore the application data root", ec));
  return {};
}

base::Status DataRootOwner::rebuild_root(const fs::path& root, const std::string& sid) {
  auto clean = root.lexically_normal();
  // A trailing separator leaves an empty file name after normalising: a/b/ becomes a/b here, so
  // the set-aside folder lands beside the root and not inside it.
  if (!clean.has_filename()) clean = clean.parent_path();
  if (!clean.has_parent_path()) return base::fail("application data root has no parent");
  if (clean.filename().empty()) return base::fail("application data root has no name");
  // Staying under the same parent lets the folder be renamed rather than copied. Root
  // com.corvane.app in process 4242 gives com.corvane.app.stale-4242, the form
  // finish_interrupted_rebuild searches for.
  auto aside = clean.parent_path() / fmt::format("{}.stale-{}", clean.filename().string(), base::current_process_id());

  std::error_code ec;
  fs::rename(clean, aside, ec);
  if (ec) return std::unexpected(with_cause("failed to set the application data root aside", ec));
  // Owner-only like every other private folder of the client.
  if (auto created = storage::create_private_dirs(clean); !created) {
    // The creation error is the one worth reporting, so the outcome of putting the old root back
    // is dropped.
    std::error_code ignored;
    fs::rename(aside, clean, ignored);
    return base::fail("failed to recreate the application data root: " + created.error().text);
  }

  // TRY returns from the lambda, not from rebuild_root, so each failure after the new root exists
  // reaches the single restore call below.
  auto move_over = [&]() -> base::Status {
    auto fd = TRY(open_for_security(security_, clean, true));
    if (!TRY(owned_by(security_, fd.get(), sid))) {
      if (auto set = security_.set_owner(fd.get(), sid); !set)
        return std::unexpected(with_cause("failed to set the application data root owner", set.error()));
    }
    fs::directory_iterator it(aside, ec);
    if (ec) return std::unexpected(with_cause("failed to read the stale application data root", ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(with_cause("failed to read a stale application data root entry", ec));
      auto name = it->path().filename();
      // Skipped files stay in the set-aside folder and are deleted with it once the move has
      // succeeded.
      if (is_per_account(name)) continue;
      fs::rename(it->path(), clean / name, ec);
      if (ec) return std::unexpected(with_cause("failed to move " + name.string() + " into the recreated root", ec));
    }
    if (ec) return std::unexpected(with_cause("failed to read a stale application data root entry", ec));
    return {};
  };
  // If restoring fails too, its error replaces the one from the move; otherwise the caller gets
  // the move's error with the old root back in place.
  if (auto moved = move_over(); !moved) {
    TRY_STATUS(restore(clean, aside));
    return moved;
  }
  // The new root is complete by now, so a failed clean-up is only reported. The leftover keeps its
  // stale name, and finish_interrupted_rebuild can pick it up later.
  fs::remove_all(aside, ec);
  if (ec) diagnostics_ << fmt::format("旧数据目录 {} 未能清理: {}\n", aside.string(), ec.message());
  diagnostics_ << "已重建应用数据目录\n";
  return {};
}

// A path without a parent or a name cannot have a set-aside sibling, so it counts as success. The
// root itself must exist if there are entries to move into it.
base::Status DataRootOwner::finish_interrupted_rebuild(const fs::path& root) {
  auto clean = root.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  if (!clean.has_parent_path() || clean.filename().empty()) return {};
  const std::string prefix = clean.filename().string() + ".stale-";
  std::vector<fs::path> asides;
  std::error_code ec;
  fs::directory_iterator it(clean.parent_path(), ec);
  if (ec) return std::unexpected(with_cause("failed to read the application data root's parent", ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(with_cause("failed to read the application data root's parent", ec));
    auto name = it->path().filename().string();
    // A bare prefix must be refused here, because all_of below is true for an empty range.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    auto pid = std::string_view(name).substr(prefix.size());
    if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Folders are collected first, so that removing them does not change the parent while it is
    // being listed.
    asides.push_back(it->path());
  }
  for (const auto& aside : asides) {
    // A link or a file of that name is not a set-aside root; it is left alone.
    if (!open_for_security(security_, aside, true)) continue;
    bool kept = false;
    fs::directory_iterator entries(aside, ec);
    if (ec) return std::unexpected(with_cause("failed to read the stale application data root", ec));
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) return std::unexpected(with_cause("failed to read a stale application data root entry", ec));
      auto name = entries->path().filename();
      if (is_per_account(name)) continue;
      std::error_code exists_ec;  // set for a missing entry too; the type tells
      // symlink_status does not follow links, so a dangling link in the root still counts as
      // present. Folders are not merged: if both sides have cores, the older one stays whole where
      // it is.
      if (fs::symlink_status(clean / name, exists_ec).type() != fs::file_type::not_found) {
        // Written since the interruption: the newer entry stays, the older one with it.
        kept = true;
        continue;
      }
      fs::rename(entries->path(), clean / name, ec);
      if (ec) return std::unexpected(with_cause("failed to move " + name.string() + " into the recreated root", ec));
    }
    // Deleting the folder now would lose the older copy, so it stays and is looked at again on the
    // next call.
    if (kept) {
      diagnostics_ << fmt::format("旧数据目录 {} 中有与当前数据同名的项目，已保留\n", aside.string());
      continue;
    }
    fs::remove_all(aside, ec);
    if (ec) {
      diagnostics_ << fmt::format("旧数据目录 {} 未能清理: {}\n", aside.string(), ec.message());
      continue;
    }
    diagnostics_ << "已完成中断的应用数据目录重建\n";
  }
  return {};
}

base::Status DataRootOwner::clear_stale_instance_lock(const fs::path& root, const std::string& sid) {
  for (auto name : kPerAccountFiles) {
    auto path = root / name;
    bool drop = false;
    auto fd = security_.open_object(path);
    if (!fd) {
      auto code = fd.error().code;
      if (code == platform::win::kFileNotFound || code == platform::win::kPathNotFound) continue;
      // A lock file that cannot be opened ends the whole repair with an error and stays in place;
      // the other two names are dropped in the same case, even though their owner is unknown.
      if (name == "pelk-instance.lock") return std::unexpected(with_cause("failed to open " + path.string(), fd.error()));
      drop = true;
    } else if (auto facts = security_.facts(fd->get()); !facts || facts->directory || facts->reparse_point) {
      // Not the ordinary file the name stands for: the same as a failed open.
      if (name == "pelk-instance.lock")
        return base::fail(path.string() + " is not the kind of object the owner repair expects");
      drop = true;
    } else {
      drop = !TRY(owned_by(security_, fd->get(), sid));
      fd->reset();
    }
    if (!drop) continue;
    std::error_code ec;
    // Removing a name that has vanished meanwhile is no error; a folder with content under that
    // name is one.
    fs::remove(path, ec);
    if (ec) return std::unexpected(with_cause("failed to drop the stale " + std::string(name), ec));
    diagnostics_ << fmt::format("已丢弃属于其它账户的 {}\n", name);
  }
  return {};
}

}  // namespace engine
