// The AppSpec of a revision: which files go where, which scripts run at which lifecycle event,
// and which permissions the files get.
//
// Two layers are kept apart: the raw records mirror the YAML keys with every value optional and
// nothing checked; `validate` turns them into the checked model, and only the checked model is
// handed on. Parsing is a pure function of the text, holds no state and may run on any thread.
// Hostile documents (deep nesting, alias bombs, huge inputs) end in a `ParseError` after bounded
// work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "application_specification/parse_error.h"
#include "application_specification/permissions.h"

namespace velmora::application_specification {

// Documents above this size are refused before the YAML reader sees them. A real AppSpec is a few
// kilobytes; 1 MiB leaves hundredfold room and, with the reader's node bounds, keeps reading any
// document well under 64 MB.
inline constexpr std::size_t kMaxAppSpecBytes = 1024 * 1024;

// The address that ends the "AppSpec not found" message.
inline constexpr std::string_view kAppSpecReferenceUrl =
    "https://docs.ulvax.example/velmora/latest/userguide/reference-appspec-file.html";

class Version {
 public:
  // Accepts only 0 (within the double's machine epsilon).
  static std::expected<Version, ParseError> parse(double value);
  double as_f64() const { return 0.0; }
  friend bool operator==(Version, Version) = default;
};

class Os {
 public:
  enum Value { Linux, Windows };
  constexpr Os(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)

  // Exactly "linux" or "windows".
  static std::expected<Os, ParseError> parse(std::string_view text);
  std::string_view as_str() const { return value_ == Linux ? "linux" : "windows"; }
  constexpr Value value() const { return value_; }
  friend bool operator==(Os, Os) = default;

 private:
  Value value_;
};

// What to do when an installed file's destination already exists.
class FileExistsBehavior {
 public:
  enum Value { Disallow, Overwrite, Retain };
  constexpr FileExistsBehavior(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)

  // Exactly "DISALLOW", "OVERWRITE" or "RETAIN". Also parses the deployment's own setting.
  static std::expected<FileExistsBehavior, ParseError> parse(std::string_view text);
  std::string_view as_str() const;
  constexpr Value value() const { return value_; }
  friend bool operator==(FileExistsBehavior, FileExistsBehavior) = default;

 private:
  Value value_;
};

class ScriptLocation {
 public:
  // Trims; refuses an empty result.
  static std::expected<ScriptLocation, ParseError> create(std::string_view text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const ScriptLocation&, const ScriptLocation&) = default;

 private:
  explicit ScriptLocation(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class Timeout {
 public:
  static constexpr std::uint32_t kDefaultSeconds = 3600;
  Timeout() = default;
  // Refuses 0.
  static std::expected<Timeout, ParseError> create(std::uint32_t seconds);
  std::uint32_t seconds() const { return seconds_; }
  friend bool operator==(Timeout, Timeout) = default;

 private:
  explicit Timeout(std::uint32_t seconds) : seconds_(seconds) {}
  std::uint32_t seconds_ = kDefaultSeconds;
};

class ScriptInfo {
 public:
  ScriptInfo(ScriptLocation location, std::optional<std::string> runas, Timeout timeout,
             std::optional<bool> sudo)
      : location_(std::move(location)), runas_(std::move(runas)), timeout_(timeout), sudo_(sudo) {}

  const ScriptLocation& location() const { return location_; }
  const std::optional<std::string>& runas() const { return runas_; }
  Timeout timeout() const { return timeout_; }
  std::optional<bool> sudo() const { return sudo_; }
  friend bool operator==(const ScriptInfo&, const ScriptInfo&) = default;

 private:
  ScriptLocation location_;
  std::optional<std::string> runas_;
  Timeout timeout_;
  std::optional<bool> sudo_;
};

// Lifecycle event name (as written, case kept) to its non-empty script list, in document order.
class Hooks {
 public:
  using Entry = std::pair<std::string, std::vector<ScriptInfo>>;

  // An empty list is not inserted; a name already present keeps its first list.
  void insert(std::string event, std::vector<ScriptInfo> scripts);

  // The scripts of `event`, or an empty list.
  const std::vector<ScriptInfo>& get(std::string_view event) const;
  bool has_event(std::string_view event) const;
  std::vector<std::string> events() const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

class FileMapping {
 public:
  FileMapping(std::string source, std::string destination)
      : source_(std::move(source)), destination_(std::move(destination)) {}
  // Both exactly as written, never empty.
  const std::string& source() const { return source_; }
  const std::string& destination() const { return destination_; }
  friend bool operator==(const FileMapping&, const FileMapping&) = default;

 private:
  std::string source_;
  std::string destination_;
};

using Files = std::vector<FileMapping>;
using Permissions = std::vector<Permission>;

class AppSpec {
 public:
  // Parses and validates one document; text that is not UTF-8 is `ParseError::io`.
  static std::expected<AppSpec, ParseError> parse(std::string_view text);
  // `read_app_spec_text`, then `parse`; a read failure is `ParseError::io`.
  static std::expected<AppSpec, ParseError> from_file(const std::filesystem::path& path);
  // `from_file` for the AppSpec of an unpacked revision: the path, links resolved, must lie inside
  // `revision_dir`.
  static std::expected<AppSpec, ParseError> from_revision_file(
      const std::filesystem::path& revision_dir, const std::filesystem::path& path);

  const Hooks& hooks() const { return hooks_; }
  const Files& files() const { return files_; }
  const Permissions& permissions() const { return permissions_; }
  Os os() const { return os_; }
  std::optional<FileExistsBehavior> file_exists_behavior() const { return file_exists_behavior_; }
  Version version() const { return Version{}; }

 private:
  friend struct RawAppSpec;
  AppSpec() = default;

  Hooks hooks_;
  Files files_;
  Permissions permissions_;
  Os os_ = Os::Linux;
  std::optional<FileExistsBehavior> file_exists_behavior_;
};

// The raw layer, as read from YAML.
struct RawScript {
  std::optional<std::string> location = std::nullopt;
  std::optional<std::string> runas = std::nullopt;
  std::optional<bool> sudo = std::nullopt;
  std::optional<std::uint32_t> timeout = std::nullopt;

  std::expected<ScriptInfo, ParseError> validate() const;
};

struct RawFileMapping {
  std::optional<std::string> source = std::nullopt;
  std::optional<std::string> destination = std::nullopt;

  std::expected<FileMapping, ParseError> validate() const;
};

struct RawAppSpec {
  double version = 0.0;
  std::string os;
  // Events in document order; a null event value reads as an empty list.
  std::vector<std::pair<std::string, std::vector<RawScript>>> hooks;
  std::vector<RawFileMapping> files;
  std::vector<RawPermission> permissions;
  std::optional<std::string> file_exists_behavior;

  // Reads one YAML document; every reader failure is `ParseError::yaml`.
  static std::expected<RawAppSpec, ParseError> read(std::string_view text);
  std::expected<AppSpec, ParseError> validate() const;
};

// The first existing of: `archive_dir`/`appspec_filename`, "appspec.yaml", "appspec.yml".
std::optional<std::filesystem::path> find_app_spec_file(const std::filesystem::path& archive_dir,
                                                        std::string_view appspec_filename);

// The text of the AppSpec file at `path`, at most one byte past `kMaxAppSpecBytes` (enough for
// `parse` to refuse an oversized document), so a link to an endless file costs no more. Only a
// regular file is read: a named pipe, a device or a directory gives `std::errc::invalid_argument`
// at once, never a wait. Otherwise the system's error when it cannot be opened or read.
std::expected<std::string, std::error_code> read_app_spec_text(const std::filesystem::path& path);

// The message for an AppSpec that could not be found or read at `tried_path`.
std::string app_spec_not_found_message(std::string_view appspec_filename,
                                       const std::filesystem::path& archive_dir,
                                       const std::filesystem::path& tried_path);

// The double printed shortest-round-trip, without exponent; integral values without a fraction.
std::string format_version_number(double value);

}  // namespace velmora::application_specification
