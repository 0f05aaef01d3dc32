// Rejections of an AppSpec document.
//
// The text of a `ParseError` is what the service and the user finally see, so every template lives
// here, in one place, and is filled only with the values the variant carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::application_specification {

class ParseError {
 public:
  enum class Kind {
    EmptyFile,
    InvalidVersion,
    UnsupportedOs,
    InvalidFileExistsBehavior,
    MissingScriptLocation,
    InvalidTimeout,
    MissingSource,
    MissingDestination,
    PermissionsOnWindows,
    MissingPermissionObject,
    UnsupportedObjectType,
    InvalidModeLength,
    InvalidModeCharacter,
    InvalidPattern,
    InvalidExcept,
    InvalidAclEntry,
    AclBaseEntry,
    InvalidAclCharacter,
    AclDefaultOnFile,
    InvalidContextType,
    InvalidSeLinuxRange,
    Yaml,
    Io,
  };

  static ParseError empty_file();
  static ParseError invalid_version(std::string number_text);
  static ParseError unsupported_os(std::string os);
  static ParseError invalid_file_exists_behavior(std::string given);
  static ParseError missing_script_location();
  static ParseError invalid_timeout();
  static ParseError missing_source();
  static ParseError missing_destination(std::string source);
  static ParseError permissions_on_windows();
  static ParseError missing_permission_object();
  static ParseError unsupported_object_type(std::string type);
  static ParseError invalid_mode_length(std::string mode);
  // `character` is the whole offending character (all bytes of a multi-byte one).
  static ParseError invalid_mode_character(std::string mode, std::string character);
  static ParseError invalid_pattern(std::string object, std::string pattern);
  // `except` is shown as ["a", "b"].
  static ParseError invalid_except(const std::vector<std::string>& except, std::string object);
  static ParseError invalid_acl_entry(std::string entry);
  static ParseError acl_base_entry(std::string entry);
  static ParseError invalid_acl_character(std::string entry, std::string character);
  static ParseError acl_default_on_file();
  static ParseError invalid_context_type(std::string text);
  static ParseError invalid_selinux_range(std::string range);
  static ParseError yaml(std::string reader_error);
  static ParseError io(std::string error_text);

  Kind kind() const { return kind_; }
  // The values the message shows, in the order they appear in it.
  const std::vector<std::string>& values() const { return values_; }
  // The whole user-facing message.
  std::string text() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  ParseError(Kind kind, std::vector<std::string> values)
      : kind_(kind), values_(std::move(values)) {}

  Kind kind_;
  std::vector<std::string> values_;
};

}  // namespace velmora::application_specification
