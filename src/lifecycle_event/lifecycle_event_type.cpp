/*
 * Converts events and deployment types to and from text; one table of event names, indexed by
 * kind, serves both directions.
 */
#include "lifecycle_event/lifecycle_event_type.h"

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

namespace velmora::lifecycle_event {
namespace {

// The order must match Kind, since positions are cast to enumerators and back: index 2 is
// ApplicationStop in both. A new known event needs the same position in each, ahead of Custom.
constexpr std::array<std::string_view, 9> kKnownNames = {
    "BeforeBlockTraffic", "AfterBlockTraffic", "ApplicationStop",
    "BeforeInstall",      "AfterInstall",      "ApplicationStart",
    "BeforeAllowTraffic", "AfterAllowTraffic", "ValidateService",
};

}  // namespace

// Custom has the value 9, one past the last name, so passing it makes at() throw
// std::out_of_range.
LifecycleEventType::LifecycleEventType(Kind kind)
    : kind_(kind), name_(kKnownNames.at(static_cast<std::size_t>(kind))) {}

LifecycleEventType::LifecycleEventType(Kind kind, std::string name)
    : kind_(kind), name_(std::move(name)) {}

// The name is not checked against the table: custom("ApplicationStop") keeps kind Custom and
// compares unequal to the parsed event.
LifecycleEventType LifecycleEventType::custom(std::string name) {
  return LifecycleEventType(Kind::Custom, std::move(name));
}

std::expected<LifecycleEventType, std::string> LifecycleEventType::parse(std::string_view name) {
  for (std::size_t i = 0; i < kKnownNames.size(); ++i) {
    if (kKnownNames[i] == name) {
      return LifecycleEventType(static_cast<Kind>(i));
    }
  }
  return std::unexpected(fmt::format("Unknown lifecycle event: {}", name));
}

LifecycleEventType LifecycleEventType::parse_or_custom(std::string_view name) {
  auto parsed = parse(name);
  if (parsed) {
    return *std::move(parsed);
  }
  return custom(std::string(name));
}

std::expected<DeploymentType, std::string> parse_deployment_type(std::string_view text) {
  if (text == "IN_PLACE") {
    return DeploymentType::InPlace;
  }
  if (text == "BLUE_GREEN") {
    return DeploymentType::BlueGreen;
  }
  return std::unexpected(fmt::format("Unknown deployment type: {}", text));
}

std::string_view to_string(DeploymentType type) {
  return type == DeploymentType::BlueGreen ? "BLUE_GREEN" : "IN_PLACE";
}

}  // namespace velmora::lifecycle_event
