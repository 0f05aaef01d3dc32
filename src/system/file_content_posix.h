// Copying the content of one open file into another. For the *_posix.cpp files only.
#pragma once

#include <expected>
#include <system_error>

namespace velmora::system {

// Copies from the current offset of `in` to its end into `out`: in the kernel where the file
// systems allow it, by reads and writes otherwise. What the file gains while it is copied is copied
// too, and a file that claims to be empty (procfs-like) is read to its real end.
std::expected<void, std::error_code> copy_file_content(int in, int out);

}  // namespace velmora::system
