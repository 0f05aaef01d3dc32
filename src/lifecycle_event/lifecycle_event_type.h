// The lifecycle events a deployment runs hooks for, and the two kinds of deployment.
//
// The text forms are the names the service uses in host commands and the AppSpec uses for its
// hooks; they also fill the scripts' "LIFECYCLE_EVENT" variable.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora::lifecycle_event {

class LifecycleEventType {
 public:
  // In lifecycle order; `Custom` is any other name, kept as given.
  enum class Kind {
    BeforeBlockTraffic,
    AfterBlockTraffic,
    ApplicationStop,
    BeforeInstall,
    AfterInstall,
    ApplicationStart,
    BeforeAllowTraffic,
    AfterAllowTraffic,
    ValidateService,
    Custom,
  };

  // REQUIRES: `kind` is not Custom.
  explicit LifecycleEventType(Kind kind);
  static LifecycleEventType custom(std::string name);

  // Exact, case-sensitive; fails with "Unknown lifecycle event: {name}".
  static std::expected<LifecycleEventType, std::string> parse(std::string_view name);
  // As `parse`, but a name that is none of the nine known events becomes a custom event.
  static LifecycleEventType parse_or_custom(std::string_view name);

  Kind kind() const { return kind_; }
  // The known event's name, or the custom event's own name.
  const std::string& text() const { return name_; }

  bool operator==(const LifecycleEventType&) const = default;

 private:
  LifecycleEventType(Kind kind, std::string name);

  Kind kind_;
  std::string name_;
};

enum class DeploymentType { InPlace, BlueGreen };

// "IN_PLACE" or "BLUE_GREEN", exact; fails with "Unknown deployment type: {text}".
std::expected<DeploymentType, std::string> parse_deployment_type(std::string_view text);
std::string_view to_string(DeploymentType type);

}  // namespace velmora::lifecycle_event
