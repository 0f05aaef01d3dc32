// The Linux half of dir_handle.h that tests reach. For the *_posix files only.
#pragma once

namespace velmora::system {

// Whether relative walks use openat2(RESOLVE_NO_SYMLINKS) (kernel 5.6 and later) or the walk one
// name at a time that older kernels get. On by default; switched off at the first ENOSYS. Tests
// switch it to cover both walks on one kernel.
void set_openat2_enabled(bool enabled);

}  // namespace velmora::system
