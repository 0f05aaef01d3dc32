// Copying the content of one open file into another. For the *_posix.cpp files only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <system_error>

namespace velmora::system {

// Copies from the current offset of `in` to its end into `out`: in the kernel where the file
// systems allow it, by reads and writes otherwise. What the file gains while it is copied is copied
// too, and a file that claims to be empty (procfs-like) is read to its real end.
std::expected<void, std::error_code> copy_file_content(int in, int out);

// The kernel copy `copy_file_content` tries first, in the form of `copy_file_range` from and to
// the files' offsets. Tests put a refusing one in its place to play a file system without it;
// nullptr puts the real one back.
using KernelCopy = ssize_t (*)(int in, int out, std::size_t length);
void set_kernel_copy(KernelCopy copy);

}  // namespace velmora::system
