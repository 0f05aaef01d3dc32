/*
 * Checks the two steps that turn a deployment envelope into a record: verify_and_extract() decides
 * from the format and the environment whether the payload may be used, and
 * parse_deployment_spec_data() validates the JSON text and fills in defaults.
 * DeploymentSpec::parse_with_env() is run once over both steps. Most parser tests start from one
 * valid document and change a few keys, so an error or a changed field can be traced to that edit.
 * Captured logs show that the debug line is bounded and hides tokens.
 */
#include "deployment_specification/deployment_spec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "system/env_ops.h"

namespace velmora::deployment_specification {
namespace {

using nlohmann::json;

// Holds the required keys and none of the optional ones, which is what lets the defaults test use
// it unchanged. Adding an optional key here would weaken that test.
json valid_document() {
  return json{
      {"DeploymentId", "d-EXAMPLE"},
      {"DeploymentGroupId", "g-1"},
      {"DeploymentGroupName", "group"},
      {"ApplicationName", "app"},
      {"Revision",
       {{"RevisionType", "Bluvo"},
        {"BluvoRevision", {{"Bucket", "b"}, {"Key", "k.tgz"}, {"BundleType", "tgz"}}}}},
  };
}

system::MapEnvOps developer_mode(std::string value) {
  system::MapEnvOps env;
  env.set("VELMORA_DEVELOPER_MODE", std::move(value));
  return env;
}

// An accepted document yields a plain word, so a case that should have been refused fails as a
// text mismatch instead of reading an error that does not exist.
std::string error_text(const json& document) {
  auto spec = parse_deployment_spec_data(document.dump());
  return spec ? "accepted" : spec.error().text();
}

TEST(VerifyAndExtract, PlainFormatsNeedExactDeveloperMode) {
  std::string payload = valid_document().dump();
  struct Case {
    std::string format;
    std::optional<std::string> mode;
    bool accepted;
  };
  // Both the format and the mode are compared exactly: "TRUE", "1" and "true " with a trailing
  // space do not enable plain formats, and lower-case "json" is refused even when the mode is
  // right.
  for (const Case& c : {Case{"JSON", "true", true}, Case{"TEXT/JSON", "true", true},
                        Case{"TEXT/JSON", std::nullopt, false}, Case{"TEXT/JSON", "TRUE", false},
                        Case{"JSON", "1", false}, Case{"JSON", "true ", false},
                        Case{"json", "true", false}, Case{"YAML", "true", false}}) {
    // No mode means the variable is left unset, which is a different case from setting it to some
    // other value.
    system::MapEnvOps env = c.mode ? developer_mode(*c.mode) : system::MapEnvOps();
    auto text = verify_and_extract(c.format, payload, env);
    if (c.accepted) {
      // The payload has to come back unchanged, not parsed and written out again.
      EXPECT_EQ(text, payload) << c.format;
    } else {
      ASSERT_FALSE(text) << c.format;
      EXPECT_EQ(text.error().text(), "Unsupported DeploymentSpecification format: " + c.format);
    }
  }
}

// The format is invalid too, so the error text shows which check comes first. Swapping the two
// checks would report an unsupported format here.
TEST(VerifyAndExtract, EmptyPayloadFailsBeforeTheFormatIsLookedAt) {
  auto text = verify_and_extract("NOPE", "", developer_mode("true"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), DeploymentSpecError::Kind::Malformed);
  EXPECT_EQ(text.error().text(), "Parse error: Provided deployment spec was nil");
}

TEST(VerifyAndExtract, UnreadablePkcs7IsASignatureFailure) {
  auto text = verify_and_extract("PKCS7/JSON", "not pem", system::MapEnvOps());
  ASSERT_FALSE(text);
  EXPECT_TRUE(
      text.error().text().starts_with("Signature verification failed: Failed to parse PKCS7: "))
      << text.error().text();
}

TEST(ParseDeploymentSpecData, RejectsMalformedDocumentsWithTheExactTexts) {
  struct Case {
    std::string name;
    json document;
    std::string text;
  };
  // Every call edits a fresh valid document, so no change leaks from one case into the next.
  auto with = [](std::function<void(json&)> change) {
    json d = valid_document();
    change(d);
    return d;
  };
  // The first case also lacks DeploymentId, yet the revision text is expected, so the revision is
  // checked before the id. For required keys, a missing key, null and an empty string all count as
  // absent, while a number gets the "must be a string" text. Rejected values are quoted with
  // escapes: the four characters a, backslash, quote, b appear in the message with a backslash
  // added before both the backslash and the quote.
  const std::vector<Case> cases = {
      {"no revision and no id", json{{"DeploymentGroupId", "g"}},
       "Deployment Spec has no Must specify a revison"},
      {"revision empty string", with([](json& d) { d["Revision"] = ""; }),
       "Deployment Spec has no Must specify a revison"},
      {"revision empty object", with([](json& d) { d["Revision"] = json::object(); }),
       "Deployment Spec has no Must specify a revision source"},
      {"unknown revision type", with([](json& d) { d["Revision"]["RevisionType"] = "Ftp"; }),
       "Exactly one of BluvoRevision, GitHubRevision, or LocalRevision must be specified"},
      {"bluvo without key", with([](json& d) { d["Revision"]["BluvoRevision"].erase("Key"); }),
       "BluvoRevision in Deployment Spec must specify Bucket, Key and BundleType"},
      {"bluvo object missing", with([](json& d) { d["Revision"].erase("BluvoRevision"); }),
       "BluvoRevision in Deployment Spec must specify Bucket, Key and BundleType"},
      {"bluvo upper-case bundle type",
       with([](json& d) { d["Revision"]["BluvoRevision"]["BundleType"] = "TGZ"; }),
       "BundleType in BluvoRevision must be tar, tgz or zip"},
      {"bluvo directory bundle",
       with([](json& d) { d["Revision"]["BluvoRevision"]["BundleType"] = "directory"; }),
       "BundleType in BluvoRevision must be tar, tgz or zip"},
      {"github without commit", with([](json& d) {
         d["Revision"] = {{"RevisionType", "GitHub"},
                          {"GitHubRevision", {{"Account", "a"}, {"Repository", "r"}}}};
       }),
       "GitHubRevision in Deployment Spec must specify Account, Repository and CommitId"},
      {"github not anonymous, empty token", with([](json& d) {
         // An empty token counts as no token, so a revision marked as not anonymous is refused
         // just as if the key were missing.
         d["Revision"] = {{"RevisionType", "GitHub"},
                          {"GitHubRevision",
                           {{"Account", "a"},
                            {"Repository", "r"},
                            {"CommitId", "c"},
                            {"Anonymous", false},
                            {"OAuthToken", ""}}}};
       }),
       "GitHubRevision with Anonymous=false must specify OAuthToken"},
      {"local without location", with([](json& d) {
         d["Revision"] = {{"RevisionType", "Local File"},
                          {"LocalRevision", {{"BundleType", "tar"}}}};
       }),
       "LocalRevision in Deployment Spec must specify Location and BundleType"},
      {"local bad bundle type", with([](json& d) {
         // The local list of bundle types is wider than the Bluvo one: "directory" is allowed here
         // but refused for a BluvoRevision, and "rar" is in neither.
         d["Revision"] = {{"RevisionType", "Local File"},
                          {"LocalRevision", {{"Location", "/x"}, {"BundleType", "rar"}}}};
       }),
       "BundleType in LocalRevision must be tar, tgz, zip, or directory"},
      {"no deployment id", with([](json& d) { d.erase("DeploymentId"); }),
       "Deployment Spec has no DeploymentId"},
      {"null group id", with([](json& d) { d["DeploymentGroupId"] = nullptr; }),
       "Deployment Spec has no DeploymentGroupId"},
      {"empty group name", with([](json& d) { d["DeploymentGroupName"] = ""; }),
       "Deployment Spec has no DeploymentGroupName"},
      {"no application", with([](json& d) { d.erase("ApplicationName"); }),
       "Deployment Spec has no ApplicationName"},
      {"group id of two dots", with([](json& d) { d["DeploymentGroupId"] = ".."; }),
       "Parse error: DeploymentGroupId is not a valid path component: \"..\""},
      {"upper-case qrn prefix",
       with([](json& d) { d["DeploymentId"] = "QRN:p:velmora:r:1:deployment/d-1"; }),
       "Parse error: DeploymentId is not a valid path component: "
       "\"QRN:p:velmora:r:1:deployment/d-1\""},
      {"id with backslash and quote", with([](json& d) { d["DeploymentId"] = "a\\\"b"; }),
       "Parse error: DeploymentId is not a valid path component: \"a\\\\\\\"b\""},
      {"appspec climbing out", with([](json& d) { d["AppSpecFilename"] = "x/../../appspec.yml"; }),
       "Parse error: AppSpecFilename is not a safe revision-relative path: "
       "\"x/../../appspec.yml\""},
      {"appspec absolute windows path",
       with([](json& d) { d["AppSpecFilename"] = "C:\\appspec.yml"; }),
       "Parse error: AppSpecFilename is not a safe revision-relative path: "
       "\"C:\\\\appspec.yml\""},
      {"numeric required key", with([](json& d) { d["ApplicationName"] = 7; }),
       "Parse error: ApplicationName must be a string"},
      {"numeric bucket", with([](json& d) { d["Revision"]["BluvoRevision"]["Bucket"] = 7; }),
       "Parse error: Bucket in BluvoRevision must be a string"},
  };
  // The whole text is compared, so rewording a parser message means changing this table as well.
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.document), c.text) << c.name;
  }
}

TEST(ParseDeploymentSpecData, RejectsTextThatIsNotJson) {
  auto spec = parse_deployment_spec_data("{nope");
  ASSERT_FALSE(spec);
  EXPECT_TRUE(spec.error().text().starts_with("Parse error: JSON parse error: "));
  // Deep nesting is refused before anything walks it.
  logging::CaptureLogs logs;
  // The brackets balance, so depth is the only fault in this text. With 50,000 levels against a
  // limit of 64, a recursive walk over the parsed value could exhaust the stack.
  auto deep = parse_deployment_spec_data(std::string(50000, '[') + std::string(50000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "Parse error: JSON parse error: nesting deeper than 64 levels");
}

TEST(ParseDeploymentSpecData, TheDebugLineIsBounded) {
  json d = valid_document();
  // The extra key is unknown to the parser and must not cause a refusal. It makes the document
  // larger than 1 MiB, while a log line may hold at most 70 * 1024 = 71,680 bytes.
  d["Padding"] = std::string(1 << 20, 'p');
  logging::CaptureLogs logs;
  ASSERT_TRUE(parse_deployment_spec_data(d.dump()));
  for (const std::string& line : logs.lines()) {
    EXPECT_LE(line.size(), 70u * 1024);
  }
  // The JSON library keeps object keys sorted, so ApplicationName comes first. Finding it shows
  // that the shortened line keeps the start of the document.
  EXPECT_TRUE(logs.contains("Parse: {\"ApplicationName\""));
}

TEST(ParseDeploymentSpecData, BuildsTheRecordWithDefaults) {
  auto spec = parse_deployment_spec_data(valid_document().dump());
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->deployment_id, "d-EXAMPLE");
  EXPECT_EQ(spec->deployment_group_id, "g-1");
  EXPECT_EQ(spec->deployment_group_name, "group");
  EXPECT_EQ(spec->application_name, "app");
  EXPECT_EQ(spec->deployment_creator, "user");
  EXPECT_EQ(spec->deployment_type, "IN_PLACE");
  EXPECT_EQ(spec->appspec_filename, "appspec.yml");
  EXPECT_EQ(spec->file_exists_behavior, "DISALLOW");
  // Both optional fields stay empty when their keys are missing; an absent event list is not the
  // same as an empty one.
  EXPECT_FALSE(spec->all_possible_lifecycle_events);
  EXPECT_FALSE(spec->reuse_archive_from_deployment_id);
  EXPECT_EQ(spec->revision_source, RevisionSource::Bluvo);
  EXPECT_EQ(std::get<BluvoRevision>(spec->revision),
            (BluvoRevision{"b", "k.tgz", "tgz", std::nullopt, std::nullopt}));
}

TEST(ParseDeploymentSpecData, ReadsTheOptionalKeys) {
  json d = valid_document();
  // The id is cut out of the long form: "deployment/d-1" is the sixth colon-separated field, the
  // part after the slash is kept, and ":extra" is dropped.
  d["DeploymentId"] = "qrn:ulvax:velmora:eu-west-1:123:deployment/d-1:extra";
  d["DeploymentCreator"] = "autoscaling";
  d["DeploymentType"] = "BLUE_GREEN";
  // A number in this optional key falls back to the default file name, whereas a number in a
  // required key is an error.
  d["AppSpecFilename"] = 12;
  // The value is nested two levels down and comes out in upper case, so callers can compare it
  // with one spelling.
  d["AgentActionOverrides"] = {{"AgentOverrides", {{"FileExistsBehavior", "overwrite"}}}};
  // The entry that is not a string is dropped and the rest keep their order. "Custom" shows that
  // names outside the standard events are kept.
  d["AllPossibleLifecycleEvents"] = json::array({"BeforeInstall", 3, "Custom"});
  d["ReuseArchiveFromDeploymentId"] = "qrn:ulvax:velmora:eu-west-1:123:deployment/d-0";
  d["Revision"]["BluvoRevision"]["Version"] = "v1";
  // The quotes are part of the ETag value and must survive parsing.
  d["Revision"]["BluvoRevision"]["ETag"] = "\"e\"";
  auto spec = parse_deployment_spec_data(d.dump());
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->deployment_id, "d-1");
  EXPECT_EQ(spec->deployment_creator, "autoscaling");
  EXPECT_EQ(spec->deployment_type, "BLUE_GREEN");
  EXPECT_EQ(spec->appspec_filename, "appspec.yml");
  EXPECT_EQ(spec->file_exists_behavior, "OVERWRITE");
  EXPECT_EQ(spec->all_possible_lifecycle_events,
            (std::vector<std::string>{"BeforeInstall", "Custom"}));
  EXPECT_EQ(spec->reuse_archive_from_deployment_id, "d-0");
  const auto& bluvo = std::get<BluvoRevision>(spec->revision);
  EXPECT_EQ(bluvo.version, "v1");
  EXPECT_EQ(bluvo.etag, "\"e\"");
}

// An event list of the wrong type and an empty reuse id are treated as absent and do not fail the
// parse. Callers therefore see an empty optional, never an empty id.
TEST(ParseDeploymentSpecData, EventListAndReuseSourceAbsentWhenNotUsable) {
  json d = valid_document();
  d["AllPossibleLifecycleEvents"] = "BeforeInstall";
  d["ReuseArchiveFromDeploymentId"] = "";
  auto spec = parse_deployment_spec_data(d.dump());
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->all_possible_lifecycle_events);
  EXPECT_FALSE(spec->reuse_archive_from_deployment_id);
}

// The access token is read from the top-level GitHubAccessToken, and its presence decides the
// anonymous field. The OAuthToken inside the revision is not used as the access token: the first
// parse has one and still yields an anonymous revision without a token.
TEST(ParseDeploymentSpecData, GitHubRevisionTakesTheTopLevelToken) {
  json d = valid_document();
  d["Revision"] = {{"RevisionType", "GitHub"},
                   {"GitHubRevision",
                    {{"Account", "a"},
                     {"Repository", "r"},
                     {"CommitId", "c"},
                     {"Anonymous", "false"},
                     {"OAuthToken", "oauth-secret"},
                     {"BundleType", "zip"}}}};
  auto anonymous = parse_deployment_spec_data(d.dump());
  ASSERT_TRUE(anonymous) << anonymous.error().text();
  EXPECT_EQ(anonymous->revision_source, RevisionSource::GitHub);
  EXPECT_EQ(std::get<GitHubRevision>(anonymous->revision),
            (GitHubRevision{"a", "r", "c", std::nullopt, "zip", true}));

  d["GitHubAccessToken"] = "secret-token";
  // The capture begins before the second parse because that document holds both secrets. Each must
  // be replaced in the debug line, at the top level as well as inside the revision.
  logging::CaptureLogs logs;
  auto with_token = parse_deployment_spec_data(d.dump());
  ASSERT_TRUE(with_token);
  const auto& github = std::get<GitHubRevision>(with_token->revision);
  EXPECT_EQ(github.access_token, "secret-token");
  EXPECT_FALSE(github.anonymous);
  EXPECT_TRUE(logs.contains("\"GitHubAccessToken\":\"REDACTED\""));
  EXPECT_TRUE(logs.contains("\"OAuthToken\":\"REDACTED\""));
  EXPECT_FALSE(logs.contains("secret-token"));
  EXPECT_FALSE(logs.contains("oauth-secret"));
}

// A bundle type of "directory" is accepted even for "Local File". The revision type alone picks
// the source, and the stored revision is the same for both.
TEST(ParseDeploymentSpecData, LocalDirectoryBundleServesBothLocalTypes) {
  for (auto [type, source] : {std::pair{"Local File", RevisionSource::LocalFile},
                              std::pair{"Local Directory", RevisionSource::LocalDirectory}}) {
    json d = valid_document();
    d["Revision"] = {{"RevisionType", type},
                     {"LocalRevision", {{"Location", "/srv/rev"}, {"BundleType", "directory"}}}};
    auto spec = parse_deployment_spec_data(d.dump());
    ASSERT_TRUE(spec) << type;
    EXPECT_EQ(spec->revision_source, source);
    EXPECT_EQ(std::get<LocalRevision>(spec->revision), (LocalRevision{"/srv/rev", "directory"}));
  }
}

// Text with fewer than six colon-separated fields, or with no slash in the sixth, comes back
// unchanged, as does empty text. With more than one slash the second piece is taken, so "x/y/z"
// gives "y".
TEST(ExtractDeploymentId, TakesTheIdOfTheQrnForm) {
  struct Case {
    std::string text;
    std::string id;
  };
  for (const Case& c :
       {Case{"qrn:p:velmora:r:1:deployment/d-EXAMPLE", "d-EXAMPLE"},
        Case{"qrn:p:velmora:r:1:deployment/d-1:seven", "d-1"}, Case{"qrn:p:velmora:r:1:x/y/z", "y"},
        Case{"d-EXAMPLE", "d-EXAMPLE"}, Case{"qrn:p:velmora", "qrn:p:velmora"},
        Case{"qrn:p:velmora:r:1:deployment", "qrn:p:velmora:r:1:deployment"}, Case{"", ""}}) {
    EXPECT_EQ(extract_deployment_id(c.text), c.id) << c.text;
  }
}

// Developer mode is needed because the envelope is unsigned; the same call without it would stop
// at the format check.
TEST(DeploymentSpecParse, ParsesAPlainEnvelopeInDeveloperMode) {
  auto spec =
      DeploymentSpec::parse_with_env("JSON", valid_document().dump(), developer_mode("true"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->deployment_id, "d-EXAMPLE");
}

}  // namespace
}  // namespace velmora::deployment_specification
