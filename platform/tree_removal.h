#pragma once
// Removing a directory tree the user's files may sit beside: every step goes through directories
// held open and never follows a link, so nothing swapped in on the way leads outside the tree.
#include <filesystem>
#include <span>
#include <string>

#include "base/fs.h"
#include "base/result.h"

namespace platform {

// Removes `name` below the directory `parent_fd` and everything under it without following any
// link: a link is removed as the link itself, never what it points to.
base::Status remove_tree_at(int parent_fd, const std::string& name);

// Opens the directory `base`/`parts`[0]/…/`parts`[n-1] by walking down from `base`, never
// through a link.
base::Result<base::UniqueFd> open_dir_beneath(const std::filesystem::path& base, std::span<const std::string> parts);

// Whether `path` is a link itself (not following it); the error carries the system's text.
base::Result<bool> is_link(const std::filesystem::path& path);

}  // namespace platform
