/*
 * Checks how a revision becomes an unpacked deployment directory, whether it comes from a local
 * file, a local directory, the archive of an earlier deployment, GitHub or an object store.
 * Helpers write small archives and certificates into a temporary directory, a test runs the
 * download command on them, and then the unpacked tree, the stored bundle and the small marker
 * files beside it are inspected. The network sources have fixtures that start a fake server and
 * must point the downloader at it before the command runs. Waits between retries are read back
 * from a test clock.
 */
#include "host_command/commands/download_bundle_command.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
#include "host_command/download_command_fixture.h"
#include "logging/log.h"
#include "support/agent_only.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "ulvax_clients/bluvo_client.h"

namespace velmora::host_command {
namespace {
namespace fs = std::filesystem;
using deployment_specification::BluvoRevision;
using deployment_specification::GitHubRevision;
using deployment_specification::LocalRevision;
using deployment_specification::RevisionSource;
using test::DownloadCommandTest;
using testing::FakeServer;
using testing::read_file;
using testing::TempDir;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes an archive of these regular files: a pax tar, or a zip with deflated entries.
void write_archive(const fs::path& file, bool zip, const Entries& entries) {
  // The archive is written into a fixed buffer, so it needs room for everything: the names and
  // data uncompressed, plus 1 MiB for headers, padding and the trailer.
  std::size_t total = 1 << 20;
  for (const auto& [name, data] : entries) {
    total += name.size() + data.size();
  }
  std::string bytes(total, '\0');
  std::size_t used = 0;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  if (zip) {
    archive_write_set_format_zip(a.get());
    archive_write_zip_set_compression_deflate(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
  }
  ASSERT_EQ(archive_write_open_memory(a.get(), bytes.data(), bytes.size(), &used), ARCHIVE_OK);
  for (const auto& [name, data] : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The size goes into the header, so it has to be set before the header is written.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << name;
    ASSERT_EQ(archive_write_data(a.get(), data.data(), data.size()),
              static_cast<la_ssize_t>(data.size()))
        << name;
  }
  // Closing writes the end of the archive, and only then is the used count final. Cutting the
  // buffer earlier would lose the trailer.
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
  bytes.resize(used);
  std::ofstream(file, std::ios::binary) << bytes;
}

// A tar whose single top directory holds appspec.yml.
void make_revision_tar(const fs::path& file, const std::string& top) {
  write_archive(file, false, {{top + "/appspec.yml", "version: 0.0"}, {top + "/run.sh", "x"}});
}

// The hex MD5 of a file's bytes, which is what the object store gives as its ETag.
std::string md5_hex(const fs::path& file) {
  const std::string bytes = read_file(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // MD5 gives 16 bytes, so the result has 32 hex digits, in lower case to compare equal with the
  // server's tag.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate for `key` named `common_name` with these extensions, signed by the issuer (itself
// when `issuer` is null).
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::vector<std::pair<int, const char*>>& extensions) {
  Cert cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // The CA and the certificate it issues get different serial numbers, as an issuer's serials must
  // be unique.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer == nullptr ? 1 : 2);
  // Valid from an hour ago until a day ahead, so a small clock difference does no harm.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For a self-signed certificate the issuer name is copied from its own subject, so the subject
  // has to be filled in first.
  X509* signer = issuer == nullptr ? cert.get() : issuer;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX context;
  // Gives the extension code both certificates: "hash" is computed from the subject's public key,
  // and "keyid" is copied from the issuer's key identifier. The key must therefore be set already,
  // and the issuer must carry its own identifier.
  X509V3_set_ctx(&context, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    EXPECT_NE(extension, nullptr) << value;
    X509_add_ext(cert.get(), extension, -1);
    // The certificate took a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all fields and extensions. The call returns
  // the signature's length, or 0 on failure.
  EXPECT_GT(X509_sign(cert.get(), issuer_key == nullptr ? key : issuer_key, EVP_sha256()), 0);
  return cert;
}

// Writes whichever of the two is not null. The parent directory must exist, or the file cannot be
// opened and the assertion fails.
void write_pem(const fs::path& file, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(file.string().c_str(), "w"), BIO_free);
  ASSERT_NE(out, nullptr) << file;
  if (cert != nullptr) {
    ASSERT_EQ(PEM_write_bio_X509(out.get(), cert), 1);
  }
  if (key != nullptr) {
    ASSERT_EQ(PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
}

// A throw-away CA in cas/ca.pem and the certificate it issued for 127.0.0.1 in srv.pem, with its
// key in srv.key.
void make_test_pki(const fs::path& dir) {
  Pkey ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Pkey server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(ca_key && server_key);
  // Needs a subject key identifier, since the server certificate below refers to its issuer by
  // that value.
  Cert ca = make_certificate(ca_key.get(), "VelmoraTestCA", nullptr, nullptr,
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}});
  // The client connects to an IP address, so the certificate has to name it as an IP entry among
  // its alternative names.
  Cert server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(),
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_subject_alt_name, "IP:127.0.0.1"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_authority_key_identifier, "keyid"}});
  // Only the CA certificate goes into cas, the directory given to the client as its CA directory.
  // The CA's key is never written and is gone when this function returns.
  write_pem(dir / "cas" / "ca.pem", ca.get(), nullptr);
  write_pem(dir / "srv.pem", server.get(), nullptr);
  write_pem(dir / "srv.key", nullptr, server_key.get());
}

TEST_F(DownloadCommandTest, LocalFileIsUnpackedStrippedAndRecorded) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  logging::CaptureLogs logs;
  ASSERT_TRUE(command().execute(local_file("d-1", tmp_ / "rev.tar")));
  // The archive holds app/appspec.yml: the single top directory has been stripped.
  EXPECT_EQ(read_file(dir("d-1") / "deployment-archive" / "appspec.yml"), "version: 0.0");
  EXPECT_TRUE(fs::exists(dir("d-1") / "bundle.tar"));
  EXPECT_EQ(read_file(dir("d-1") / ".bundle-source"), "downloaded");
  // A local file comes with no tag, so no tag file is written.
  EXPECT_FALSE(fs::exists(dir("d-1") / ".bundle-etag"));
  EXPECT_EQ(archives_->most_recent_dir("dg-1"), dir("d-1"));
  EXPECT_TRUE(logs.contains("Bundle downloaded revision_source=LocalFile deployment_id=d-1"));
}

TEST_F(DownloadCommandTest, SizeLimitRejectsAndDeletesTheBundle) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  // Zero is a real limit here, not a way to say unlimited: the 13 declared bytes of the two files
  // already exceed it. Both the stored bundle and the unpacked tree must be gone afterwards.
  config_.archive_max_extraction_size = 0;
  const auto r = command().execute(local_file("d-1", tmp_ / "rev.tar"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Archive extraction rejected: declared size "))
      << r.error().message();
  EXPECT_FALSE(fs::exists(dir("d-1") / "bundle.tar"));
  EXPECT_FALSE(fs::exists(dir("d-1") / "deployment-archive"));
}

TEST_F(DownloadCommandTest, SizeLimitHoldsAgainstAZipThatUnderstatesItsSizes) {
  // 4 MiB of zeros whose recorded sizes say 10 bytes: the declared-size check passes it.
  const fs::path bomb = tmp_ / "bomb.zip";
  write_archive(bomb, true,
                {{"appspec.yml", "version: 0.0"}, {"zeros", std::string(4 << 20, '\0')}});
  std::string bytes = read_file(bomb);
  const auto understate = [&bytes](std::string_view signature, std::size_t offset) {
    // The first match belongs to appspec.yml and the second to zeros, in the order the entries
    // were written.
    const std::size_t second = bytes.find(signature, bytes.find(signature) + 1);
    ASSERT_NE(second, std::string::npos) << "no second header";
    const char ten[4] = {10, 0, 0, 0};
    bytes.replace(second + offset, 4, ten, 4);
  };
  // The uncompressed size stands 22 bytes into a zip local header and 24 bytes into a central
  // directory header, as four little-endian bytes. Both are changed, so that the two records agree
  // on the false size.
  understate(std::string_view("PK\x03\x04", 4), 22);
  understate(std::string_view("PK\x01\x02", 4), 24);
  std::ofstream(bomb, std::ios::binary | std::ios::trunc) << bytes;
  // The declared total is now 12 + 10 = 22 bytes, far under 1 MiB, while unpacking yields over 4
  // MiB. Only a count of the bytes really written can stop it.
  config_.archive_max_extraction_size = 1 << 20;
  const auto r = command().execute(local_file("d-1", tmp_ / "bomb.zip", "zip"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir("d-1") / "deployment-archive"));
}

TEST_F(DownloadCommandTest, FileSystemErrorsNameTheirPath) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  auto s = local_file("d-1", tmp_ / "rev.tar");
  // The instructions directory cannot be created where a file stands.
  tmp_.write("root/deployment-instructions", "in the way");
  const auto r = command().execute(s);
  ASSERT_FALSE(r);
  // The message begins with the path that failed, so the operator can see which one is blocked.
  EXPECT_TRUE(
      r.error().message().starts_with((tmp_ / "root" / "deployment-instructions").string() + ": "))
      << r.error().message();
}

TEST_F(DownloadCommandTest, MissingAppSpecNamesTheExpectedPath) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  auto s = local_file("d-1", tmp_ / "rev.tar");
  // The bundle holds appspec.yml, so the requested name is missing after a successful unpack.
  s.appspec_filename = "appspec.yaml";
  const auto r = command().execute(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("The deployment failed because the specified file does not exist at the "
                        "expected location: {}. Verify that your AppSpec file is named correctly "
                        "and that it is in the root directory of the revision's source code.",
                        (dir("d-1") / "deployment-archive" / "appspec.yaml").string()));
}

TEST_F(DownloadCommandTest, LocalDirectoryIsCopiedWithoutABundleFile) {
  tmp_.write("src/appspec.yml", "version: 0.0");
  // The check is on, but a directory without links has to pass it.
  config_.hardening.reject_symlinks_in_bundle = true;
  auto s = spec("d-1", LocalRevision{(tmp_ / "src").string(), "directory"},
                RevisionSource::LocalDirectory);
  ASSERT_TRUE(command().execute(s));
  EXPECT_TRUE(fs::exists(dir("d-1") / "deployment-archive" / "appspec.yml"));
  EXPECT_FALSE(fs::exists(dir("d-1") / "bundle.tar"));
}

TEST_F(DownloadCommandTest, ALocalFileNeverRewritesABundleSharedByReuse) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  make_revision_tar(tmp_ / "rev2.tar", "other");
  ASSERT_TRUE(command().execute(local_file("d-1", tmp_ / "rev.tar")));
  auto reused = local_file("d-2", tmp_ / "rev2.tar");
  // The revision names rev2.tar, but reuse wins: d-2 gets the bundle of d-1, and both paths lead
  // to one and the same file.
  reused.reuse_archive_from_deployment_id = "d-1";
  ASSERT_TRUE(command().execute(reused));
  ASSERT_TRUE(fs::equivalent(dir("d-1") / "bundle.tar", dir("d-2") / "bundle.tar"));

  // Now d-2 is downloaded for real. Writing into the existing bundle.tar would change d-1 as well,
  // so the shared file has to be replaced by a new one.
  ASSERT_TRUE(command().execute(local_file("d-2", tmp_ / "rev2.tar")));
  EXPECT_EQ(read_file(dir("d-1") / "bundle.tar"), read_file(tmp_ / "rev.tar"));
  EXPECT_EQ(read_file(dir("d-2") / "bundle.tar"), read_file(tmp_ / "rev2.tar"));
  EXPECT_TRUE(testing::is_agent_only(dir("d-2") / "bundle.tar"));
}

TEST_F(DownloadCommandTest, ArchiveReuseCarriesTheETagForward) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  ASSERT_TRUE(command().execute(local_file("d-1", tmp_ / "rev.tar")));
  // Set by hand, as a local file leaves no tag of its own to carry over.
  std::ofstream(dir("d-1") / ".bundle-etag") << "abc";
  auto s = local_file("d-2", tmp_ / "missing.tar");  // would fail if downloaded
  s.reuse_archive_from_deployment_id = "d-1";
  logging::CaptureLogs logs;
  ASSERT_TRUE(command().execute(s));
  EXPECT_EQ(read_file(dir("d-2") / ".bundle-source"), "archive-reuse");
  EXPECT_EQ(read_file(dir("d-2") / ".bundle-etag"), "abc");
  EXPECT_EQ(read_file(dir("d-2") / "deployment-archive" / "appspec.yml"), "version: 0.0");
  EXPECT_TRUE(fs::equivalent(dir("d-1") / "bundle.tar", dir("d-2") / "bundle.tar"));
  EXPECT_TRUE(logs.contains("Reusing on-host archive instead of downloading"));
}

TEST_F(DownloadCommandTest, RefusedReuseFallsBackToADownload) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  tmp_.write("root/dg-1/d-9/deployment-archive/other.txt", "no appspec here");
  struct Case {
    std::string source;
    std::string warning;
  };
  // Reuse is only a shortcut, so each refusal ends in a warning and an ordinary download that
  // succeeds. The cases are a deployment naming itself, an id with lower-case letters, and a
  // well-formed id whose unpacked archive lacks the AppSpec.
  for (const Case& c :
       {Case{"d-2", "Refusing to reuse archive: source and destination deployment are the same"},
        Case{"d-abc", "Refusing to reuse archive: d-abc is not a well-formed deployment ID"},
        Case{"d-9", "Cannot reuse archive: incomplete, no AppSpec at " +
                        (dir("d-9") / "deployment-archive" / "appspec.yml").string()}}) {
    auto s = local_file("d-2", tmp_ / "rev.tar");
    s.reuse_archive_from_deployment_id = c.source;
    logging::CaptureLogs logs;
    ASSERT_TRUE(command().execute(s)) << c.source;
    EXPECT_TRUE(logs.contains("Archive reuse unavailable, falling back to download: " + c.warning))
        << c.source;
    EXPECT_EQ(read_file(dir("d-2") / ".bundle-source"), "downloaded");
  }
}

TEST(IsValidDeploymentId, AcceptsOnlyUpperCaseAlphanumericAfterThePrefix) {
  EXPECT_TRUE(is_valid_deployment_id("d-0123ABCXYZ"));
  for (std::string_view bad : {"d-", "d-abc", "x-123", "d-12/3", "d-1 "}) {
    EXPECT_FALSE(is_valid_deployment_id(bad)) << bad;
  }
  // The limit is 64 characters with the prefix: 2 + 62 passes, 2 + 63 does not.
  EXPECT_FALSE(is_valid_deployment_id("d-" + std::string(63, 'A')));
  EXPECT_TRUE(is_valid_deployment_id("d-" + std::string(62, 'A')));
}

// A TLS GitHub stand-in with a certificate from a CA made for this test.
class GitHubDownloadTest : public DownloadCommandTest {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "cas");
    make_test_pki(tmp_.path());
    // The top directory is named from account, repository and commit, and has to be stripped like
    // any other.
    make_revision_tar(tmp_ / "repo.tar", "acct-repo-abc123");
    setenv("ULVAX_SSL_CA_DIRECTORY", (tmp_ / "cas").string().c_str(), 1);
    // Remembered so that TearDown can put it back. An empty optional means the variable was not
    // set, which is not the same as set to nothing.
    if (const char* api = std::getenv("VELMORA_GITHUB_API_URL")) {
      saved_api_ = api;
    }
  }
  void TearDown() override {
    unsetenv("ULVAX_SSL_CA_DIRECTORY");
    if (saved_api_) {
      setenv("VELMORA_GITHUB_API_URL", saved_api_->c_str(), 1);
    } else {
      unsetenv("VELMORA_GITHUB_API_URL");
    }
  }
  // Starts a server with the common arguments plus the test's own, and may be called again within
  // a test. The new server takes the place of the old one, so the address has to be exported again
  // each time, before a downloader is used.
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args{
        "--cert",    (tmp_ / "srv.pem").string(),  "--key", (tmp_ / "srv.key").string(),
        "--archive", (tmp_ / "repo.tar").string(), "--log", (tmp_ / "requests.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<FakeServer>("github.py", args);
    setenv("VELMORA_GITHUB_API_URL", server_->url("https").c_str(), 1);
  }
  DeploymentSpec github(std::optional<std::string> token, std::optional<std::string> type) {
    // The last field is true exactly when no token is given.
    GitHubRevision r{"acct", "repo", "abc123", token, type, !token.has_value()};
    return spec("d-1", r, RevisionSource::GitHub);
  }

  std::optional<std::string> saved_api_;
  std::unique_ptr<FakeServer> server_;
};

TEST_F(GitHubDownloadTest, PrivateRepositoryIsRetriedAfter10And30And90Seconds) {
  // The server fails three times, so the fourth attempt, the last one allowed, must succeed. The
  // waits are only recorded by the clock, so the test does not spend their 130 seconds.
  start({"--token", "s3cret-token", "--fail-first", "3", "--redirect"});
  logging::CaptureLogs logs;
  const auto r = command().execute(github("s3cret-token", "tar"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(clock_.sleeps(),
            (std::vector<std::chrono::milliseconds>{
                std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(90)}));
  EXPECT_EQ(read_file(dir("d-1") / "deployment-archive" / "appspec.yml"), "version: 0.0");
  const std::string requests = read_file(tmp_ / "requests.log");
  // The request log shows the path asked for, the full user agent and that credentials were sent.
  // A change of the agent's version string has to be made here too.
  EXPECT_NE(requests.find("/repos/acct/repo/tarball/abc123 user-agent=velmora-agent/"
                          "2.1.0-9745926189 auth=yes"),
            std::string::npos)
      << requests;
  EXPECT_TRUE(logs.contains("Retrying download in 90 seconds (attempt 3/3)."));
  EXPECT_TRUE(logs.contains("Authenticated GitHub repository download requested."));
  // The token may appear in no captured log line, in no part of the retry or progress messages.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("s3cret-token"), std::string::npos) << line;
  }
}

TEST_F(GitHubDownloadTest, WithoutABundleTypeTheZipArchiveIsFetchedAndUnpacked) {
  write_archive(tmp_ / "repo.zip", true, {{"acct-repo-abc123/appspec.yml", "version: 0.0"}});
  // start() hands the server the path repo.tar, so the zip takes over that name. The format comes
  // from the missing bundle type, which means zip, and not from the file name.
  fs::rename(tmp_ / "repo.zip", tmp_ / "repo.tar");
  start({});
  const auto r = command().execute(github(std::nullopt, std::nullopt));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(dir("d-1") / "deployment-archive" / "appspec.yml"), "version: 0.0");
  EXPECT_NE(read_file(tmp_ / "requests.log").find("/repos/acct/repo/zipball/abc123 "),
            std::string::npos);
  EXPECT_EQ(DownloadCommand::bundle_type(github(std::nullopt, std::nullopt)), "zip");
}

TEST_F(GitHubDownloadTest, WrongTokenFailsAfterFourAttempts) {
  // A refused token is retried like any other failure. One attempt and three retries give four
  // codes, all listed in the final message.
  start({"--token", "right"});
  const auto r = command().execute(github("wrong", "tar"));
  ASSERT_FALSE(r);
  const std::string url = server_->url("https") + "/repos/acct/repo/tarball/abc123";
  const std::string one = "GitHub download request failed: HTTP status 401 for url (" + url + ")";
  EXPECT_EQ(r.error().message(),
            fmt::format("Could not download bundle at '{}' after 3 retries. Server returned "
                        "codes: {}; {}; {}; {}.",
                        url, one, one, one, one));
}

// A stalled body or an endless redirect ends the attempt, so the retries still come.
TEST_F(GitHubDownloadTest, StallsAndRedirectLoopsEndEachAttempt) {
  struct Case {
    std::vector<std::string> server;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"--stall-after", "100"}, "Failed to read response body: Timeout was reached"},
      {{"--redirect-loop"}, "GitHub download request failed: Number of redirects hit maximum"},
  };
  for (const Case& c : cases) {
    start(c.server);
    // A new clock for each case, so the recorded waits start from an empty list.
    system::ManualClock clock;
    auto downloader =
        GitHubDownloader::anonymous("acct", "repo", "abc123", tmp_ / "gh.tar", std::nullopt, false,
                                    clock, GitHubLimits{1024, std::chrono::seconds(1), 3});
    const auto r = downloader.download();
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("after 3 retries"), std::string::npos);
    EXPECT_EQ(clock.sleeps(),
              (std::vector<std::chrono::milliseconds>{
                  std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(90)}));
  }
}

TEST_F(GitHubDownloadTest, UnknownBundleTypeFailsBeforeAnyRequest) {
  // The server runs so that a request sent by mistake would show up in its log. The missing log
  // file is the proof that none was made.
  start({});
  const auto r = command().execute(github(std::nullopt, "tgz"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "GitHub revision specified with bundle_type other than zip or tar [bundle_type=tgz]");
  EXPECT_FALSE(fs::exists(tmp_ / "requests.log"));
}

class BluvoDownloadTest : public DownloadCommandTest {
 protected:
  void SetUp() override {
    // Comes before the server, which is told to serve this file as object k in bucket b.
    make_revision_tar(tmp_ / "rev.tar", "app");
    server_ = std::make_unique<FakeServer>(
        "object_store.py", std::vector<std::string>{"--key", "AKIDT:sk", "--object", "b", "k",
                                                    (tmp_ / "rev.tar").string()});
    // The override sends the client to the fake server instead of the real service. The
    // credentials below have to match the key the server was started with.
    ulvax_clients::BluvoClientConfig cfg;
    cfg.endpoint_override = server_->url();
    client_ = std::move(*ulvax_clients::BluvoClient::create(
        ulvax_clients::Credentials{
            "us-east-1", "q",
            ulvax_clients::CredentialMode{ulvax_clients::CredentialMode::IamUser{"AKIDT", "sk"}}},
        cfg, clock_));
  }
  // Computed from the file, so the tests need no fixed value that would change with the archive's
  // bytes.
  std::string etag() const { return md5_hex(tmp_ / "rev.tar"); }

  std::unique_ptr<FakeServer> server_;
  std::shared_ptr<const ulvax_clients::BluvoClient> client_;
};

TEST_F(BluvoDownloadTest, QuotedExpectedTagMatchesAndIsPersisted) {
  // HTTP writes an ETag in double quotes. They are taken off before comparing, and the tag is
  // stored without them.
  const auto s = spec("d-1", BluvoRevision{"b", "k", "tar", std::nullopt, "\"" + etag() + "\""},
                      RevisionSource::Bluvo);
  const auto r = command(client_).execute(s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(dir("d-1") / ".bundle-etag"), etag());
  EXPECT_TRUE(fs::exists(dir("d-1") / "deployment-archive" / "appspec.yml"));
}

TEST_F(BluvoDownloadTest, TagMismatchAndMissingClientFail) {
  const auto s =
      spec("d-1", BluvoRevision{"b", "k", "tar", std::nullopt, "\"other\""}, RevisionSource::Bluvo);
  const auto r = command(client_).execute(s);
  ASSERT_FALSE(r);
  // The message shows both tags bare, although the expected one was given in quotes.
  EXPECT_EQ(r.error().message(),
            "Expected deployment artifact bundle etag other but was "
            "actually " +
                etag());
  // Without a client the same revision fails with a plain error and makes no use of the tag.
  EXPECT_EQ(command().execute(s).error().message(),
            "Bluvo client not configured for Bluvo revision source");
}

}  // namespace
}  // namespace velmora::host_command
