// The request and reply records of the commands service, and their JSON forms.
//
// Requests are written as compact JSON with keys in the order the service documents and absent
// optional fields left out. Replies ignore unknown keys, treat null like an absent optional
// field, and fail with "missing field `X`" or "duplicate field `X`".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::commands::types {

enum class CommandStatus { Pending, InProgress, Succeeded, Failed };
std::string_view to_string(CommandStatus status);  // "Pending", "InProgress", ...

struct Envelope {
  std::string format;
  std::string payload;
  bool operator==(const Envelope&) const = default;
};

struct HostCommandInstance {
  std::string host_command_identifier;
  std::string host_identifier;
  std::string deployment_execution_id;
  std::string command_name;
  std::optional<std::int64_t> nonce;
  bool operator==(const HostCommandInstance&) const = default;
};

struct DeploymentSpecification {
  std::optional<Envelope> generic_envelope;
  std::optional<std::string> variant_id;
  std::optional<Envelope> variant_envelope;
  bool operator==(const DeploymentSpecification&) const = default;
};

struct PollHostCommandInput {
  std::string host_identifier;
};
struct PollHostCommandOutput {
  std::optional<HostCommandInstance> host_command;
  bool operator==(const PollHostCommandOutput&) const = default;
};

struct PutHostCommandAcknowledgementInput {
  std::string host_command_identifier;
  std::optional<Envelope> diagnostics;
};
struct PutHostCommandAcknowledgementOutput {
  std::optional<std::string> command_status;
  bool operator==(const PutHostCommandAcknowledgementOutput&) const = default;
};

struct GetDeploymentSpecificationInput {
  std::string deployment_execution_id;
  std::string host_identifier;
};
struct GetDeploymentSpecificationOutput {
  std::optional<std::string> deployment_system;
  std::optional<DeploymentSpecification> deployment_specification;
  bool operator==(const GetDeploymentSpecificationOutput&) const = default;
};

struct PutHostCommandCompleteInput {
  std::string host_command_identifier;
  CommandStatus command_status;
  std::optional<Envelope> diagnostics;
};

struct PostHostCommandUpdateInput {
  std::string host_command_identifier;
  std::optional<std::string> estimated_completion_time;
  std::optional<Envelope> diagnostics;
};
struct PostHostCommandUpdateOutput {
  std::optional<std::string> command_status;
  bool operator==(const PostHostCommandUpdateOutput&) const = default;
};

// Compact JSON of a request record. Bytes that are not valid UTF-8 are written as U+FFFD.
std::string to_json(const PollHostCommandInput& input);
std::string to_json(const PutHostCommandAcknowledgementInput& input);
std::string to_json(const GetDeploymentSpecificationInput& input);
std::string to_json(const PutHostCommandCompleteInput& input);
std::string to_json(const PostHostCommandUpdateInput& input);

// Decodes a reply body; the error is the reader's text ("missing field `CommandName`", ...).
template <typename Output>
std::expected<Output, std::string> from_json(std::string_view body);

template <>
std::expected<PollHostCommandOutput, std::string> from_json(std::string_view body);
template <>
std::expected<PutHostCommandAcknowledgementOutput, std::string> from_json(std::string_view body);
template <>
std::expected<GetDeploymentSpecificationOutput, std::string> from_json(std::string_view body);
template <>
std::expected<PostHostCommandUpdateOutput, std::string> from_json(std::string_view body);

}  // namespace velmora::commands::types
