#include "main/deploy_local.h"

#include <algorithm>
#include <array>
#include <ostream>

#include <fmt/format.h>

namespace velmora::main {
namespace {

constexpr std::array<std::string_view, 11> kDefaultEvents = {
    "BeforeBlockTraffic", "AfterBlockTraffic", "ApplicationStop",
    "DownloadBundle",     "BeforeInstall",     "Install",
    "AfterInstall",       "ApplicationStart",  "ValidateService",
    "BeforeAllowTraffic", "AfterAllowTraffic"};

bool contains(const std::vector<std::string>& events, std::string_view name) {
  return std::ranges::find(events, name) != events.end();
}

// Whether any event before the first `anchor` is one of `late`.
bool late_event_before(const std::vector<std::string>& events, std::string_view anchor,
                       std::initializer_list<std::string_view> late) {
  const auto first = std::ranges::find(events, anchor);
  return std::any_of(events.begin(), first, [&](const std::string& e) {
    return std::ranges::find(late, e) != late.end();
  });
}

}  // namespace

std::optional<std::string> validate_event_ordering(const std::vector<std::string>& events) {
  constexpr std::string_view kEarly = "BeforeBlockTraffic,AfterBlockTraffic,ApplicationStop";
  if (contains(events, "DownloadBundle")) {
    if (late_event_before(events, "DownloadBundle",
                          {"Install", "AfterInstall", "ApplicationStart", "ValidateService",
                           "BeforeAllowTraffic", "AfterAllowTraffic"})) {
      return fmt::format(
          "The only events that can be specified before DownloadBundle are {}. Please fix the "
          "order of your specified events",
          kEarly);
    }
  } else if (contains(events, "Install")) {
    if (late_event_before(events, "Install",
                          {"AfterInstall", "ApplicationStart", "ValidateService",
                           "BeforeAllowTraffic", "AfterAllowTraffic"})) {
      return fmt::format(
          "The only events that can be specified before Install are {},DownloadBundle,"
          "BeforeInstall. Please fix the order of your specified events",
          kEarly);
    }
  }
  return std::nullopt;
}

std::vector<std::string> ordered_lifecycle_events(
    const std::optional<std::vector<std::string>>& events) {
  if (events && !events->empty())
    return *events;
  return {kDefaultEvents.begin(), kDefaultEvents.end()};
}

std::vector<std::string> run_list(const std::optional<std::vector<std::string>>& events) {
  const std::vector<std::string> ordered = ordered_lifecycle_events(events);
  std::vector<std::string> list;
  if (!contains(ordered, "DownloadBundle"))
    list.emplace_back("DownloadBundle");
  if (!contains(ordered, "Install"))
    list.emplace_back("Install");
  list.insert(list.end(), ordered.begin(), ordered.end());
  const auto download = std::ranges::find(list, "DownloadBundle");
  const auto install = std::ranges::find(list, "Install");
  if (install < download)
    std::iter_swap(install, download);
  return list;
}

int run_deploy_local(const config::AgentConfig& /*config*/, const DeployLocal& /*options*/,
                     const std::optional<std::string>& /*github_token*/, std::ostream& /*out*/,
                     std::ostream& err) {
  err << "deploy-local is not available in this build\n";
  return 1;
}

}  // namespace velmora::main
