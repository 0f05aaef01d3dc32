/*
 * Writes request records as compact JSON and decodes reply bodies into typed records. Each
 * `from_json` goes through `decode_object`, which parses the body, checks that the top level is an
 * object and hands it to a small lambda built from the field helpers. Those helpers return
 * `DecodeError` inside `std::expected`, the first failure ends the decoding, and `decode_object`
 * turns it into plain text for the caller. In the other direction each `to_json` fills an ordered
 * object, where the order of the assignments is the order of the keys in the text, and `compact`
 * prints it. Nothing is shared between calls.
 */
#include "velmora-commands/types.h"

#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ulvax/json_limits.h"

namespace velmora::commands::types {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Every key of every reply record: a second occurrence of one of these in an object is an error,
// other keys are ignored however often they appear.
constexpr std::array<std::string_view, 12> kReplyKeys = {"HostCommand",
                                                         "HostCommandIdentifier",
                                                         "HostIdentifier",
                                                         "DeploymentExecutionId",
                                                         "CommandName",
                                                         "Nonce",
                                                         "CommandStatus",
                                                         "DeploymentSystem",
                                                         "DeploymentSpecification",
                                                         "GenericEnvelope",
                                                         "VariantId",
                                                         "VariantEnvelope"};
constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"Format", "Payload"};

// Both lists are searched whatever record the object belongs to, since the parser's callback does
// not know it. A repeated `Format` therefore fails even in an object that sits under an unknown
// key.
bool is_reply_key(std::string_view key) {
  return std::ranges::find(kReplyKeys, key) != kReplyKeys.end() ||
         std::ranges::find(kEnvelopeKeys, key) != kEnvelopeKeys.end();
}

// A type of its own keeps an error text apart from a decoded string, which `required_string`
// returns as its value.
class DecodeError {
 public:
  explicit DecodeError(std::string message) : message_(std::move(message)) {}
  const std::string& text() const { return message_; }

 private:
  std::string message_;
};

// Gives the "invalid type" messages their description of the value found. Scalars are shown with
// their value, so 5 becomes "integer `5`", while arrays and objects are named by kind alone, which
// keeps their content out of the message.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      // The `{:?}` form quotes the text and escapes quotes and line breaks, so the message stays
      // on one line.
      return fmt::format("string {:?}", value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

DecodeError invalid_type(const json& value, std::string_view expected) {
  return DecodeError(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

// Parses `body`, failing on syntax errors, on nesting too deep to walk safely and on a reply key
// given twice in one object.
std::expected<json, DecodeError> parse(std::string_view body) {
  // One set of keys per open object, the innermost last. A key may thus appear in a parent and
  // again in its child without counting as a duplicate.
  std::vector<std::set<std::string, std::less<>>> seen;
  std::optional<std::string> duplicate;
  bool too_deep = false;
  json::parser_callback_t track = [&](int depth, json::parse_event_t event, json& parsed) {
    // The flag stays set once raised: from then on the callback returns false, which tells the
    // parser to discard what it reads instead of keeping it.
    if (ulvax::json::opens_too_deep(depth, event))
      too_deep = true;
    if (event == json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!seen.empty())
        seen.pop_back();
    } else if (event == json::parse_event_t::key && !seen.empty() && !duplicate) {
      // At a key event `parsed` holds the key itself, as a string.
      const auto& key = parsed.get_ref<const std::string&>();
      // The order of the tests matters: unknown keys stop at the first one, so they are not stored
      // and may repeat.
      if (is_reply_key(key) && !seen.back().insert(key).second)
        duplicate = key;
    }
    return !too_deep;
  };
  // Picks one text when several things went wrong: a duplicate wins over excessive depth, which
  // wins over the reader's own message. The body `{"Nonce":1,"Nonce":2` reports "duplicate field
  // `Nonce`", although the missing brace is what made the parser throw.
  const auto failure = [&](std::string text) {
    if (too_deep)
      text = ulvax::json::too_deep_text();
    if (duplicate)
      text = fmt::format("duplicate field `{}`", *duplicate);
    return std::unexpected(DecodeError(std::move(text)));
  };
  try {
    json value = json::parse(body, track);
    // The parser itself accepts repeated keys and discarded values, so a parse that ends without
    // an exception can still have raised either flag.
    if (duplicate || too_deep)
      return failure({});
    return value;
  } catch (const json::exception& e) {
    return failure(ulvax::json::reader_message(e));
  }
}

// The record name serves the message alone: the body `[]` gives "invalid type: sequence, expected
// struct PollHostCommandOutput" for a poll reply.
std::expected<void, DecodeError> expect_object(const json& value, std::string_view record) {
  if (!value.is_object())
    return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
  return {};
}

// Returns null both for a missing key and for a JSON null. The pointer leads into `object`, so it
// must not outlive it.
const json* field(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null())
    return nullptr;
  return &*it;
}

// Looks the key up directly instead of through `field`, because null is not an absence here: it
// fails with "invalid type: null, expected a string", while a missing key gives "missing field".
std::expected<std::string, DecodeError> required_string(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end())
    return std::unexpected(DecodeError(fmt::format("missing field `{}`", key)));
  if (!it->is_string())
    return std::unexpected(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

// Has three outcomes: an error for a value of another type, an empty optional for an absent or
// null field, and the text. Callers must test the outer result before they look at the optional.
std::expected<std::optional<std::string>, DecodeError> optional_string(const json& object,
                                                                       std::string_view key) {
  const json* value = field(object, key);
  if (value == nullptr)
    return std::nullopt;
  if (!value->is_string())
    return std::unexpected(invalid_type(*value, "a string"));
  return value->get<std::string>();
}

// An envelope is taken whole or not at all. Once the key holds a value, both of its fields are
// required, so `{}` fails with "missing field `Format`".
std::expected<std::optional<Envelope>, DecodeError> optional_envelope(const json& object,
                                                                      std::string_view key) {
  const json* value = field(object, key);
  if (value == nullptr)
    return std::nullopt;
  if (auto ok = expect_object(*value, "Envelope"); !ok)
    return std::unexpected(ok.error());
  auto format = required_string(*value, "Format");
  if (!format)
    return std::unexpected(format.error());
  auto payload = required_string(*value, "Payload");
  if (!payload)
    return std::unexpected(payload.error());
  return Envelope{std::move(*format), std::move(*payload)};
}

// A reply without a command is a normal result, an empty optional. When there is one, its four
// texts are required and `Nonce` may be absent.
std::expected<std::optional<HostCommandInstance>, DecodeError> optional_host_command(
    const json& object) {
  const json* value = field(object, "HostCommand");
  if (value == nullptr)
    return std::nullopt;
  if (auto ok = expect_object(*value, "HostCommandInstance"); !ok) {
    return std::unexpected(ok.error());
  }
  HostCommandInstance command;
  // Pairs each key with the member it fills. The order of the pairs decides which field is named
  // when several are missing.
  for (auto [key, target] : {std::pair{"HostCommandIdentifier", &command.host_command_identifier},
                             std::pair{"HostIdentifier", &command.host_identifier},
                             std::pair{"DeploymentExecutionId", &command.deployment_execution_id},
                             std::pair{"CommandName", &command.command_name}}) {
    auto text = required_string(*value, key);
    if (!text)
      return std::unexpected(text.error());
    *target = std::move(*text);
  }
  if (const json* nonce = field(*value, "Nonce")) {
    // This test holds for signed and unsigned integers alike; `1.0` is a floating point value to
    // the parser and is refused.
    if (!nonce->is_number_integer())
      return std::unexpected(invalid_type(*nonce, "i64"));
    // The parser stores non-negative integers as unsigned 64-bit values, and reading a large one
    // as signed would turn it negative. So 9223372036854775807 passes and 9223372036854775808 is
    // refused.
    if (nonce->is_number_unsigned() &&
        nonce->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(
          DecodeError(fmt::format("invalid value: integer `{}`, expected i64", nonce->dump())));
    }
    command.nonce = nonce->get<std::int64_t>();
  }
  return command;
}

// All three parts are optional, so `{}` yields a specification with three empty members, which
// differs from the empty optional returned for an absent or null key.
std::expected<std::optional<DeploymentSpecification>, DecodeError> optional_specification(
    const json& object) {
  const json* value = field(object, "DeploymentSpecification");
  if (value == nullptr)
    return std::nullopt;
  if (auto ok = expect_object(*value, "DeploymentSpecification"); !ok) {
    return std::unexpected(ok.error());
  }
  DeploymentSpecification spec;
  auto generic = optional_envelope(*value, "GenericEnvelope");
  if (!generic)
    return std::unexpected(generic.error());
  auto variant_id = optional_string(*value, "VariantId");
  if (!variant_id)
    return std::unexpected(variant_id.error());
  auto variant = optional_envelope(*value, "VariantEnvelope");
  if (!variant)
    return std::unexpected(variant.error());
  return DeploymentSpecification{std::move(*generic), std::move(*variant_id), std::move(*variant)};
}

// Parses `body` as an object and hands it to `decode`; errors become the reader's text.
template <typename Output, typename Decode>
std::expected<Output, std::string> decode_object(std::string_view body, std::string_view record,
                                                 Decode decode) {
  // The parsed tree lives until this function returns, which the pointers handed out by `field`
  // rely on. The decoded records hold copies of the texts and do not refer to it.
  auto value = parse(body);
  if (!value)
    return std::unexpected(value.error().text());
  if (auto ok = expect_object(*value, record); !ok)
    return std::unexpected(ok.error().text());
  std::expected<Output, DecodeError> out = decode(*value);
  if (!out)
    return std::unexpected(out.error().text());
  return std::move(*out);
}

// An absent envelope leaves the key out instead of writing null. Each inner pair begins with a
// string, which makes the library build an object from the list and not an array.
void put_envelope(ordered_json& object, const char* key, const std::optional<Envelope>& envelope) {
  if (envelope)
    object[key] = ordered_json{{"Format", envelope->format}, {"Payload", envelope->payload}};
}

// Text that is not valid UTF-8 (script output can be anything) is written with the broken bytes
// replaced, so a report is never lost to one bad byte.
std::string compact(const ordered_json& object) {
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// These words are sent to the service in `PutHostCommandCompleteInput`, so a change here changes
// the request.
std::string_view to_string(CommandStatus status) {
  switch (status) {
    case CommandStatus::Pending:
      return "Pending";
    case CommandStatus::InProgress:
      return "InProgress";
    case CommandStatus::Succeeded:
      return "Succeeded";
    case CommandStatus::Failed:
      return "Failed";
  }
  // Reached only by a value outside the enumeration; the switch names each enumerator and has no
  // default.
  return "Failed";
}

std::string to_json(const PollHostCommandInput& input) {
  ordered_json object = ordered_json::object();
  object["HostIdentifier"] = input.host_identifier;
  return compact(object);
}

// Without diagnostics the text is just `{"HostCommandIdentifier":"c1"}` for the identifier `c1`.
std::string to_json(const PutHostCommandAcknowledgementInput& input) {
  ordered_json object = ordered_json::object();
  object["HostCommandIdentifier"] = input.host_command_identifier;
  put_envelope(object, "Diagnostics", input.diagnostics);
  return compact(object);
}

std::string to_json(const GetDeploymentSpecificationInput& input) {
  ordered_json object = ordered_json::object();
  object["DeploymentExecutionId"] = input.deployment_execution_id;
  object["HostIdentifier"] = input.host_identifier;
  return compact(object);
}

std::string to_json(const PutHostCommandCompleteInput& input) {
  ordered_json object = ordered_json::object();
  object["HostCommandIdentifier"] = input.host_command_identifier;
  object["CommandStatus"] = std::string(to_string(input.command_status));
  put_envelope(object, "Diagnostics", input.diagnostics);
  return compact(object);
}

std::string to_json(const PostHostCommandUpdateInput& input) {
  ordered_json object = ordered_json::object();
  object["HostCommandIdentifier"] = input.host_command_identifier;
  // The time is already text and is passed on as given, without being parsed.
  if (input.estimated_completion_time) {
    object["EstimatedCompletionTime"] = *input.estimated_completion_time;
  }
  put_envelope(object, "Diagnostics", input.diagnostics);
  return compact(object);
}

// The body `{}` decodes successfully, to an output without a command.
template <>
std::expected<PollHostCommandOutput, std::string> from_json(std::string_view body) {
  return decode_object<PollHostCommandOutput>(
      body, "PollHostCommandOutput",
      [](const json& object) -> std::expected<PollHostCommandOutput, DecodeError> {
        auto command = optional_host_command(object);
        if (!command)
          return std::unexpected(command.error());
        return PollHostCommandOutput{std::move(*command)};
      });
}

// The status stays free text and is not matched against `CommandStatus`, so a word the enumeration
// lacks does not fail the reply.
template <>
std::expected<PutHostCommandAcknowledgementOutput, std::string> from_json(std::string_view body) {
  return decode_object<PutHostCommandAcknowledgementOutput>(
      body, "PutHostCommandAcknowledgementOutput",
      [](const json& object) -> std::expected<PutHostCommandAcknowledgementOutput, DecodeError> {
        auto status = optional_string(object, "CommandStatus");
        if (!status)
          return std::unexpected(status.error());
        return PutHostCommandAcknowledgementOutput{std::move(*status)};
      });
}

template <>
std::expected<GetDeploymentSpecificationOutput, std::string> from_json(std::string_view body) {
  return decode_object<GetDeploymentSpecificationOutput>(
      body, "GetDeploymentSpecificationOutput",
      [](const json& object) -> std::expected<GetDeploymentSpecificationOutput, DecodeError> {
        // The system is decoded before the specification, so its error is the one reported when
        // both are malformed.
        auto system = optional_string(object, "DeploymentSystem");
        if (!system)
          return std::unexpected(system.error());
        auto spec = optional_specification(object);
        if (!spec)
          return std::unexpected(spec.error());
        return GetDeploymentSpecificationOutput{std::move(*system), std::move(*spec)};
      });
}

template <>
std::expected<PostHostCommandUpdateOutput, std::string> from_json(std::string_view body) {
  return decode_object<PostHostCommandUpdateOutput>(
      body, "PostHostCommandUpdateOutput",
      [](const json& object) -> std::expected<PostHostCommandUpdateOutput, DecodeError> {
        auto status = optional_string(object, "CommandStatus");
        if (!status)
          return std::unexpected(status.error());
        return PostHostCommandUpdateOutput{std::move(*status)};
      });
}

}  // namespace velmora::commands::types
