// Signed envelopes made at test time with the openssl command-line tool and throw-away CAs
// (tests/fakes/signed_envelopes.py), verified by the agent's own OpenSSL.
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deployment_specification/deployment_spec.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "system/env_ops.h"

namespace velmora::deployment_specification {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// The signed tests compare extracted content with this text byte for byte, so it is written out
// here instead of being produced by a JSON library.
constexpr std::string_view kDocument =
    R"({"DeploymentId":"d-SIGNED","DeploymentGroupId":"g-1","DeploymentGroupName":"group",)"
    R"("ApplicationName":"app","Revision":{"RevisionType":"Bluvo","BluvoRevision":)"
    R"({"Bucket":"b","Key":"k","BundleType":"zip"}}})";

// The envelopes are made once for the whole suite, because signing needs an external tool. The
// tests only read them, so they can run in any order.
class SignedEnvelope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const fs::path& d = dir_->path();
    dir_->write("doc.json", kDocument);
    // The byte 0xE9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence that
    // the following quote breaks off.
    dir_->write("latin1.json", "{\"a\":\"caf\xe9\"}");
    // Done once it announces itself; it has nothing to serve.
    const velmora::testing::FakeServer maker("signed_envelopes.py", {d.string()});
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Only the trust bundle is set. Developer mode stays unset, so an unsigned format is refused in
  // this environment.
  static system::MapEnvOps env() {
    system::MapEnvOps e;
    e.set("VELMORA_SPEC_TRUST_BUNDLE", (dir_->path() / "trusted-ca.pem").string());
    return e;
  }
  static std::string envelope(std::string_view name) {
    return velmora::testing::read_file(dir_->path() / fmt::format("{}.pem", name));
  }

  // Static because the suite set-up is static and GoogleTest builds a new fixture object for every
  // test.
  static std::unique_ptr<TempDir> dir_;
};

std::unique_ptr<TempDir> SignedEnvelope::dir_;

TEST_F(SignedEnvelope, AcceptsContentSignedUnderTheTrustStore) {
  auto spec = DeploymentSpec::parse_with_env("PKCS7/JSON", envelope("trusted"), env());
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->deployment_id, "d-SIGNED");
  // The extracted text is compared as well, since a correct id alone would not show that the
  // content came through unchanged.
  EXPECT_EQ(verify_and_extract("PKCS7/JSON", envelope("trusted"), env()), kDocument);
}

// Altered content and a signer from outside the trust store fail with the same error kind and the
// same leading text, so a caller cannot tell them apart by kind.
TEST_F(SignedEnvelope, RejectsAlteredContentAndForeignSigners) {
  for (std::string_view name : {"tampered", "untrusted"}) {
    auto spec = DeploymentSpec::parse_with_env("PKCS7/JSON", envelope(name), env());
    ASSERT_FALSE(spec) << name;
    EXPECT_EQ(spec.error().kind(), DeploymentSpecError::Kind::SignatureVerification);
    EXPECT_TRUE(spec.error().text().starts_with(
        "Signature verification failed: PKCS7 signature verification failed: "))
        << spec.error().text();
  }
}

// The usual code-signing certificate signs specifications; one made for another use does not.
TEST_F(SignedEnvelope, SignerUsageDecidesWithinTheTrustStore) {
  auto code_signed = DeploymentSpec::parse_with_env("PKCS7/JSON", envelope("codesign"), env());
  ASSERT_TRUE(code_signed) << code_signed.error().text();
  EXPECT_EQ(code_signed->deployment_id, "d-SIGNED");
  // The full text is checked here because the reason matters: these signers are refused for what
  // their certificates are meant for, not for a broken signature or chain.
  for (std::string_view name : {"tlsserver", "keyagree"}) {
    auto refused = DeploymentSpec::parse_with_env("PKCS7/JSON", envelope(name), env());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(),
              "Signature verification failed: PKCS7 signature verification failed: signer "
              "certificate is not for code or document signing")
        << name;
  }
}

TEST_F(SignedEnvelope, SignedContentMustBeUtf8) {
  auto text = verify_and_extract("PKCS7/JSON", envelope("latin1"), env());
  ASSERT_FALSE(text);
  // Nine bytes, from the opening brace to the f, come before the bad one, so its zero-based index
  // is 9.
  EXPECT_EQ(text.error().text(),
            "Signature verification failed: Invalid UTF-8 in signed data: "
            "invalid utf-8 sequence of 1 bytes from index 9");
}

// The envelope itself is good, so the error can come only from the trust store. A configured
// bundle that is missing must fail and not fall back to another store.
TEST_F(SignedEnvelope, MissingTrustStoreIsACertStoreFailure) {
  system::MapEnvOps e;
  e.set("VELMORA_SPEC_TRUST_BUNDLE", (dir_->path() / "absent.pem").string());
  auto spec = DeploymentSpec::parse_with_env("PKCS7/JSON", envelope("trusted"), e);
  ASSERT_FALSE(spec);
  EXPECT_TRUE(spec.error().text().starts_with(
      "Signature verification failed: Failed to create cert store: "))
      << spec.error().text();
}

// This is the very text that passes when signed, so the refusal rests on the format alone.
TEST_F(SignedEnvelope, SignedJsonStillNeedsTheSignedFormat) {
  auto spec = DeploymentSpec::parse_with_env("JSON", std::string(kDocument), env());
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().text(), "Unsupported DeploymentSpecification format: JSON");
}

}  // namespace
}  // namespace velmora::deployment_specification
