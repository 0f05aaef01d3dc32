/*
 * Turns the raw texts of a permissions entry into checked values and answers which paths the entry
 * covers. RawPermission::validate drives the work: it hands each present field to the parser of
 * its type and stops at the first error, so a Permission obtained from it has passed those checks.
 * The matching methods then compare paths relative to the entry's object. The two validate_file
 * checks are separate because they hold only when the object is a single file, which the caller
 * has to know.
 */
#include "application_specification/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "application_specification/text.h"
#include "system/text.h"

namespace velmora::application_specification {

namespace {

// Ranges such as "c0.c1023" repeated many times would otherwise expand without bound.
constexpr std::size_t kMaxCategories = 65536;

// Decimal digits after an optional "+"; no other characters.
std::optional<unsigned> parse_decimal(std::string_view digits, unsigned max) {
  // One plus sign is dropped here because from_chars does not accept it: "+12" gives 12, while
  // "++12" fails the digit check below.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  // Checked before converting, so a lone "+" or an empty text is refused. Leading zeros pass, and
  // "007" gives 7.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for unsigned makes from_chars report an error, so it is refused like one
  // above max and cannot wrap into range.
  if (ec != std::errc() || end != digits.data() + digits.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

// The prefix is required and case-sensitive: with 's' and 255, "s15" gives 15, while "15", "S15"
// and "s256" give nothing.
std::optional<unsigned> parse_prefixed(std::string_view text, char prefix, unsigned max) {
  if (text.empty() || text.front() != prefix) {
    return std::nullopt;
  }
  return parse_decimal(text.substr(1), max);
}

// A missing value prints as None without quotes, which keeps it distinct from the text "None",
// printed with quotes.
std::string debug_text(const std::optional<std::string>& value) {
  return value ? fmt::format("\"{}\"", *value) : std::string("None");
}

}  // namespace

std::expected<ObjectType, ParseError> ObjectType::parse(std::string_view text) {
  if (text == "file") {
    return File;
  }
  if (text == "directory") {
    return Directory;
  }
  return std::unexpected(ParseError::unsupported_object_type(std::string(text)));
}

// Reads the digits from the left in base 8: "755" goes 7, then 7*8+5 = 61, then 61*8+5 = 493. Four
// digits reach at most 4095, which fits the twelve permission bits.
std::expected<Mode, ParseError> Mode::from_octal(std::string_view text) {
  // Length is counted in characters and not bytes, so a short mode with a multi-byte character is
  // reported for that character, not for its length.
  const std::size_t length = character_count(text);
  if (length == 0 || length > 4) {
    return std::unexpected(ParseError::invalid_mode_length(std::string(text)));
  }
  std::uint16_t bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Bytes before i were octal digits, so i is at the start of a character and character_at can
    // return it whole.
    if (c < '0' || c > '7') {
      return std::unexpected(ParseError::invalid_mode_character(
          std::string(text), std::string(character_at(text, i))));
    }
    bits = static_cast<std::uint16_t>(bits * 8 + static_cast<std::uint16_t>(c - '0'));
  }
  // Left padding with zeros does not change the value.
  return Mode(bits);
}

// Checks the field count first, then the permissions, then the tag and qualifier. An entry with
// several faults reports the earliest in that order: "z:bob:q" complains about the character q,
// not about the unknown tag.
std::expected<AclEntry, ParseError> AclEntry::parse(std::string_view text) {
  const std::string whole(text);
  std::vector<std::string_view> fields = split(text, ':');
  if (fields.size() < 3 || fields.size() > 4) {
    return std::unexpected(ParseError::invalid_acl_entry(whole));
  }
  const bool is_default = fields[0] == "d" || fields[0] == "default";
  if (is_default && fields.size() != 4) {
    return std::unexpected(ParseError::invalid_acl_entry(whole));
  }
  // A default prefix shifts the other fields by one: in "d:g:ops:5" the tag is field 1, the
  // qualifier field 2 and the permissions field 3.
  const std::size_t first = is_default ? 1 : 0;
  std::string_view tag = fields[first];
  std::string_view qualifier = fields[first + 1];
  std::string_view perms = fields[first + 2];

  AclPermissions permissions;
  // A single digit is an octal triple: 5 is 4+1, so read and execute. The digits 8 and 9 are
  // caught here so that they count as a malformed entry and not as a bad letter.
  if (perms.size() == 1 && perms[0] >= '0' && perms[0] <= '9') {
    if (perms[0] > '7') {
      return std::unexpected(ParseError::invalid_acl_entry(whole));
    }
    int value = perms[0] - '0';
    permissions = {(value & 4) != 0, (value & 2) != 0, (value & 1) != 0};
  } else {
    // Letters may come in any order and repeat, and a dash adds nothing, so "r-x", "xr" and "rxr"
    // give the same rights. An empty field grants none.
    for (std::size_t i = 0; i < perms.size(); ++i) {
      switch (perms[i]) {
        case 'r':
          permissions.read = true;
          break;
        case 'w':
          permissions.write = true;
          break;
        case 'x':
          permissions.execute = true;
          break;
        case '-':
          break;
        default:
          return std::unexpected(
              ParseError::invalid_acl_character(whole, std::string(character_at(perms, i))));
      }
    }
  }

  if (tag == "u" || tag == "user" || tag == "g" || tag == "group") {
    const Kind kind = (tag == "u" || tag == "user") ? Kind::User : Kind::Group;
    // Without a name the entry means the owning user or group. That is accepted only as a default
    // entry, such as "d:u::rwx"; otherwise those rights have to come from the mode.
    if (qualifier.empty()) {
      if (!is_default) {
        return std::unexpected(ParseError::acl_base_entry(whole));
      }
      return AclEntry(kind, std::nullopt, permissions, is_default);
    }
    return AclEntry(kind, std::string(qualifier), permissions, is_default);
  }
  if (tag == "m" || tag == "mask" || tag == "o" || tag == "other") {
    // Mask and other apply to no named account, so a qualifier here is an error: "m::rw" passes
    // and "m:bob:rw" does not.
    if (!qualifier.empty()) {
      return std::unexpected(ParseError::invalid_acl_entry(whole));
    }
    const Kind kind = (tag == "m" || tag == "mask") ? Kind::Mask : Kind::Other;
    return AclEntry(kind, std::nullopt, permissions, is_default);
  }
  return std::unexpected(ParseError::invalid_acl_entry(whole));
}

std::expected<Acl, ParseError> Acl::parse(const std::vector<std::string>& texts) {
  std::vector<AclEntry> entries;
  entries.reserve(texts.size());
  for (const std::string& text : texts) {
    auto entry = AclEntry::parse(text);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    entries.push_back(std::move(*entry));
  }
  return Acl(std::move(entries));
}

bool Acl::has_default_entries() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const AclEntry& e) { return e.is_default(); });
}

// Reads the sensitivity levels first, then the optional categories. "s0-s3:c0.c2,c7" gives low 0,
// high 3 and categories 0, 1, 2, 7. Duplicates and the written order are kept.
std::expected<MlsRange, ParseError> MlsRange::parse(std::string_view text) {
  auto fail = [&] { return std::unexpected(ParseError::invalid_selinux_range(std::string(text))); };
  std::vector<std::string_view> parts = split(text, ':');
  std::vector<std::string_view> levels = split(parts[0], '-');
  auto low = parse_prefixed(levels[0], 's', 255);
  if (!low) {
    return fail();
  }
  // A single level stands for both ends, so "s2" gives low 2 and high 2.
  auto high = low;
  if (levels.size() > 1) {
    high = parse_prefixed(levels[1], 's', 255);
    if (!high || *high < *low) {
      return fail();
    }
  }
  std::optional<std::vector<std::uint16_t>> categories;
  if (parts.size() > 1) {
    categories.emplace();
    for (std::string_view item : split(parts[1], ',')) {
      std::vector<std::string_view> ends = split(item, '.');
      if (ends.size() > 2) {
        return fail();
      }
      auto start = parse_prefixed(ends[0], 'c', 1023);
      if (!start) {
        return fail();
      }
      auto stop = start;
      if (ends.size() == 2) {
        stop = parse_prefixed(ends[1], 'c', 1023);
        // Refusing a reversed span also protects the unsigned subtraction below, which would wrap
        // if stop were smaller than start.
        if (!stop || *stop < *start) {
          return fail();
        }
      }
      // Tested before the span is added, so the list cannot pass the limit. The full span
      // "c0.c1023" adds 1024 entries; 64 copies fill the limit exactly and a 65th is refused.
      if (categories->size() + (*stop - *start + 1) > kMaxCategories) {
        return fail();
      }
      for (unsigned c = *start; c <= *stop; ++c) {
        categories->push_back(static_cast<std::uint16_t>(c));
      }
    }
  }
  return MlsRange(static_cast<std::uint8_t>(*low), static_cast<std::uint8_t>(*high),
                  std::move(categories));
}

// Writes equal levels once, so "s3-s3" comes back as "s3", and folds runs of consecutive
// categories: 0, 1, 2, 3, 7 becomes "c0.c3,c7". The spelling may therefore differ from the input,
// as "c0,c1" returns as "c0.c1".
std::string MlsRange::text() const {
  std::string out = fmt::format("s{}", low_);
  if (high_ != low_) {
    out += fmt::format("-s{}", high_);
  }
  if (categories_) {
    out += ':';
    const std::vector<std::uint16_t>& cats = *categories_;
    for (std::size_t i = 0; i < cats.size();) {
      std::size_t j = i;
      // Extends j while the next category is exactly one higher. A duplicate or a step down ends
      // the run, so 1, 1 is written as "c1,c1".
      while (j + 1 < cats.size() && cats[j + 1] == cats[j] + 1) {
        ++j;
      }
      if (i != 0) {
        out += ',';
      }
      out += fmt::format("c{}", cats[i]);
      if (j != i) {
        out += fmt::format(".c{}", cats[j]);
      }
      i = j + 1;
    }
  }
  return out;
}

// The order of the checks decides which error is reported: object, type, mode, acls, context.
// Patterns cannot fail, and owner and group are copied unchecked.
std::expected<Permission, ParseError> RawPermission::validate() const {
  Permission p;
  std::string_view trimmed = object ? system::trim_whitespace(*object) : std::string_view();
  if (trimmed.empty()) {
    return std::unexpected(ParseError::missing_permission_object());
  }
  p.object_ = std::string(trimmed);
  if (pattern) {
    p.pattern_ = GlobPattern::compile(*pattern);
  }
  if (except) {
    for (const std::string& text : *except) {
      p.except_.push_back(GlobPattern::compile(text));
    }
  }
  if (type) {
    for (const std::string& text : *type) {
      auto parsed = ObjectType::parse(text);
      if (!parsed) {
        return std::unexpected(parsed.error());
      }
      p.types_.push_back(*parsed);
    }
  } else {
    // An absent type list means both kinds. A list that is present but empty takes the branch
    // above and leaves the entry with no types, so has_type is then false for both.
    p.types_ = {ObjectType::File, ObjectType::Directory};
  }
  if (mode) {
    auto parsed = Mode::from_octal(*mode);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    p.mode_ = *parsed;
  }
  if (acls) {
    auto parsed = Acl::parse(*acls);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    p.acls_ = std::move(*parsed);
  }
  if (context) {
    // Type is the one required field of a context. The doubled braces in the message are fmt's
    // escape for literal ones.
    if (!context->type) {
      return std::unexpected(ParseError::invalid_context_type(fmt::format(
          "SELinux context missing required 'type' field: RawContext {{ name: {}, type: {}, "
          "range: {} }}",
          debug_text(context->name), debug_text(context->type), debug_text(context->range))));
    }
    std::optional<MlsRange> range;
    if (context->range) {
      auto parsed = MlsRange::parse(*context->range);
      if (!parsed) {
        return std::unexpected(parsed.error());
      }
      range = std::move(*parsed);
    }
    // The raw context's name becomes the SELinux user.
    p.context_ = SeLinuxContext(*context->type, context->name, std::move(range));
  }
  p.owner_ = owner;
  p.group_ = group;
  return p;
}

bool Permission::has_type(ObjectType t) const {
  return std::find(types_.begin(), types_.end(), t) != types_.end();
}

// Returns the part of the path below the object, or nothing if it is not below it. For object
// "/opt/app", "/opt/app/a/b/" gives "a/b". The result is never empty, because the trimmed path
// cannot end in a slash while the prefix does.
std::optional<std::string> Permission::remainder(std::string_view path) const {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  std::string prefix = object_;
  // The closing slash makes the comparison stop at a name boundary; without it "/opt/application"
  // would count as lying below "/opt/app".
  if (prefix.empty() || prefix.back() != '/') {
    prefix += '/';
  }
  if (!path.starts_with(prefix)) {
    return std::nullopt;
  }
  return std::string(path.substr(prefix.size()));
}

// Ignores the except list, so a caller that wants the net coverage has to ask matches_except as
// well. A glob does not match a remainder with a slash, so "*" covers "a" but not "a/b".
bool Permission::matches_pattern(std::string_view path) const {
  auto rest = remainder(path);
  return rest && pattern_.matches(*rest);
}

bool Permission::matches_except(std::string_view path) const {
  auto rest = remainder(path);
  return rest && std::any_of(except_.begin(), except_.end(),
                             [&](const GlobPattern& g) { return g.matches(*rest); });
}

// A file has nothing below it to select, so a narrowing pattern or an exclusion contradicts the
// entry. An omitted pattern passes because it defaults to "**", and so does an empty except list.
// The pattern is tested first and wins if both are wrong.
std::expected<void, ParseError> Permission::validate_file_permission() const {
  if (pattern_.form() != GlobPattern::Form::Any) {
    return std::unexpected(ParseError::invalid_pattern(object_, pattern_.as_str()));
  }
  if (!except_.empty()) {
    std::vector<std::string> texts;
    for (const GlobPattern& g : except_) {
      texts.push_back(g.as_str());
    }
    return std::unexpected(ParseError::invalid_except(texts, object_));
  }
  return {};
}

// Default ACL entries are inherited by new children of a directory, so they have no meaning on a
// file. An entry without acls passes.
std::expected<void, ParseError> Permission::validate_file_acl() const {
  if (acls_ && acls_->has_default_entries()) {
    return std::unexpected(ParseError::acl_default_on_file());
  }
  return {};
}

}  // namespace velmora::application_specification
