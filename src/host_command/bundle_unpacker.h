// Turns a bundle file (tar, gzip-compressed tar or zip) into the deployment's extracted tree, and
// the checks that guard against hostile bundles.
//
// The host's own "tar" and "unzip" programs are preferred; the built-in readers take over when a
// program is missing or fails. The pre-extraction checks (size, entry names) read only headers or
// the zip central directory, so a bundle they reject leaves nothing extracted. The
// post-extraction checks (symbolic links, resolved paths) remove the extracted tree before they
// report. Called on the DownloadBundle command's thread; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::host_command {

// A failed unpack or a rejected bundle. The text is what the service and the operator see.
class UnpackError {
 public:
  explicit UnpackError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

using UnpackResult = std::expected<void, UnpackError>;

// Extracts `bundle` into `dest` by `bundle_type` ("tgz", "zip", anything else is plain tar),
// secures the tree (see `secure_extracted_tree`: owners, set-id and write bits, no devices or
// FIFOs), then lifts the contents of a single top-level directory holding an AppSpec-like entry
// up into `dest`. `dest` stays owner-only until all of that is done, and ends owner-only with
// `restrict_dirs`, readable by all otherwise. Entries never keep the owners and permissions the
// archive records, whatever `ignore_ownership` says. With `max_extracted` the built-in readers
// extract and stop once that many bytes are written (the host programs cannot be bounded);
// a failed extraction leaves no tree behind. The extracted tree is secured on `threads` threads.
UnpackResult unpack(const std::filesystem::path& bundle, const std::filesystem::path& dest,
                    std::string_view bundle_type, bool restrict_dirs, bool ignore_ownership,
                    std::optional<std::uint64_t> max_extracted = std::nullopt,
                    std::size_t threads = 1);

// The host's tar first (owners and permissions from the archive not restored), the built-in tar
// reader when it is missing or fails.
UnpackResult unpack_tar_with_system(const std::filesystem::path& bundle,
                                    const std::filesystem::path& dest, bool gzip);

// Sums the entry sizes the archive declares (saturating, stopping once over `limit`) and fails
// when the sum exceeds `limit`.
UnpackResult check_extraction_size(const std::filesystem::path& bundle,
                                   std::string_view bundle_type, std::uint64_t limit);

// Fails on the first entry whose stored name has a drive/share prefix, a root or "..".
UnpackResult check_path_traversal(const std::filesystem::path& bundle,
                                  std::string_view bundle_type);

// Fails on the first symbolic link in the extracted tree; removes the tree on any failure. Like
// every walk of an extracted tree, linear in its entries and bounded in depth.
UnpackResult reject_bundle_symlinks(const std::filesystem::path& dir);

// Fails on the first entry that resolves outside the extracted tree (or cannot be resolved);
// removes the tree on any failure found while walking it. Only links can lead outside a tree
// walked without following them, so only links are resolved.
UnpackResult reject_bundle_path_traversal(const std::filesystem::path& dir);

// Permission bits carry no risk on this platform's extraction; always succeeds.
UnpackResult reject_bundle_unsafe_permissions(const std::filesystem::path& dir);

// The first drive or share prefix, root ("/") or ".." component of an entry path, read with both
// "/" and "\" as separators; none when every component is an ordinary name or ".".
std::optional<std::string> first_unsafe_component(std::string_view path);

// True when `dir` exists (created with its parents if needed) and resolves inside
// `resolved_dest`; false, creating nothing, when it would resolve outside.
std::expected<bool, std::error_code> create_dir_inside(const std::filesystem::path& dir,
                                                       const std::filesystem::path& resolved_dest);

}  // namespace velmora::host_command
