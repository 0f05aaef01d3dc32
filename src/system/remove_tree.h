// Removing a tree the agent owns without ever following a link out of it, and telling a link
// from what it leads to.
//
// Every link is a leaf: the link itself is removed, never what it leads to. On Windows that is
// every reparse point (symbolic link, junction, mount point) as its parent's listing reports it,
// whatever opening it would show. One open directory at a time; directories go deepest first once
// they are empty. Nothing at `dir` is fine. The first failure ends the removal with the system's
// error; what was removed stays removed.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace velmora::system {

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& dir);

// The status of the entry itself, a link not followed. On Windows every reparse point the
// parent's listing shows counts as a link (the C++ library there sees none).
std::filesystem::file_status own_status(const std::filesystem::directory_entry& entry,
                                        std::error_code& ec);

}  // namespace velmora::system
