/*
 * Checks the wire format without any network: request structs are turned into exact JSON text,
 * reply text is decoded into structs or an error string, and endpoint URLs are derived from region
 * and flags. Requests are compared as text because their field order is fixed. Decoding is lenient
 * about unknown keys but strict about missing, repeated or wrongly typed known ones.
 */
#include "velmora-commands/types.h"

#include <gtest/gtest.h>

#include "velmora-commands/endpoint.h"
#include "velmora-commands/error.h"

namespace velmora::commands {
namespace {

using namespace types;

TEST(RequestJson, CompactInListedOrderWithAbsentOptionalsLeftOut) {
  EXPECT_EQ(to_json(PollHostCommandInput{"h-1"}), R"({"HostIdentifier":"h-1"})");
  // An absent optional drops its key entirely; no null is written.
  EXPECT_EQ(to_json(PutHostCommandAcknowledgementInput{"hc", std::nullopt}),
            R"({"HostCommandIdentifier":"hc"})");
  EXPECT_EQ(to_json(PutHostCommandAcknowledgementInput{"hc", Envelope{"JSON", "{}"}}),
            R"({"HostCommandIdentifier":"hc","Diagnostics":{"Format":"JSON","Payload":"{}"}})");
  EXPECT_EQ(to_json(GetDeploymentSpecificationInput{"d-1", "h-1"}),
            R"({"DeploymentExecutionId":"d-1","HostIdentifier":"h-1"})");
  EXPECT_EQ(to_json(PutHostCommandCompleteInput{"hc", CommandStatus::Failed, std::nullopt}),
            R"({"HostCommandIdentifier":"hc","CommandStatus":"Failed"})");
  EXPECT_EQ(
      to_json(PostHostCommandUpdateInput{"hc", "2026-01-01", Envelope{"JSON", "x"}}),
      R"({"HostCommandIdentifier":"hc","EstimatedCompletionTime":"2026-01-01","Diagnostics":{"Format":"JSON","Payload":"x"}})");
  // Script output may hold any bytes; the report still goes out.
  EXPECT_EQ(to_json(PollHostCommandInput{"a\xff"}), "{\"HostIdentifier\":\"a\xEF\xBF\xBD\"}");
}

TEST(ReplyJson, DecodesPollReplies) {
  // An empty object is a successful poll with no command in it, not an error.
  EXPECT_EQ(from_json<PollHostCommandOutput>("{}"), PollHostCommandOutput{});
  // An explicit null reads the same as a missing key, and an unknown key is skipped whatever its
  // value.
  EXPECT_EQ(from_json<PollHostCommandOutput>(R"({"HostCommand":null,"Other":[1]})"),
            PollHostCommandOutput{});
  const auto full = from_json<PollHostCommandOutput>(
      R"({"HostCommand":{"HostCommandIdentifier":"hc","HostIdentifier":"h","DeploymentExecutionId":"d","CommandName":"Install","Nonce":-7,"Extra":1}})");
  ASSERT_TRUE(full) << full.error();
  // The nonce is signed, and an unknown key is ignored inside the nested object too.
  EXPECT_EQ(full->host_command, (HostCommandInstance{"hc", "h", "d", "Install", -7}));
}

TEST(ReplyJson, RejectsWithTheReadersText) {
  // The outer object plus 64 arrays makes 65 levels, one more than the limit.
  const std::string deep = R"({"HostCommand":)" + std::string(64, '[') + std::string(64, ']') + "}";
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // Each body breaks one rule, and the exact text is compared. Two nulls for the same key still
  // count as a duplicate, so the reader has to track that a key was seen, not whether it produced
  // a value.
  for (
      const Case& c : {
          Case{
              R"({"HostCommand":{"HostCommandIdentifier":"hc","HostIdentifier":"h","DeploymentExecutionId":"d"}})",
              "missing field `CommandName`"},
          Case{R"({"HostCommand":null,"HostCommand":null})", "duplicate field `HostCommand`"},
          Case{R"({"HostCommand":{"HostCommandIdentifier":"a","HostCommandIdentifier":"b"}})",
               "duplicate field `HostCommandIdentifier`"},
          Case{R"({"HostCommand":{"HostCommandIdentifier":1}})",
               "invalid type: integer `1`, expected a string"},
          Case{R"([])", "invalid type: sequence, expected struct PollHostCommandOutput"},
          Case{deep, "nesting deeper than 64 levels"},
      }) {
    auto out = from_json<PollHostCommandOutput>(c.body);
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error(), c.error) << c.body;
  }
  // For input that ends too early only the failure is pinned, not its wording.
  EXPECT_FALSE(from_json<PollHostCommandOutput>(R"({"HostCommand":)"));
  EXPECT_FALSE(from_json<PollHostCommandOutput>(""));
  // Unknown keys may repeat.
  EXPECT_TRUE(from_json<PollHostCommandOutput>(R"({"x":1,"x":2})"));
}

TEST(ReplyJson, DecodesSpecificationAndStatusReplies) {
  auto spec = from_json<GetDeploymentSpecificationOutput>(
      R"({"DeploymentSystem":"Velmora","DeploymentSpecification":{"GenericEnvelope":{"Format":"TEXT/JSON","Payload":"{}"},"VariantId":null}})");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->deployment_system, "Velmora");
  // The null VariantId decodes to an empty optional, just like the field that is not in the reply
  // at all.
  EXPECT_EQ(spec->deployment_specification,
            (DeploymentSpecification{Envelope{"TEXT/JSON", "{}"}, std::nullopt, std::nullopt}));
  // The error gives the bare name of the nested field, without the path leading to it.
  EXPECT_EQ(from_json<GetDeploymentSpecificationOutput>(
                R"({"DeploymentSpecification":{"GenericEnvelope":{"Format":"x"}}})")
                .error(),
            "missing field `Payload`");
  // The reply's status is kept as free text, so a value outside the CommandStatus enum does not
  // fail decoding.
  EXPECT_EQ(from_json<PutHostCommandAcknowledgementOutput>(R"({"CommandStatus":"Whatever"})")
                ->command_status,
            "Whatever");
  EXPECT_EQ(from_json<PostHostCommandUpdateOutput>("{}")->command_status, std::nullopt);
}

TEST(EndpointResolve, FollowsTheLabelAndDomainRules) {
  struct Case {
    std::string_view region;
    bool fips;
    bool auth;
    std::string_view url;
  };
  // "-secure" comes before "-fips" when both flags are set. The ".com.cn" domain goes to
  // "cn-north-1" but not to a bare "cn", so the prefix that counts includes the hyphen.
  for (const Case& c : {
           Case{"us-east-1", false, false, "https://velmora-commands.us-east-1.ulvaxapis.com"},
           Case{"us-east-1", true, false, "https://velmora-commands-fips.us-east-1.ulvaxapis.com"},
           Case{"us-east-1", false, true,
                "https://velmora-commands-secure.us-east-1.ulvaxapis.com"},
           Case{"cn-north-1", true, true,
                "https://velmora-commands-secure-fips.cn-north-1.ulvaxapis.com.cn"},
           Case{"cn", false, false, "https://velmora-commands.cn.ulvaxapis.com"},
       }) {
    EXPECT_EQ(endpoint::resolve(c.region, std::nullopt, c.fips, c.auth), c.url) << c.region;
  }
  // An explicit endpoint is returned unchanged: both flags are ignored and the text is not
  // validated, so a bad one shows up only when a call is made.
  EXPECT_EQ(endpoint::resolve("us-east-1", "not checked", true, true), "not checked");
}

}  // namespace
}  // namespace velmora::commands
