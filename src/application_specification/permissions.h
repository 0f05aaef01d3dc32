// The permissions section of an AppSpec: which installed paths an entry covers, and the ownership,
// mode, access-control list and SELinux context it names.
//
// On this platform the values are checked but never applied to files; the installer uses the
// entries only to select target paths and to refuse contradictory ones. All types are immutable
// values, safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application_specification/parse_error.h"

namespace velmora::application_specification {

// A name pattern of a permissions entry: "**" (any), a literal, or a shell-style glob with "*",
// "?", bracket classes and brace alternatives. Globs match single names only: a text holding a
// slash or backslash never matches a glob.
struct CompiledGlob;

class GlobPattern {
 public:
  enum class Form { Any, Literal, Glob };

  // "**" gives the any form, a text without "*" a literal; a glob the compiler rejects falls back
  // to a literal of the same text. Never fails.
  static GlobPattern compile(std::string_view text);
  static GlobPattern any() { return GlobPattern(Form::Any, "**"); }

  bool matches(std::string_view name) const;
  Form form() const { return form_; }
  const std::string& as_str() const { return text_; }

  friend bool operator==(const GlobPattern& a, const GlobPattern& b) {
    return a.form_ == b.form_ && a.text_ == b.text_;
  }

 private:
  GlobPattern(Form form, std::string text) : form_(form), text_(std::move(text)) {}

  Form form_;
  std::string text_;
  // Set for the glob form only; shared so that copies of a pattern do not recompile it.
  std::shared_ptr<const CompiledGlob> compiled_;
};

class ObjectType {
 public:
  enum Value { File, Directory };
  constexpr ObjectType(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)

  // Exactly "file" or "directory".
  static std::expected<ObjectType, ParseError> parse(std::string_view text);
  std::string_view as_str() const { return value_ == File ? "file" : "directory"; }
  constexpr Value value() const { return value_; }
  friend bool operator==(ObjectType, ObjectType) = default;

 private:
  Value value_;
};

// Twelve Unix permission bits.
class Mode {
 public:
  static constexpr std::uint16_t OWNER_READ = 0400;
  static constexpr std::uint16_t OWNER_WRITE = 0200;
  static constexpr std::uint16_t OWNER_EXECUTE = 0100;
  static constexpr std::uint16_t GROUP_READ = 040;
  static constexpr std::uint16_t GROUP_WRITE = 020;
  static constexpr std::uint16_t GROUP_EXECUTE = 010;
  static constexpr std::uint16_t WORLD_READ = 04;
  static constexpr std::uint16_t WORLD_WRITE = 02;
  static constexpr std::uint16_t WORLD_EXECUTE = 01;
  static constexpr std::uint16_t SETUID = 04000;
  static constexpr std::uint16_t SETGID = 02000;
  static constexpr std::uint16_t STICKY = 01000;

  // One to four octal digits; shorter texts are padded on the left to three.
  static std::expected<Mode, ParseError> from_octal(std::string_view text);

  std::uint16_t bits() const { return bits_; }
  bool owner_readable() const { return (bits_ & OWNER_READ) != 0; }
  bool owner_writable() const { return (bits_ & OWNER_WRITE) != 0; }
  bool owner_executable() const { return (bits_ & OWNER_EXECUTE) != 0; }
  bool group_readable() const { return (bits_ & GROUP_READ) != 0; }
  bool group_writable() const { return (bits_ & GROUP_WRITE) != 0; }
  bool group_executable() const { return (bits_ & GROUP_EXECUTE) != 0; }
  bool world_readable() const { return (bits_ & WORLD_READ) != 0; }
  bool world_writable() const { return (bits_ & WORLD_WRITE) != 0; }
  bool world_executable() const { return (bits_ & WORLD_EXECUTE) != 0; }
  bool setuid() const { return (bits_ & SETUID) != 0; }
  bool setgid() const { return (bits_ & SETGID) != 0; }
  bool sticky() const { return (bits_ & STICKY) != 0; }
  friend bool operator==(Mode, Mode) = default;

 private:
  explicit Mode(std::uint16_t bits) : bits_(bits) {}
  std::uint16_t bits_;
};

struct AclPermissions {
  bool read = false;
  bool write = false;
  bool execute = false;
  friend bool operator==(AclPermissions, AclPermissions) = default;
};

class AclEntry {
 public:
  enum class Kind { User, Group, Mask, Other };

  // "[d[efault]:]tag:qualifier:permissions", e.g. "u:alice:rwx", "d:g:ops:5", "m::rw".
  static std::expected<AclEntry, ParseError> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The user or group name; absent for mask and other, and for default base entries.
  const std::optional<std::string>& name() const { return name_; }
  AclPermissions permissions() const { return permissions_; }
  bool is_default() const { return default_; }
  friend bool operator==(const AclEntry&, const AclEntry&) = default;

 private:
  AclEntry(Kind kind, std::optional<std::string> name, AclPermissions permissions, bool dflt)
      : kind_(kind), name_(std::move(name)), permissions_(permissions), default_(dflt) {}

  Kind kind_;
  std::optional<std::string> name_;
  AclPermissions permissions_;
  bool default_;
};

class Acl {
 public:
  // Every text in order; the first failure wins.
  static std::expected<Acl, ParseError> parse(const std::vector<std::string>& texts);

  const std::vector<AclEntry>& entries() const { return entries_; }
  bool has_default_entries() const;
  friend bool operator==(const Acl&, const Acl&) = default;

 private:
  explicit Acl(std::vector<AclEntry> entries) : entries_(std::move(entries)) {}
  std::vector<AclEntry> entries_;
};

// An SELinux MLS/MCS range such as "s0-s15:c0.c3,c7".
class MlsRange {
 public:
  static std::expected<MlsRange, ParseError> parse(std::string_view text);

  std::uint8_t low_sensitivity() const { return low_; }
  std::uint8_t high_sensitivity() const { return high_; }
  // In the order written, ranges expanded; absent when the text names no categories.
  const std::optional<std::vector<std::uint16_t>>& categories() const { return categories_; }
  // Canonical text: "s0", "s0-s3", "s0:c0.c3,c7".
  std::string text() const;
  friend bool operator==(const MlsRange&, const MlsRange&) = default;

 private:
  MlsRange(std::uint8_t low, std::uint8_t high, std::optional<std::vector<std::uint16_t>> cats)
      : low_(low), high_(high), categories_(std::move(cats)) {}

  std::uint8_t low_;
  std::uint8_t high_;
  std::optional<std::vector<std::uint16_t>> categories_;
};

class SeLinuxContext {
 public:
  SeLinuxContext(std::string type, std::optional<std::string> user, std::optional<MlsRange> range)
      : type_name_(std::move(type)), user_(std::move(user)), range_(std::move(range)) {}

  const std::string& type_() const { return type_name_; }
  const std::optional<std::string>& user() const { return user_; }
  // Never set from an AppSpec.
  const std::optional<std::string>& role() const { return role_; }
  const std::optional<MlsRange>& range() const { return range_; }
  friend bool operator==(const SeLinuxContext&, const SeLinuxContext&) = default;

 private:
  std::string type_name_;
  std::optional<std::string> user_;
  std::optional<std::string> role_;
  std::optional<MlsRange> range_;
};

struct RawContext {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> type = std::nullopt;
  std::optional<std::string> range = std::nullopt;
};

class Permission;

// One permissions entry as written; nothing checked.
struct RawPermission {
  std::optional<std::string> object = std::nullopt;
  std::optional<std::string> pattern = std::nullopt;
  std::optional<std::vector<std::string>> except = std::nullopt;
  std::optional<std::vector<std::string>> type = std::nullopt;
  std::optional<std::string> owner = std::nullopt;
  std::optional<std::string> group = std::nullopt;
  std::optional<std::string> mode = std::nullopt;
  std::optional<std::vector<std::string>> acls = std::nullopt;
  std::optional<RawContext> context = std::nullopt;

  std::expected<Permission, ParseError> validate() const;
};

class Permission {
 public:
  const std::string& object() const { return object_; }
  const GlobPattern& pattern() const { return pattern_; }
  const std::vector<GlobPattern>& except() const { return except_; }
  const std::vector<ObjectType>& types() const { return types_; }
  bool has_type(ObjectType type) const;
  const std::optional<std::string>& owner() const { return owner_; }
  const std::optional<std::string>& group() const { return group_; }
  const std::optional<Mode>& mode() const { return mode_; }
  const std::optional<Acl>& acls() const { return acls_; }
  const std::optional<SeLinuxContext>& context() const { return context_; }

  // Whether `path`, below the object, is covered by the pattern / excluded by an except pattern.
  // Only "/" separates; the object itself never matches.
  bool matches_pattern(std::string_view path) const;
  bool matches_except(std::string_view path) const;

  // Checks for an entry whose object is a single installed file.
  std::expected<void, ParseError> validate_file_permission() const;
  std::expected<void, ParseError> validate_file_acl() const;

 private:
  friend struct RawPermission;
  Permission() = default;

  std::optional<std::string> remainder(std::string_view path) const;

  std::string object_;
  GlobPattern pattern_ = GlobPattern::any();
  std::vector<GlobPattern> except_;
  std::vector<ObjectType> types_;
  std::optional<std::string> owner_;
  std::optional<std::string> group_;
  std::optional<Mode> mode_;
  std::optional<Acl> acls_;
  std::optional<SeLinuxContext> context_;
};

}  // namespace velmora::application_specification
