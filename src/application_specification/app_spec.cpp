/*
 * Turns the YAML text of an AppSpec into a checked `AppSpec`, in two stages. `RawAppSpec::read`
 * first runs `survey` over the text to bound its size and shape, then loads the tree and lets
 * `Reader` copy the known keys into raw records; `RawAppSpec::validate` then checks what the
 * values mean. The survey has to come before the load, because the tree is what costs memory.
 * While reading, errors are thrown, and `read` turns them into `ParseError`; the rest reports
 * through `std::expected`. The file functions lead into `AppSpec::parse`, which joins the two
 * stages.
 */
#include "application_specification/app_spec.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <set>
#include <streambuf>
#include <system_error>

#include "application_specification/appspec_file.h"
#include "system/env_ops.h"
#include "system/text.h"

namespace velmora::application_specification {

namespace {

// What one AppSpec may cost, whatever its content. Real AppSpecs hold tens of entries a few levels
// deep; these bounds leave ample room above that and keep the peak memory of reading one below
// 64 MB (the YAML tree costs about 500 bytes a node).
//
// Nodes in the document, counted on the event stream before any tree is built.
constexpr std::size_t kMaxNodes = 50'000;
// Nesting of sequences and mappings; an AppSpec needs five.
constexpr std::size_t kMaxDepth = 64;
// List items and mapping entries the reader visits. Aliases let a small document name one large
// list many times over; the count keeps such a document's cost bounded.
constexpr std::size_t kMaxVisitedNodes = 100'000;
// Text the reader copies into the raw records; aliases could otherwise copy one scalar many times.
constexpr std::size_t kMaxCopiedBytes = 2 * kMaxAppSpecBytes;
// Keys shown in the reader's messages are cut to this many bytes.
constexpr std::size_t kMaxLabelBytes = 64;

// Thrown inside the reader only; `RawAppSpec::read` turns it into `ParseError::yaml`.
struct ReadFailure {
  std::string message;
};

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) {
    return {};
  }
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string position(const YAML::Node& node) {
  return position(node.Mark());
}

// Reads the caller's text in place, without the copy a string stream would make.
class TextBuffer : public std::streambuf {
 public:
  // The text must outlive the buffer. The cast is there because `setg` takes non-const pointers;
  // only the read area is set, so the stream has no room to write to. At the end of the text the
  // base class reports end of file.
  explicit TextBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// Counts nodes and nesting on the parser's event stream, which needs no memory per node, and stops
// the read as soon as a bound is passed.
class Census final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  // An alias counts as one node here, however large the list it names. What it costs once expanded
  // is bounded later, by the counters in `Reader`.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    node(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open(mark);
  }
  // Closing a container gives its level back, so `depth_` is the number of containers open now,
  // not a total.
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open(mark);
  }
  void OnMapEnd() override { --depth_; }

 private:
  // Keys, values and containers each count as one: `{a: 1, b: 2}` makes five nodes, the mapping,
  // two keys and two values. The 50,000th node passes and the next one throws, which leaves the
  // parser at once.
  void node(const YAML::Mark& mark) {
    if (++nodes_ > kMaxNodes) {
      throw ReadFailure{
          fmt::format("the document has more than {} nodes{}", kMaxNodes, position(mark))};
    }
  }
  // A container counts as a node of its own before its depth is checked. With 64 containers open,
  // the start of another one throws.
  void open(const YAML::Mark& mark) {
    node(mark);
    if (++depth_ > kMaxDepth) {
      throw ReadFailure{
          fmt::format("the document nests deeper than {} levels{}", kMaxDepth, position(mark))};
    }
  }

  // One census serves the whole text, so the nodes of a second document are added to those of the
  // first.
  std::size_t nodes_ = 0;
  std::size_t depth_ = 0;
};

// The YAML scanner holds every token after an opening bracket until it knows whether a key
// follows, so a run of brackets costs memory before any event reaches the census.
constexpr std::size_t kMaxUnclosedBrackets = 1000;

// Refuses, before any tree is built, a text that is too large a document or more than one.
void survey(std::string_view text) {
  // Works on single characters, so brackets inside quotes and comments count too. A closing
  // bracket with nothing open is ignored, which keeps the unsigned counter from wrapping below
  // zero; `[[]` leaves it at 1.
  std::size_t open = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++open > kMaxUnclosedBrackets) {
        throw ReadFailure{fmt::format(
            "the document opens more than {} brackets without closing them", kMaxUnclosedBrackets)};
      }
    } else if ((c == ']' || c == '}') && open > 0) {
      --open;
    }
  }
  TextBuffer buffer(text);
  std::istream in(&buffer);
  YAML::Parser parser(in);
  Census census;
  // `HandleNextDocument` returns false at the end of the stream, so a text without a document
  // passes and is left to the reader to refuse. The second document must be refused here, because
  // `YAML::Load` takes the first and ignores what follows.
  for (std::size_t documents = 0; parser.HandleNextDocument(census);) {
    if (++documents > 1) {
      throw ReadFailure{"the file holds more than one YAML document"};
    }
  }
}

// `key` for a message, cut at a character boundary.
std::string label(std::string_view key) {
  if (key.size() <= kMaxLabelBytes) {
    return std::string(key);
  }
  std::size_t end = kMaxLabelBytes;
  // `key[end]` is the first byte that would be dropped. If it is a UTF-8 continuation byte (binary
  // 10xxxxxx), the cut falls inside a character and moves back: for a three-byte character at
  // bytes 63 to 65, `end` goes from 64 to 63.
  while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) {
    --end;
  }
  return fmt::format("{}...", key.substr(0, end));
}

[[noreturn]] void fail(std::string_view where, const YAML::Node& node, std::string_view what) {
  if (where.empty()) {
    throw ReadFailure{fmt::format("{}{}", what, position(node))};
  }
  throw ReadFailure{fmt::format("{}: {}{}", where, what, position(node))};
}

// Plain (unquoted, untagged) scalars are the ones YAML resolves to numbers and booleans.
bool is_plain(const YAML::Node& node) {
  // yaml-cpp gives the tag `?` to plain scalars and `!` to quoted ones, so `30` is plain and
  // `"30"` is not.
  return node.Tag() == "?";
}

// Plain scalars appear in backquotes and others as a quoted string, so the message for `timeout:
// "30"` shows that the quotes are the trouble.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Scalar:
      return is_plain(node) ? fmt::format("`{}`", label(node.Scalar()))
                            : fmt::format("string \"{}\"", label(node.Scalar()));
    case YAML::NodeType::Undefined:
      break;
  }
  return "undefined";
}

// Accepts the special names, unsigned hexadecimal and octal integers, and decimal numbers; the
// whole text must match, or the result is empty. The sign is taken off by hand because
// `std::from_chars` does not accept a leading plus.
std::optional<double> parse_yaml_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Compares the full text, not the part after the sign, so `-.nan` falls through and is refused
  // further down.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // `0x10` gives 16 and `0o10` gives 8. With a sign in front, the text goes on to the decimal
  // branch, where the `x` or `o` gets it refused.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o') &&
      text.front() != '+' && text.front() != '-') {
    std::uint64_t value = 0;
    const int base = body[1] == 'x' ? 16 : 8;
    auto [end, ec] = std::from_chars(body.data() + 2, body.data() + body.size(), value, base);
    if (ec != std::errc() || end != body.data() + body.size()) {
      return std::nullopt;
    }
    return static_cast<double>(value);
  }
  // `std::from_chars` would also read words such as `inf` and `nan`; this filter on the characters
  // keeps them out.
  if (body.empty() || body.find_first_not_of("0123456789.eE+-") != std::string_view::npos ||
      body.find_first_of("0123456789") == std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // A number that ends early is no number: for `1.2.3` the conversion stops after `1.2`, short of
  // the end of the text.
  if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Copies the loaded tree into raw records, checking types but not meaning; unknown keys are
// ignored. The path handed down as `where` exists for the messages. Both counters run over the
// whole document, so one reader serves one read.
class Reader {
 public:
  RawAppSpec read_document(const YAML::Node& root) {
    if (!root.IsMap()) {
      fail("", root, fmt::format("invalid type: {}, expected struct AppSpec", describe(root)));
    }
    RawAppSpec raw;
    // Flags are needed because the keys may come in any order and the value alone does not tell:
    // an `os` written as null leaves the same empty text as a missing one. Such an `os` counts as
    // present here and is refused later by `Os::parse`.
    bool has_version = false;
    bool has_os = false;
    for_each_entry(root, "", [&](const std::string& key, const YAML::Node& value) {
      if (key == "version") {
        raw.version = number(value, "version");
        has_version = true;
      } else if (key == "os") {
        raw.os = text(value, "os").value_or("");
        has_os = true;
      } else if (key == "hooks") {
        raw.hooks = hooks(value);
      } else if (key == "files") {
        for_each_item(value, "files", [&](const YAML::Node& item, const std::string& where) {
          raw.files.push_back(file_mapping(item, where));
        });
      } else if (key == "permissions") {
        for_each_item(value, "permissions", [&](const YAML::Node& item, const std::string& where) {
          raw.permissions.push_back(permission(item, where));
        });
      } else if (key == "file_exists_behavior") {
        raw.file_exists_behavior = text(value, "file_exists_behavior");
      }
    });
    if (!has_version) {
      fail("", root, "missing field `version`");
    }
    if (!has_os) {
      fail("", root, "missing field `os`");
    }
    return raw;
  }

 private:
  // Called once for each entry or item visited, also when an alias leads to it again: a list of
  // 1,000 items read through 101 aliases makes 101,000 visits and fails. The position in the
  // message is that of the container.
  void count(const YAML::Node& node) {
    if (++visited_ > kMaxVisitedNodes) {
      fail("", node,
           fmt::format("the document is too complex (more than {} entries)", kMaxVisitedNodes));
    }
  }

  // Visits a mapping's entries with scalar keys, refusing a key written twice.
  template <typename F>
  void for_each_entry(const YAML::Node& map, const std::string& where, F&& visit) {
    // Null is refused here, unlike in `for_each_item`; `hooks` and `context` allow it by testing
    // for it before they call.
    if (!map.IsMap()) {
      fail(where, map, fmt::format("invalid type: {}, expected a map", describe(map)));
    }
    // The set lasts for one mapping, so the same key may recur in a nested or neighbouring one.
    // Unknown keys are entered too, so repeating one of them is also an error.
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : map) {
      count(map);
      // A key that is null, a list or a mapping is skipped, but it has already been counted
      // against the limit.
      if (!entry.first.IsScalar()) {
        continue;
      }
      const std::string& key = entry.first.Scalar();
      if (!seen.insert(key).second) {
        fail(where, entry.first, fmt::format("duplicate entry with key \"{}\"", label(key)));
      }
      visit(key, entry.second);
    }
  }

  // Visits a sequence's items; null counts as an empty sequence.
  template <typename F>
  void for_each_item(const YAML::Node& seq, const std::string& where, F&& visit) {
    if (seq.IsNull()) {
      return;
    }
    if (!seq.IsSequence()) {
      fail(where, seq, fmt::format("invalid type: {}, expected a sequence", describe(seq)));
    }
    std::size_t index = 0;
    for (const auto& item : seq) {
      // Counting comes before the visit, so the limit stops the work before the item is copied.
      count(seq);
      visit(item, fmt::format("{}[{}]", where, index++));
    }
  }

  // Any scalar as its text; null as absent.
  std::optional<std::string> text(const YAML::Node& node, const std::string& where) {
    if (node.IsNull()) {
      return std::nullopt;
    }
    if (!node.IsScalar()) {
      fail(where, node, fmt::format("invalid type: {}, expected a string", describe(node)));
    }
    // The scalar is taken as written, whatever it looks like: `mode: 0644` arrives as the text
    // "0644", with its leading zero.
    return take(node, node.Scalar());
  }

  // Charges the size of a text to the budget before the caller copies it, and hands back the same
  // reference. A scalar of 1,000 bytes read through 50 aliases is charged 50,000 bytes.
  const std::string& take(const YAML::Node& node, const std::string& value) {
    copied_ += value.size();
    if (copied_ > kMaxCopiedBytes) {
      fail("", node,
           fmt::format("the document expands to more than {} bytes of text", kMaxCopiedBytes));
    }
    return value;
  }

  // A null list is absent, while `[]` gives an empty list. A null item becomes an empty text, so
  // the items after it keep their places.
  std::optional<std::vector<std::string>> texts(const YAML::Node& node, const std::string& where) {
    if (node.IsNull()) {
      return std::nullopt;
    }
    std::vector<std::string> out;
    for_each_item(node, where, [&](const YAML::Node& item, const std::string& item_where) {
      out.push_back(text(item, item_where).value_or(""));
    });
    return out;
  }

  // There is no absent result here: `version:` without a value fails as null, and a quoted `"0.0"`
  // fails as a string.
  static double number(const YAML::Node& node, const std::string& where) {
    std::optional<double> value;
    if (node.IsScalar() && is_plain(node)) {
      value = parse_yaml_float(node.Scalar());
    }
    if (!value) {
      fail(where, node, fmt::format("invalid type: {}, expected f64", describe(node)));
    }
    return *value;
  }

  // Reads decimal, `0x` and `0o` integers with an optional plus, so `0x1E` is 30. Errors come in
  // two kinds: "invalid type" for what is not an integer and "invalid value" for an integer that
  // does not fit.
  static std::optional<std::uint32_t> unsigned32(const YAML::Node& node, const std::string& where) {
    if (node.IsNull()) {
      return std::nullopt;
    }
    if (!node.IsScalar() || !is_plain(node)) {
      fail(where, node, fmt::format("invalid type: {}, expected u32", describe(node)));
    }
    std::string_view digits = node.Scalar();
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
      base = digits[1] == 'x' ? 16 : 8;
      digits.remove_prefix(2);
    }
    // The wider type lets 4294967296 be read as a number, so that it can be reported as too large
    // and not as malformed.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    const bool integral =
        !digits.empty() && end == digits.data() + digits.size() && digits.front() != '-';
    // A number too large even for 64 bits is still an integer, so it is let through to the range
    // check below.
    if (!integral && ec != std::errc::result_out_of_range) {
      // `-5` is an integer that does not fit and gets "invalid value", while `1.5` and `-x` get
      // "invalid type".
      const bool negative_integer =
          node.Scalar().size() > 1 && node.Scalar().front() == '-' &&
          node.Scalar().find_first_not_of("0123456789", 1) == std::string::npos;
      fail(where, node,
           negative_integer
               ? fmt::format("invalid value: integer `{}`, expected u32", node.Scalar())
               : fmt::format("invalid type: {}, expected u32", describe(node)));
    }
    if (ec == std::errc::result_out_of_range || value > std::numeric_limits<std::uint32_t>::max()) {
      fail(where, node, fmt::format("invalid value: integer `{}`, expected u32", node.Scalar()));
    }
    return static_cast<std::uint32_t>(value);
  }

  // Six spellings are accepted. Words such as `yes` and `on`, and a quoted `"true"`, are refused.
  static std::optional<bool> boolean(const YAML::Node& node, const std::string& where) {
    if (node.IsNull()) {
      return std::nullopt;
    }
    if (node.IsScalar() && is_plain(node)) {
      const std::string& s = node.Scalar();
      if (s == "true" || s == "True" || s == "TRUE") {
        return true;
      }
      if (s == "false" || s == "False" || s == "FALSE") {
        return false;
      }
    }
    fail(where, node, fmt::format("invalid type: {}, expected a boolean", describe(node)));
  }

  // Returns the events in the order of the document, which a vector of pairs keeps.
  std::vector<std::pair<std::string, std::vector<RawScript>>> hooks(const YAML::Node& node) {
    std::vector<std::pair<std::string, std::vector<RawScript>>> out;
    if (node.IsNull()) {
      return out;
    }
    for_each_entry(node, "hooks", [&](const std::string& event, const YAML::Node& scripts) {
      std::vector<RawScript> list;
      // The event name is charged to the text budget because it is copied into the result; other
      // keys are just compared. The path uses the shortened name, the stored entry the full one.
      const std::string where = fmt::format("hooks.{}", label(take(scripts, event)));
      for_each_item(scripts, where, [&](const YAML::Node& item, const std::string& item_where) {
        list.push_back(script(item, item_where));
      });
      out.emplace_back(event, std::move(list));
    });
    return out;
  }

  // Nothing is required at this stage: a script without a location is read and then refused by
  // `RawScript::validate`. A null list item does fail here, as it is not a map.
  RawScript script(const YAML::Node& node, const std::string& where) {
    RawScript raw;
    for_each_entry(node, where, [&](const std::string& key, const YAML::Node& value) {
      const std::string field = fmt::format("{}.{}", where, label(key));
      if (key == "location") {
        raw.location = text(value, field);
      } else if (key == "runas") {
        raw.runas = text(value, field);
      } else if (key == "sudo") {
        raw.sudo = boolean(value, field);
      } else if (key == "timeout") {
        raw.timeout = unsigned32(value, field);
      }
    });
    return raw;
  }

  RawFileMapping file_mapping(const YAML::Node& node, const std::string& where) {
    RawFileMapping raw;
    for_each_entry(node, where, [&](const std::string& key, const YAML::Node& value) {
      const std::string field = fmt::format("{}.{}", where, label(key));
      if (key == "source") {
        raw.source = text(value, field);
      } else if (key == "destination") {
        raw.destination = text(value, field);
      }
    });
    return raw;
  }

  // The fields read with `texts` need a sequence, so `except: a` fails with "invalid type: `a`,
  // expected a sequence".
  RawPermission permission(const YAML::Node& node, const std::string& where) {
    RawPermission raw;
    for_each_entry(node, where, [&](const std::string& key, const YAML::Node& value) {
      const std::string field = fmt::format("{}.{}", where, label(key));
      if (key == "object") {
        raw.object = text(value, field);
      } else if (key == "pattern") {
        raw.pattern = text(value, field);
      } else if (key == "except") {
        raw.except = texts(value, field);
      } else if (key == "type") {
        raw.type = texts(value, field);
      } else if (key == "owner") {
        raw.owner = text(value, field);
      } else if (key == "group") {
        raw.group = text(value, field);
      } else if (key == "mode") {
        raw.mode = text(value, field);
      } else if (key == "acls") {
        raw.acls = texts(value, field);
      } else if (key == "context") {
        raw.context = context(value, field);
      }
    });
    return raw;
  }

  // Null means no context, whereas `{}` gives a context with none of its fields set; the two stay
  // distinct for validation.
  std::optional<RawContext> context(const YAML::Node& node, const std::string& where) {
    if (node.IsNull()) {
      return std::nullopt;
    }
    RawContext raw;
    for_each_entry(node, where, [&](const std::string& key, const YAML::Node& value) {
      const std::string field = fmt::format("{}.{}", where, label(key));
      if (key == "name") {
        raw.name = text(value, field);
      } else if (key == "type") {
        raw.type = text(value, field);
      } else if (key == "range") {
        raw.range = text(value, field);
      }
    });
    return raw;
  }

  std::size_t visited_ = 0;
  std::size_t copied_ = 0;
};

}  // namespace

// Zero is the one version accepted, give or take the rounding error of a double (about 2.2e-16).
// So `0.0` and `0` pass and `0.1` fails; NaN fails as well, because comparing it yields false.
std::expected<Version, ParseError> Version::parse(double value) {
  if (std::fabs(value) < std::numeric_limits<double>::epsilon()) {
    return Version{};
  }
  return std::unexpected(ParseError::invalid_version(format_version_number(value)));
}

// The match is exact, so `Linux` and the empty text are both refused, with the text carried in the
// error.
std::expected<Os, ParseError> Os::parse(std::string_view text) {
  if (text == "linux") {
    return Linux;
  }
  if (text == "windows") {
    return Windows;
  }
  return std::unexpected(ParseError::unsupported_os(std::string(text)));
}

std::expected<FileExistsBehavior, ParseError> FileExistsBehavior::parse(std::string_view text) {
  if (text == "DISALLOW") {
    return Disallow;
  }
  if (text == "OVERWRITE") {
    return Overwrite;
  }
  if (text == "RETAIN") {
    return Retain;
  }
  return std::unexpected(ParseError::invalid_file_exists_behavior(std::string(text)));
}

// The inverse of `parse`: each word returned here is one that `parse` accepts for the same value.
std::string_view FileExistsBehavior::as_str() const {
  switch (value_) {
    case Disallow:
      return "DISALLOW";
    case Overwrite:
      return "OVERWRITE";
    case Retain:
      return "RETAIN";
  }
  return "DISALLOW";
}

// The trimmed text is what gets stored, and a location of blanks alone counts as missing.
std::expected<ScriptLocation, ParseError> ScriptLocation::create(std::string_view text) {
  std::string_view trimmed = system::trim_whitespace(text);
  if (trimmed.empty()) {
    return std::unexpected(ParseError::missing_script_location());
  }
  return ScriptLocation(std::string(trimmed));
}

std::expected<Timeout, ParseError> Timeout::create(std::uint32_t seconds) {
  if (seconds == 0) {
    return std::unexpected(ParseError::invalid_timeout());
  }
  return Timeout(seconds);
}

// The first entry for an event wins and a later one is dropped. Events without scripts are not
// stored, so `has_event` being true means that `get` returns at least one script.
void Hooks::insert(std::string event, std::vector<ScriptInfo> scripts) {
  if (scripts.empty() || index_.contains(event)) {
    return;
  }
  // The index must be filled first: `entries_.size()` is the position the new entry is about to
  // take, 0 for the first, and `event` is moved from on the next line.
  index_.emplace(event, entries_.size());
  entries_.emplace_back(std::move(event), std::move(scripts));
}

// Returns a reference, so an unknown event needs an object that outlives the call: the shared
// empty list.
const std::vector<ScriptInfo>& Hooks::get(std::string_view event) const {
  static const std::vector<ScriptInfo> kNone;
  auto it = index_.find(event);
  return it == index_.end() ? kNone : entries_[it->second].second;
}

bool Hooks::has_event(std::string_view event) const {
  return index_.find(event) != index_.end();
}

// Walks `entries_` and not the index, which gives the names in the order they were inserted.
std::vector<std::string> Hooks::events() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    names.push_back(entry.first);
  }
  return names;
}

std::expected<ScriptInfo, ParseError> RawScript::validate() const {
  auto checked_location = ScriptLocation::create(location.value_or(""));
  if (!checked_location) {
    return std::unexpected(checked_location.error());
  }
  std::optional<std::string> checked_runas;
  if (runas) {
    std::string_view trimmed = system::trim_whitespace(*runas);
    // A `runas` of blanks is treated like no `runas` at all, not as an error.
    if (!trimmed.empty()) {
      checked_runas = std::string(trimmed);
    }
  }
  // Without a timeout in the document the default-constructed value stands. Zero is refused by
  // `Timeout::create` and does not mean "no limit".
  Timeout checked_timeout;
  if (timeout) {
    auto t = Timeout::create(*timeout);
    if (!t) {
      return std::unexpected(t.error());
    }
    checked_timeout = *t;
  }
  return ScriptInfo(std::move(*checked_location), std::move(checked_runas), checked_timeout, sudo);
}

// Unlike a script location, both paths are kept exactly as written, without trimming. The source
// is checked first because the error for a missing destination names it.
std::expected<FileMapping, ParseError> RawFileMapping::validate() const {
  if (!source || source->empty()) {
    return std::unexpected(ParseError::missing_source());
  }
  if (!destination || destination->empty()) {
    return std::unexpected(ParseError::missing_destination(*source));
  }
  return FileMapping(*source, *destination);
}

std::expected<RawAppSpec, ParseError> RawAppSpec::read(std::string_view text) {
  if (text.size() > kMaxAppSpecBytes) {
    return std::unexpected(
        ParseError::yaml(fmt::format("the document is larger than {} bytes", kMaxAppSpecBytes)));
  }
  try {
    survey(text);
    // `survey` used up a buffer of its own, so the load starts again from the beginning of the
    // text.
    TextBuffer buffer(text);
    std::istream in(&buffer);
    const YAML::Node root = YAML::Load(in);
    Reader reader;
    return reader.read_document(root);
  } catch (const ReadFailure& failure) {
    // `ReadFailure` does not derive from `std::exception`, so it needs this handler of its own.
    return std::unexpected(ParseError::yaml(failure.message));
  } catch (const std::exception& e) {
    // Syntax errors from yaml-cpp arrive here, as its exceptions derive from `std::exception`.
    return std::unexpected(ParseError::yaml(e.what()));
  }
}

// Stops at the first failure, so the order of the checks decides which error is reported: version,
// operating system, file behaviour, hooks, files, permissions. The version is checked but not kept
// in the result.
std::expected<AppSpec, ParseError> RawAppSpec::validate() const {
  if (auto v = Version::parse(version); !v) {
    return std::unexpected(v.error());
  }
  AppSpec spec;
  auto checked_os = Os::parse(os);
  if (!checked_os) {
    return std::unexpected(checked_os.error());
  }
  spec.os_ = *checked_os;
  if (file_exists_behavior) {
    auto behavior = FileExistsBehavior::parse(*file_exists_behavior);
    if (!behavior) {
      return std::unexpected(behavior.error());
    }
    spec.file_exists_behavior_ = *behavior;
  }
  for (const auto& [event, raw_scripts] : hooks) {
    // An event written with a null or empty list is left out, as if the document did not mention
    // it.
    if (raw_scripts.empty()) {
      continue;
    }
    std::vector<ScriptInfo> scripts;
    scripts.reserve(raw_scripts.size());
    for (const RawScript& raw : raw_scripts) {
      auto script = raw.validate();
      if (!script) {
        return std::unexpected(script.error());
      }
      scripts.push_back(std::move(*script));
    }
    spec.hooks_.insert(event, std::move(scripts));
  }
  spec.files_.reserve(files.size());
  for (const RawFileMapping& raw : files) {
    auto mapping = raw.validate();
    if (!mapping) {
      return std::unexpected(mapping.error());
    }
    spec.files_.push_back(std::move(*mapping));
  }
  // Comes before the entries are validated, so on Windows this is the error even when an entry is
  // malformed too. An empty `permissions` list is allowed.
  if (spec.os_ == Os::Windows && !permissions.empty()) {
    return std::unexpected(ParseError::permissions_on_windows());
  }
  spec.permissions_.reserve(permissions.size());
  for (const RawPermission& raw : permissions) {
    auto permission = raw.validate();
    if (!permission) {
      return std::unexpected(permission.error());
    }
    spec.permissions_.push_back(std::move(*permission));
  }
  return spec;
}

std::expected<AppSpec, ParseError> AppSpec::parse(std::string_view text) {
  if (!system::is_valid_utf8(text)) {
    return std::unexpected(ParseError::io("stream did not contain valid UTF-8"));
  }
  // Without this test a blank text would fail in the reader with "invalid type: null", which says
  // less. A text of comments alone still ends there.
  if (system::trim_whitespace(text).empty()) {
    return std::unexpected(ParseError::empty_file());
  }
  auto raw = RawAppSpec::read(text);
  if (!raw) {
    return std::unexpected(raw.error());
  }
  return raw->validate();
}

std::expected<std::string, std::error_code> read_app_spec_text(const std::filesystem::path& path) {
  return read_regular_file(path, kMaxAppSpecBytes);
}

std::expected<AppSpec, ParseError> AppSpec::from_file(const std::filesystem::path& path) {
  auto text = read_app_spec_text(path);
  if (!text) {
    // `invalid_argument` is taken as the mark of a path that is not a regular file and gets its
    // own words; other codes keep the system's message.
    return std::unexpected(ParseError::io(text.error() == std::errc::invalid_argument
                                              ? std::string("not a regular file")
                                              : text.error().message()));
  }
  return parse(*text);
}

// Reads the AppSpec if its real location lies under the revision directory. `canonical` resolves
// links and `..` on both sides, so the comparison is between real paths; it also requires that
// they exist, so a missing file fails here.
std::expected<AppSpec, ParseError> AppSpec::from_revision_file(
    const std::filesystem::path& revision_dir, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(revision_dir, ec);
  if (ec) {
    return std::unexpected(ParseError::io(ec.message()));
  }
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) {
    return std::unexpected(ParseError::io(ec.message()));
  }
  // A link to a host file would otherwise be read, and its first line quoted back to the service.
  auto [stop, unused] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  // Paths are compared component by component, and the root must be used up entirely. With the
  // root `/r/a`, the file `/r/ab/appspec.yml` differs at `a` against `ab` and is refused, though
  // its text begins with the same characters.
  if (stop != root.end()) {
    return std::unexpected(ParseError::io("the AppSpec file resolves outside the revision"));
  }
  // Opens the resolved path, the one just compared, and not the path as given.
  return from_file(real);
}

// The first name that exists wins: the given one, then `appspec.yaml`, then `appspec.yml`.
// Existence is enough, whatever kind of file it is, and an error while looking counts as not
// found.
std::optional<std::filesystem::path> find_app_spec_file(const std::filesystem::path& archive_dir,
                                                        std::string_view appspec_filename) {
  for (std::string_view name :
       {appspec_filename, std::string_view("appspec.yaml"), std::string_view("appspec.yml")}) {
    std::filesystem::path candidate = archive_dir / name;
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string app_spec_not_found_message(std::string_view appspec_filename,
                                       const std::filesystem::path& archive_dir,
                                       const std::filesystem::path& tried_path) {
  return fmt::format(
      "The Velmora agent did not find an AppSpec file within the unpacked revision directory at "
      "revision-relative path \"{}\". The revision was unpacked to directory \"{}\", and the "
      "AppSpec file was expected but not found at path \"{}\". Consult the Ulvax Velmora Appspec "
      "documentation for more information at {}",
      appspec_filename, archive_dir.string(), tried_path.string(), kAppSpecReferenceUrl);
}

// Writes the fewest digits that read back as the same double, without an exponent: 0.1 gives "0.1"
// and 1.0 gives "1". The buffer is this large because the biggest doubles take 309 digits in this
// form.
std::string format_version_number(double value) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    return fmt::format("{}", value);
  }
  return std::string(buffer, end);
}

}  // namespace velmora::application_specification
