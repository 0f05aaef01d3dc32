// Where a revision named on the command line comes from: an object in the object store, a GitHub
// repository (its web address or a REST API archive address), or a path on this host.
//
// The kinds are told apart by prefix, in this order: "bluvo://", the GitHub REST API base followed
// by "/repos/", the GitHub web base followed by "/", and anything else is a local path. Parsing
// only reads the text; nothing on the host or the network is looked at.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::host_command {

struct BluvoLocation {
  std::string bucket;
  std::string key;
};

struct GitHubLocation {
  std::string account;
  std::string repository;  // every trailing ".git" removed
  std::string reference;   // "HEAD" for a repository address without "tree" or "commit"
};

struct LocalLocation {
  std::string path;
};

using BundleLocation = std::variant<BluvoLocation, GitHubLocation, LocalLocation>;

// The location, or the text of why it is malformed:
// "invalid Bluvo location '{}': expected bluvo://bucket/key" or
// "invalid GitHub location '{}': expected {the form of its kind}".
std::expected<BundleLocation, std::string> parse_bundle_location(std::string_view text);

// The GitHub web base: VELMORA_GITHUB_WEB_URL without trailing slashes, else the public one.
std::string github_web_base();

}  // namespace velmora::host_command
