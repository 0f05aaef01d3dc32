// Fuzz target: the JSON document of a deployment specification, through the plain envelope a
// developer-mode agent accepts, the way the command processor hands it on.
#include <map>
#include <string>

#include "deployment_specification/deployment_spec.h"
#include "fuzz_target.h"
#include "system/env_ops.h"

namespace ds = velmora::deployment_specification;
using velmora::fuzz::require;

namespace {

// Refuses both kinds of slash whatever the platform, so "a\b" fails just as "a/b" does. Only the
// exact names "." and ".." are refused, and "..a" passes.
bool is_path_component(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::log_everything();
  // Static, so the map is built once and serves every later input of the process.
  static const velmora::system::MapEnvOps env(
      std::map<std::string, std::string, std::less<>>{{"VELMORA_DEVELOPER_MODE", "true"}});
  const auto spec =
      ds::DeploymentSpec::parse_with_env("TEXT/JSON", velmora::fuzz::as_text(data, size), env);
  // A refused document is a normal outcome. Its error text is still rendered, so that formatting
  // runs on arbitrary input too.
  if (!spec) {
    static_cast<void>(spec.error().text());
    return 0;
  }
  require(is_path_component(spec->deployment_id), "the deployment id is a path component");
  require(is_path_component(spec->deployment_group_id), "the group id is a path component");
  require(!spec->appspec_filename.empty(), "an AppSpec name is never empty");
  // The equality fails in both directions: anonymous with a token, and not anonymous without one.
  // Other kinds of revision skip it.
  if (const auto* github = std::get_if<ds::GitHubRevision>(&spec->revision)) {
    require(github->anonymous == !github->access_token.has_value(),
            "a GitHub revision is anonymous exactly without a token");
  }
  return 0;
}
