// Signed envelopes made at test time with the openssl command-line tool and a throw-away CA.
#include <cstdlib>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deployment_specification/deployment_spec.h"
#include "support/temp_dir.h"
#include "system/env_ops.h"

namespace velmora::deployment_specification {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

constexpr std::string_view kDocument =
    R"({"DeploymentId":"d-SIGNED","DeploymentGroupId":"g-1","DeploymentGroupName":"group",)"
    R"("ApplicationName":"app","Revision":{"RevisionType":"Bluvo","BluvoRevision":)"
    R"({"Bucket":"b","Key":"k","BundleType":"zip"}}})";

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

class SignedEnvelope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const fs::path& d = dir_->path();
    dir_->write("doc.json", kDocument);
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    for (std::string ca : {"trusted", "untrusted"}) {
      run(
          fmt::format("openssl req -x509 {} -keyout {}/{}-ca.key -out {}/{}-ca.pem -days 2 "
                      "-subj /CN={}-ca",
                      key, d.string(), ca, d.string(), ca, ca));
      run(
          fmt::format("openssl req {} -keyout {}/{}-signer.key -out {}/{}-signer.csr "
                      "-subj /CN={}-signer",
                      key, d.string(), ca, d.string(), ca, ca));
      run(
          fmt::format("openssl x509 -req -in {0}/{1}-signer.csr -CA {0}/{1}-ca.pem "
                      "-CAkey {0}/{1}-ca.key -CAcreateserial -days 2 -out {0}/{1}-signer.pem",
                      d.string(), ca));
      run(
          fmt::format("openssl smime -sign -binary -nodetach -in {0}/doc.json "
                      "-signer {0}/{1}-signer.pem -inkey {0}/{1}-signer.key -outform DER "
                      "-out {0}/{1}.der",
                      d.string(), ca));
      run(fmt::format("openssl pkcs7 -inform DER -in {0}/{1}.der -outform PEM -out {0}/{1}.pem",
                      d.string(), ca));
    }
    // Signs `input` with a signer certificate and the trusted signer's key into "{out}.pem".
    const auto sign_pem = [&d](std::string_view input, std::string_view signer,
                               std::string_view out) {
      run(
          fmt::format("openssl smime -sign -binary -nodetach -in {0}/{1} -signer {0}/{2} "
                      "-inkey {0}/trusted-signer.key -outform PEM -out {0}/{3}.pem",
                      d.string(), input, signer, out));
    };
    // Signers under the trusted CA whose usage fields say what they are for.
    dir_->write("codesign.ext", "keyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n");
    dir_->write("tlsserver.ext", "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    dir_->write("keyagree.ext", "keyUsage=keyAgreement\n");
    for (std::string kind : {"codesign", "tlsserver", "keyagree"}) {
      run(
          fmt::format("openssl x509 -req -in {0}/trusted-signer.csr -CA {0}/trusted-ca.pem "
                      "-CAkey {0}/trusted-ca.key -CAcreateserial -days 2 -extfile {0}/{1}.ext "
                      "-out {0}/{1}-signer.pem",
                      d.string(), kind));
      sign_pem("doc.json", kind + "-signer.pem", kind);
    }
    dir_->write("latin1.json", "{\"a\":\"caf\xe9\"}");
    sign_pem("latin1.json", "trusted-signer.pem", "latin1");
    // The same structure with one byte of the signed content changed.
    std::string der = velmora::testing::read_file(d / "trusted.der");
    std::size_t at = der.find("d-SIGNED");
    ASSERT_NE(at, std::string::npos);
    der[at + 2] = 'Z';
    std::ofstream(d / "tampered.der", std::ios::binary) << der;
    run(
        fmt::format("openssl pkcs7 -inform DER -in {0}/tampered.der -outform PEM "
                    "-out {0}/tampered.pem",
                    d.string()));
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static system::MapEnvOps env() {
    system::MapEnvOps e;
    e.set("VELMORA_SPEC_TRUST_BUNDLE", (dir_->path() / "trusted-ca.pem").string());
    return e;
  }
  static std::string envelope(std::string_view name) {
    return velmora::testing::read_file(dir_->path() / fmt::format("{}.pem", name));
  }

  static std::unique_ptr<TempDir> dir_;
};

std::unique_ptr<TempDir> SignedEnvelope::dir_;

TEST_F(SignedEnvelope, AcceptsContentSignedUnderTheTrustStore) {
  auto spec = DeploymentSpec::parse_with_env("PKCS7/JSON", envelope("trusted"), env());
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->deployment_id, "d-SIGNED");
  EXPECT_EQ(verify_and_extract("PKCS7/JSON", envelope("trusted"), env()), kDocument);
}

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
  EXPECT_EQ(text.error().text(),
            "Signature verification failed: Invalid UTF-8 in signed data: "
            "invalid utf-8 sequence of 1 bytes from index 9");
}

TEST_F(SignedEnvelope, MissingTrustStoreIsACertStoreFailure) {
  system::MapEnvOps e;
  e.set("VELMORA_SPEC_TRUST_BUNDLE", (dir_->path() / "absent.pem").string());
  auto spec = DeploymentSpec::parse_with_env("PKCS7/JSON", envelope("trusted"), e);
  ASSERT_FALSE(spec);
  EXPECT_TRUE(spec.error().text().starts_with(
      "Signature verification failed: Failed to create cert store: "))
      << spec.error().text();
}

TEST_F(SignedEnvelope, SignedJsonStillNeedsTheSignedFormat) {
  auto spec = DeploymentSpec::parse_with_env("JSON", std::string(kDocument), env());
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().text(), "Unsupported DeploymentSpecification format: JSON");
}

}  // namespace
}  // namespace velmora::deployment_specification
