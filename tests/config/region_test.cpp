/*
 * Checks how the region and the host identifier are resolved, first from environment variables and
 * then from the instance metadata service. A fake local server plays that service and records what
 * it receives, so the tests can check the sequence of requests as well as the results. Environment
 * variables are shared by the whole process, so each test changes them through scopes that restore
 * them. A scope that sets a region or host variable must come after the Imds object, which clears
 * both.
 */
#include "config/region.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "support/fake_server.h"

namespace velmora::config {
namespace {

using velmora::testing::FakeServer;

// Sets (or, with nullptr, unsets) environment variables for one test.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // Copied before the variable changes; an empty optional records that it was not set. Nested
      // scopes unwind in reverse order, so each puts back what the enclosing one had set.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A metadata stand-in with the endpoint variable pointing at it and no region or host variables.
struct Imds {
  explicit Imds(const std::vector<std::string>& args)
      : server("imds.py", args),
        env({{"ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT", server.url().c_str()},
             {"ULVAX_REGION", nullptr},
             {"ULVAX_HOST_IDENTIFIER", nullptr}}) {}

  // (method, path, came with a valid token) of each request received.
  std::vector<std::tuple<std::string, std::string, bool>> requests() const {
    // Asks the server for its own record. This query does not show up in the list, which is why
    // tests can expect it to be empty.
    ulvax::HttpRequest request;
    request.url = server.url() + "/_control/requests";
    const auto reply = ulvax::HttpClient().send(request);
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const auto& r : nlohmann::json::parse(reply->body)) {
      out.emplace_back(r["method"], r["path"], r["token"]);
    }
    return out;
  }

  // Serves `document` from now on. Through the control endpoint rather than the command line,
  // which Windows caps at 32 KiB.
  void serve_document(const std::string& document) const {
    ulvax::HttpRequest request;
    request.method = "POST";
    request.url = server.url() + "/_control/config";
    request.body = nlohmann::json{{"document", document}}.dump();
    const auto reply = ulvax::HttpClient().send(request);
    // A failed ASSERT leaves only this function; the calling test continues.
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200);
  }

  // The order of these two members matters: env is initialised with the server's address, and it
  // is restored before the server is destroyed.
  FakeServer server;
  EnvScope env;
};

constexpr const char* kDocPath = "/latest/dynamic/instance-identity/document";
constexpr const char* kPartitionPath = "/latest/meta-data/services/partition";

TEST(ResolveRegion, TheVariableWinsWithoutAnyRequest) {
  Imds imds({});
  EnvScope env({{"ULVAX_REGION", " eu-central-1"}});
  // The variable's value is returned as it stands, with its leading blank.
  EXPECT_EQ(resolve_region(false), " eu-central-1");
  EXPECT_TRUE(imds.requests().empty());
}

TEST(ResolveRegion, ReadsTheIdentityDocumentWithAToken) {
  Imds imds({"--region", "ap-south-2", "--require-token"});
  EXPECT_EQ(resolve_region(true), "ap-south-2");
  using R = std::tuple<std::string, std::string, bool>;
  // The PUT that fetches the token naturally carries none itself; the document request after it
  // must.
  EXPECT_EQ(imds.requests(),
            (std::vector<R>{{"PUT", "/latest/api/token", false}, {"GET", kDocPath, true}}));
}

// The argument of resolve_region tells whether a token is mandatory. With false, a refused token
// request is followed by a plain one; with true, the lookup ends in an error.
TEST(ResolveRegion, FallsBackToTheTokenlessRequestUnlessForbidden) {
  for (const char* status : {"403", "404"}) {
    Imds imds({"--region", "us-west-1", "--token-status", status});
    EXPECT_EQ(resolve_region(false), "us-west-1") << status;
    using R = std::tuple<std::string, std::string, bool>;
    EXPECT_EQ(imds.requests(),
              (std::vector<R>{{"PUT", "/latest/api/token", false}, {"GET", kDocPath, false}}));

    const auto forbidden = resolve_region(true);
    ASSERT_FALSE(forbidden.has_value());
    EXPECT_EQ(forbidden.error().text(),
              "could not determine Ulvax region from environment or IMDS");
  }
}

TEST(ResolveRegion, FailsOnUnusableDocumentsAndUnreachableEndpoints) {
  // A region that is not a string, text that is not JSON, an array instead of an object, and an
  // object without a region.
  for (const char* doc : {R"({"region": 5})", "not json", R"(["us-east-1"])", R"({})"}) {
    Imds imds({"--document", doc});
    const auto region = resolve_region(false);
    ASSERT_FALSE(region.has_value()) << doc;
    EXPECT_EQ(region.error().kind(), ConfigError::Kind::RegionUnavailable);
  }
  Imds imds({"--data-status", "404"});
  EXPECT_FALSE(resolve_region(false).has_value());
  // Overrides the address that Imds set, so this call does not reach the fake server.
  EnvScope refusing({{"ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9"}});
  EXPECT_EQ(resolve_region(false).error().kind(), ConfigError::Kind::RegionUnavailable);
}

TEST(ResolveRegion, ReadsAtMost64KiBOfDocument) {
  const std::string head = R"({"region": "eu-north-1", "pad": ")";
  const auto document = [&head](std::size_t size) {
    // The 2 stands for the closing quote and brace, which makes the document exactly size bytes
    // long.
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  Imds imds({});
  imds.serve_document(document(64 * 1024));
  EXPECT_EQ(resolve_region(false), "eu-north-1");

  // One byte over the limit is refused outright, although the region stands within the first few
  // bytes.
  imds.serve_document(document(64 * 1024 + 1));
  const auto region = resolve_region(false);
  ASSERT_FALSE(region.has_value());
  EXPECT_EQ(region.error().kind(), ConfigError::Kind::RegionUnavailable);
  // Nested too deeply to walk: refused, not a crash.
  imds.serve_document(std::string(30'000, '[') + std::string(30'000, ']'));
  // These 60000 bytes are below the limit of 65536, so it is not the size that gets the document
  // refused.
  EXPECT_EQ(resolve_region(false).error().kind(), ConfigError::Kind::RegionUnavailable);
}

TEST(ResolveHostIdentifier, BuildsItFromTrimmedMembersAndThePartition) {
  Imds imds({"--document",
             R"({"region": " us-east-2 ", "accountId": "\t111122223333", "instanceId": "i-9 "})",
             "--partition", "  ulvax-gov \n"});
  // Blanks, tabs and line ends around the members and the partition must not end up in the
  // identifier.
  EXPECT_EQ(resolve_host_identifier(false),
            "qrn:ulvax-gov:nimbrel:us-east-2:111122223333:instance/i-9");
}

TEST(ResolveHostIdentifier, ABlankOrMissingPartitionMeansUlvax) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--partition", " \n "}, std::vector<std::string>{}}) {
    Imds imds(args);
    EXPECT_EQ(resolve_host_identifier(false),
              "qrn:ulvax:nimbrel:us-east-1:123456789012:instance/i-0123456789abcdef0");
  }
}

TEST(ResolveHostIdentifier, FailsWhenAMemberIsNotAString) {
  // The account number is a JSON number here and is not converted to text; the whole identifier
  // fails instead.
  Imds imds({"--document", R"({"region": "us-east-1", "accountId": 1234, "instanceId": "i-1"})"});
  const auto host = resolve_host_identifier(false);
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().text(), "could not determine host identifier from environment or IMDS");
}

TEST(ResolveRegionAndHostIdentifier, BothVariablesMeanNoRequest) {
  Imds imds({});
  EnvScope env({{"ULVAX_REGION", "r-1"}, {"ULVAX_HOST_IDENTIFIER", "h-1"}});
  EXPECT_EQ(resolve_region_and_host_identifier(false),
            (std::pair<std::string, std::string>{"r-1", "h-1"}));
  EXPECT_TRUE(imds.requests().empty());
}

TEST(ResolveRegionAndHostIdentifier, TheHostIdentifierCarriesTheDocumentsRegion) {
  Imds imds({"--region", "us-west-2", "--partition", "ulvax"});
  EnvScope env({{"ULVAX_REGION", "eu-west-1"}});
  const auto both = resolve_region_and_host_identifier(false);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->first, "eu-west-1");
  // The variable decides only the returned region. The identifier keeps us-west-2 from the
  // document, so the two may differ.
  EXPECT_EQ(both->second, "qrn:ulvax:nimbrel:us-west-2:123456789012:instance/i-0123456789abcdef0");
  int document_reads = 0;
  for (const auto& [method, path, token] : imds.requests())
    document_reads += path == kDocPath;
  // Both values have to come from a single read of the document.
  EXPECT_EQ(document_reads, 1);
}

TEST(ResolveRegionAndHostIdentifier, NamesTheMissingValueWhenTheDocumentIsUnavailable) {
  Imds imds({"--data-status", "500"});
  // With neither value available, the region is reported first. Once the variable supplies it, the
  // error names the host identifier.
  EXPECT_EQ(resolve_region_and_host_identifier(false).error().kind(),
            ConfigError::Kind::RegionUnavailable);
  EnvScope env({{"ULVAX_REGION", "eu-west-1"}});
  EXPECT_EQ(resolve_region_and_host_identifier(false).error().kind(),
            ConfigError::Kind::HostIdentifierUnavailable);
}

TEST(ImdsPartition, FallsBackToTokenlessThenToTheDefault) {
  Imds imds({"--partition", "ulvax-cn", "--token-status", "403"});
  const ulvax::HttpClient client;
  EXPECT_EQ(imds_partition(client, false), "ulvax-cn");
  // When a token is mandatory but refused, the result is the default partition rather than an
  // error. The last recorded request is the PUT, so no plain request followed it.
  EXPECT_EQ(imds_partition(client, true), "ulvax");
  using R = std::tuple<std::string, std::string, bool>;
  EXPECT_EQ(imds.requests().back(), (R{"PUT", "/latest/api/token", false}));
}

TEST(ImdsBaseUrl, UsesTheOverrideWithoutTrailingSlash) {
  EnvScope env({{"ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1234/"}});
  // Request paths begin with a slash, so one left here would be doubled.
  EXPECT_EQ(imds_base_url(), "http://127.0.0.1:1234");
}

}  // namespace
}  // namespace velmora::config
