/*
 * Builds the rejections raised for an AppSpec document and turns them into user-facing sentences.
 * A factory stores a kind together with the texts that kind needs, and the sentence is put
 * together later, when text() switches on the kind and places those texts into its template. The
 * link between the two halves is positional: a factory's first value fills the first placeholder
 * and its second value the second, so both have to change together. The finished sentence is not
 * stored, and equality compares kind and values instead of wording.
 */
#include "application_specification/parse_error.h"

#include <fmt/format.h>

#include <utility>

namespace velmora::application_specification {

namespace {

// Gives an empty string for an index past the end, so text() can read two slots before it looks at
// the kind. With one stored value, index 0 yields it and index 1 yields ""; with no values both
// are empty.
std::string value_at(const std::vector<std::string>& values, std::size_t i) {
  return i < values.size() ? values[i] : std::string();
}

}  // namespace

// The inner braces become an empty vector, since the message for this kind has no placeholder. The
// outer braces call the private constructor, so other code has to go through a factory to create
// an error of a chosen kind.
ParseError ParseError::empty_file() {
  return {Kind::EmptyFile, {}};
}
// Takes the version as text because the value goes into the message as it stands; no number
// formatting happens here.
ParseError ParseError::invalid_version(std::string number_text) {
  return {Kind::InvalidVersion, {std::move(number_text)}};
}
ParseError ParseError::unsupported_os(std::string os) {
  return {Kind::UnsupportedOs, {std::move(os)}};
}
ParseError ParseError::invalid_file_exists_behavior(std::string given) {
  return {Kind::InvalidFileExistsBehavior, {std::move(given)}};
}
ParseError ParseError::missing_script_location() {
  return {Kind::MissingScriptLocation, {}};
}
ParseError ParseError::invalid_timeout() {
  return {Kind::InvalidTimeout, {}};
}
ParseError ParseError::missing_source() {
  return {Kind::MissingSource, {}};
}
ParseError ParseError::missing_destination(std::string source) {
  return {Kind::MissingDestination, {std::move(source)}};
}
ParseError ParseError::permissions_on_windows() {
  return {Kind::PermissionsOnWindows, {}};
}
ParseError ParseError::missing_permission_object() {
  return {Kind::MissingPermissionObject, {}};
}
// ObjectType::parse passes the text it could not match, so "File" with a capital letter is shown
// exactly as it was written.
ParseError ParseError::unsupported_object_type(std::string type) {
  return {Kind::UnsupportedObjectType, {std::move(type)}};
}
// Carries the whole mode, not its length: for "07555" the message shows all five characters.
ParseError ParseError::invalid_mode_length(std::string mode) {
  return {Kind::InvalidModeLength, {std::move(mode)}};
}
// Mode first, character second, to match the two placeholders. Both are strings, so swapping them
// would still compile and give a misleading sentence. Mode "798" gives the values "798" and "9".
ParseError ParseError::invalid_mode_character(std::string mode, std::string character) {
  return {Kind::InvalidModeCharacter, {std::move(mode), std::move(character)}};
}
// Raised by Permission::validate_file_permission when an entry for a single file has a narrowing
// pattern, for example object "/srv/a.txt" with pattern "*.txt".
ParseError ParseError::invalid_pattern(std::string object, std::string pattern) {
  return {Kind::InvalidPattern, {std::move(object), std::move(pattern)}};
}
// Joins the patterns into one value up front, since a message slot holds a single string. An empty
// list gives "[]", and quotes inside a pattern are copied without escaping, so the result is for
// reading and not for parsing back.
ParseError ParseError::invalid_except(const std::vector<std::string>& except, std::string object) {
  std::string list = "[";
  for (std::size_t i = 0; i < except.size(); ++i) {
    // The separator goes before an element instead of after it, so no trailing comma has to be
    // removed at the end.
    if (i != 0) {
      list += ", ";
    }
    list += '"';
    list += except[i];
    list += '"';
  }
  list += ']';
  // The list precedes the object because the message names the patterns first.
  return {Kind::InvalidExcept, {std::move(list), std::move(object)}};
}
// Covers faults in the shape of an entry, such as too few fields, an unknown tag, or a mask with a
// name; a bad permission letter has its own kind.
ParseError ParseError::invalid_acl_entry(std::string entry) {
  return {Kind::InvalidAclEntry, {std::move(entry)}};
}
// Raised for a user or group entry without a name that is not a default one, such as "u::rwx",
// which describes the owner's own rights and so belongs in the mode.
ParseError ParseError::acl_base_entry(std::string entry) {
  return {Kind::AclBaseEntry, {std::move(entry)}};
}
// Keeps the complete entry beside the character: "u:bob:rwz" gives the values "u:bob:rwz" and "z".
ParseError ParseError::invalid_acl_character(std::string entry, std::string character) {
  return {Kind::InvalidAclCharacter, {std::move(entry), std::move(character)}};
}
ParseError ParseError::acl_default_on_file() {
  return {Kind::AclDefaultOnFile, {}};
}
// Takes free text instead of a bare type name: RawPermission::validate passes a description of the
// whole context when its type is absent.
ParseError ParseError::invalid_context_type(std::string text) {
  return {Kind::InvalidContextType, {std::move(text)}};
}
// The whole range is carried even when one part is at fault, so "s0:c5.c2" is shown in full
// although only its category span is reversed.
ParseError ParseError::invalid_selinux_range(std::string range) {
  return {Kind::InvalidSeLinuxRange, {std::move(range)}};
}
ParseError ParseError::yaml(std::string reader_error) {
  return {Kind::Yaml, {std::move(reader_error)}};
}
ParseError ParseError::io(std::string error_text) {
  return {Kind::Io, {std::move(error_text)}};
}

// Rebuilds the sentence from the kind and the stored values on each call, so a caller that needs
// it repeatedly pays for the formatting again.
std::string ParseError::text() const {
  const std::string a = value_at(values_, 0);
  const std::string b = value_at(values_, 1);
  // There is no default label, so a compiler that checks enum switches can point out a Kind added
  // without a message.
  switch (kind_) {
    case Kind::EmptyFile:
      return "The deployment failed because the application specification file was empty. Make "
             "sure your AppSpec file defines at minimum the 'version' and 'os' properties.";
    // The value is passed as an argument and only the literal is read as a format, so braces
    // inside a value are printed unchanged. Adjacent literals are joined with nothing between
    // them, which is why a piece that continues on the next line ends in a space.
    case Kind::InvalidVersion:
      return fmt::format(
          "The deployment failed because an invalid version value ({}) was entered in the "
          "application specification file. Make sure your AppSpec file specifies \"0.0\" as the "
          "version, and then try again.",
          a);
    case Kind::UnsupportedOs:
      return fmt::format(
          "The deployment failed because the application specification file specifies an "
          "unsupported operating system ({}). Specify either \"linux\" or \"windows\" in the os "
          "section of the AppSpec file, and then try again.",
          a);
    case Kind::InvalidFileExistsBehavior:
      return fmt::format(
          "The deployment failed because an invalid file_exists_behavior value ({}) was entered "
          "in the application specification file. Make sure your AppSpec file specifies one of "
          "DISALLOW,OVERWRITE,RETAIN as the file_exists_behavior, and then try again.",
          a);
    case Kind::MissingScriptLocation:
      return "The deployment failed because the application specification file specifies a "
             "script with no location value. Specify the location in the hooks section of the "
             "AppSpec file, and then try again.";
    case Kind::InvalidTimeout:
      return "The deployment failed because an invalid timeout value was provided for a script "
             "in the application specification file. Make corrections in the hooks section of "
             "the AppSpec file, and then try again.";
    case Kind::MissingSource:
      return "The deployment failed because the application specification file specifies a "
             "destination file, but no source file. Update the files section of the AppSpec "
             "file, and then try again.";
    case Kind::MissingDestination:
      return fmt::format(
          "The deployment failed because the application specification file specifies only a "
          "source file ({}). Add the name of the destination file to the files section of the "
          "AppSpec file, and then try again.",
          a);
    case Kind::PermissionsOnWindows:
      return "The deployment failed because the application specification file specifies file "
             "permissions, but the deployment is targeting one or more Windows Server instances. "
             "Permissions are supported only for Tandrel Linux, Ubuntu Server, and Red Hat "
             "Enterprise Linux (RHEL) instances. Update the permissions section of the AppSpec "
             "file, and then try again.";
    case Kind::MissingPermissionObject:
      return "The deployment failed because a permission listed in the application "
             "specification file has no object value. Update the permissions section of the "
             "AppSpec file, and then try again.";
    case Kind::UnsupportedObjectType:
      return fmt::format(
          "The deployment failed because the application specification file specifies a "
          "permission for an object type not supported for permissions ({}). Update the "
          "permissions section of the AppSpec file, and then try again.",
          a);
    case Kind::InvalidModeLength:
      return fmt::format(
          "The deployment failed because the length of a permissions mode ({}) in the "
          "application specification file is invalid. Permissions modes must be between one and "
          "four characters long. Update the permissions section of the AppSpec file, and then "
          "try again.",
          a);
    case Kind::InvalidModeCharacter:
      return fmt::format(
          "The deployment failed because the permissions mode ({}) in the application "
          "specification file contains an invalid character ({}). Update the permissions section "
          "of the AppSpec file, and then try again.",
          a, b);
    case Kind::InvalidPattern:
      return fmt::format(
          "The deployment failed because the application specification file includes an object "
          "({}) with an invalid pattern ({}), such as a pattern for a file applied to a "
          "directory. Correct the permissions section of the AppSpec file, and then try again.",
          a, b);
    // The first slot already has its brackets and quotes from invalid_except, while the object is
    // inserted bare.
    case Kind::InvalidExcept:
      return fmt::format(
          "The deployment failed because the except parameter for a pattern in the permissions "
          "section ({}) for the object named {} contains an invalid format. Update the AppSpec "
          "file, and then try again.",
          a, b);
    case Kind::InvalidAclEntry:
      return fmt::format(
          "The deployment failed because of a problem with the acls permission settings in the "
          "application specification file. Invalid acl entry ({}).",
          a);
    case Kind::AclBaseEntry:
      return fmt::format(
          "The deployment failed because of a problem with the acls permission settings in the "
          "application specification file. Use mode to set the base acl entry ({}). Update the "
          "permissions section of the AppSpec file, and then try again.",
          a);
    case Kind::InvalidAclCharacter:
      return fmt::format(
          "The deployment failed because the access control list (ACL) named {} in the "
          "application specification file contains an invalid character ({}). Correct the ACL "
          "in the hooks section of the AppSpec file, and then try again.",
          a, b);
    case Kind::AclDefaultOnFile:
      return "The deployment failed because the -d parameter has been specified to apply an acl "
             "setting to a file. This parameter is supported for directories only. Update the "
             "AppSpec file, and then try again.";
    case Kind::InvalidContextType:
      return fmt::format(
          "The deployment failed because the application specification file specifies an "
          "invalid context type ({}). Update the permissions section of the AppSpec file, and "
          "then try again.",
          a);
    case Kind::InvalidSeLinuxRange:
      return fmt::format(
          "The deployment failed because of a problem with the SELinux range specified ({}) for "
          "the context parameter in the permissions section of the application specification "
          "file. Make corrections in the permissions section of the AppSpec file, and then try "
          "again.",
          a);
    case Kind::Yaml:
      return fmt::format("The deployment failed because of a YAML parsing error: {}", a);
    case Kind::Io:
      return fmt::format("The deployment failed because of an IO error: {}", a);
  }
  // Reached only if kind_ holds a value without a case above; the result is then an empty string
  // instead of running off the end of the function.
  return {};
}

}  // namespace velmora::application_specification
