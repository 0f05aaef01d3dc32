#include "host_command/commands/download_bundle_command.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host_command/bundle_downloader/bundle_downloader.h"
#include "logging/log.h"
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
using testing::FakeServer;
using testing::read_file;
using testing::TempDir;

void sh(const std::string& cmd) {
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A tar whose single top directory holds appspec.yml, built with Python's tarfile.
void make_revision_tar(const fs::path& file, const std::string& top) {
  sh(
      fmt::format("python3 -c \"import tarfile, io\n"
                  "with tarfile.open('{}', 'w') as t:\n"
                  "    for n, d in (('{}/appspec.yml', b'version: 0.0'), ('{}/run.sh', b'x')):\n"
                  "        i = tarfile.TarInfo(n); i.size = len(d); t.addfile(i, io.BytesIO(d))\"",
                  file.string(), top, top));
}

class DownloadCommandTest : public ::testing::Test {
 protected:
  DownloadCommandTest() {
    config_ = config::AgentConfig::defaults();
    config_.root_dir = tmp_ / "root";
    archives_ = std::make_shared<DeploymentArchives>(tmp_ / "root",
                                                     tmp_ / "root" / "deployment-instructions", 5);
  }
  DeploymentSpec spec(std::string id, deployment_specification::RevisionLocation revision,
                      RevisionSource source) {
    DeploymentSpec s;
    s.deployment_id = std::move(id);
    s.deployment_group_id = "dg-1";
    s.revision = std::move(revision);
    s.revision_source = source;
    fs::create_directories(archives_->deployment_root_dir("dg-1", s.deployment_id));
    return s;
  }
  DeploymentSpec local_file(std::string id, const fs::path& file, std::string type = "tar") {
    return spec(std::move(id), LocalRevision{file.string(), std::move(type)},
                RevisionSource::LocalFile);
  }
  DownloadCommand command(std::shared_ptr<const ulvax_clients::BluvoClient> client = nullptr) {
    return DownloadCommand(std::move(client), archives_,
                           std::make_shared<const config::AgentConfig>(config_), clock_);
  }
  fs::path dir(const std::string& id) const { return archives_->deployment_root_dir("dg-1", id); }

  TempDir tmp_;
  config::AgentConfig config_;
  std::shared_ptr<DeploymentArchives> archives_;
  system::ManualClock clock_;
};

TEST_F(DownloadCommandTest, LocalFileIsUnpackedStrippedAndRecorded) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  logging::CaptureLogs logs;
  ASSERT_TRUE(command().execute(local_file("d-1", tmp_ / "rev.tar")));
  EXPECT_EQ(read_file(dir("d-1") / "deployment-archive" / "appspec.yml"), "version: 0.0");
  EXPECT_TRUE(fs::exists(dir("d-1") / "bundle.tar"));
  EXPECT_EQ(read_file(dir("d-1") / ".bundle-source"), "downloaded");
  EXPECT_FALSE(fs::exists(dir("d-1") / ".bundle-etag"));
  EXPECT_EQ(archives_->most_recent_dir("dg-1"), dir("d-1"));
  EXPECT_TRUE(logs.contains("Bundle downloaded revision_source=LocalFile deployment_id=d-1"));
}

TEST_F(DownloadCommandTest, SizeLimitRejectsAndDeletesTheBundle) {
  make_revision_tar(tmp_ / "rev.tar", "app");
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
  sh(
      fmt::format("cd '{}' && python3 -c \"import zipfile, struct\n"
                  "with zipfile.ZipFile('bomb.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "    z.writestr('appspec.yml', b'version: 0.0')\n"
                  "    z.writestr('zeros', bytes(4 << 20))\n"
                  "b = bytearray(open('bomb.zip', 'rb').read())\n"
                  "l = b.find(b'PK\\x03\\x04', 1)\n"
                  "struct.pack_into('<I', b, l + 22, 10)\n"
                  "c = b.find(b'PK\\x01\\x02', l)\n"
                  "c = b.find(b'PK\\x01\\x02', c + 1)\n"
                  "struct.pack_into('<I', b, c + 24, 10)\n"
                  "open('bomb.zip', 'wb').write(b)\"",
                  tmp_.path().string()));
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
  EXPECT_TRUE(
      r.error().message().starts_with((tmp_ / "root" / "deployment-instructions").string() + ": "))
      << r.error().message();
}

TEST_F(DownloadCommandTest, MissingAppSpecNamesTheExpectedPath) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  auto s = local_file("d-1", tmp_ / "rev.tar");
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
  config_.hardening.reject_symlinks_in_bundle = true;
  auto s = spec("d-1", LocalRevision{(tmp_ / "src").string(), "directory"},
                RevisionSource::LocalDirectory);
  ASSERT_TRUE(command().execute(s));
  EXPECT_TRUE(fs::exists(dir("d-1") / "deployment-archive" / "appspec.yml"));
  EXPECT_FALSE(fs::exists(dir("d-1") / "bundle.tar"));

  // Links are copied as links, so the symbolic-link check sees them as it does in archives.
  fs::create_symlink(tmp_ / "src" / "appspec.yml", tmp_ / "src" / "alias");
  const auto r = command().execute(spec("d-2", s.revision, RevisionSource::LocalDirectory));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "Bundle rejected: archive contains symbolic link 'alias' -> "))
      << r.error().message();
}

TEST_F(DownloadCommandTest, ALocalFileNeverRewritesABundleSharedByReuse) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  make_revision_tar(tmp_ / "rev2.tar", "other");
  ASSERT_TRUE(command().execute(local_file("d-1", tmp_ / "rev.tar")));
  auto reused = local_file("d-2", tmp_ / "rev2.tar");
  reused.reuse_archive_from_deployment_id = "d-1";
  ASSERT_TRUE(command().execute(reused));
  ASSERT_EQ(fs::hard_link_count(dir("d-1") / "bundle.tar"), 2u);

  ASSERT_TRUE(command().execute(local_file("d-2", tmp_ / "rev2.tar")));
  EXPECT_EQ(read_file(dir("d-1") / "bundle.tar"), read_file(tmp_ / "rev.tar"));
  EXPECT_EQ(read_file(dir("d-2") / "bundle.tar"), read_file(tmp_ / "rev2.tar"));
  EXPECT_EQ(fs::status(dir("d-2") / "bundle.tar").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DownloadCommandTest, ArchiveReuseCarriesTheETagForward) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  ASSERT_TRUE(command().execute(local_file("d-1", tmp_ / "rev.tar")));
  std::ofstream(dir("d-1") / ".bundle-etag") << "abc";
  auto s = local_file("d-2", tmp_ / "missing.tar");  // would fail if downloaded
  s.reuse_archive_from_deployment_id = "d-1";
  logging::CaptureLogs logs;
  ASSERT_TRUE(command().execute(s));
  EXPECT_EQ(read_file(dir("d-2") / ".bundle-source"), "archive-reuse");
  EXPECT_EQ(read_file(dir("d-2") / ".bundle-etag"), "abc");
  EXPECT_EQ(read_file(dir("d-2") / "deployment-archive" / "appspec.yml"), "version: 0.0");
  EXPECT_EQ(fs::hard_link_count(dir("d-2") / "bundle.tar"), 2u);
  EXPECT_TRUE(logs.contains("Reusing on-host archive instead of downloading"));
}

TEST_F(DownloadCommandTest, RefusedReuseFallsBackToADownload) {
  make_revision_tar(tmp_ / "rev.tar", "app");
  tmp_.write("root/dg-1/d-9/deployment-archive/other.txt", "no appspec here");
  struct Case {
    std::string source;
    std::string warning;
  };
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
  EXPECT_FALSE(is_valid_deployment_id("d-" + std::string(63, 'A')));
  EXPECT_TRUE(is_valid_deployment_id("d-" + std::string(62, 'A')));
}

// A TLS GitHub stand-in with a certificate from a CA made for this test.
class GitHubDownloadTest : public DownloadCommandTest {
 protected:
  void SetUp() override {
    const std::string d = tmp_.path().string();
    fs::create_directories(tmp_ / "cas");
    sh(
        fmt::format("cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out "
                    "cas/ca.pem -days 1 -subj /CN=VelmoraTestCA 2>/dev/null && "
                    "openssl req -new -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
                    "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null && "
                    "openssl x509 -req -in srv.csr -CA cas/ca.pem -CAkey ca.key -CAcreateserial "
                    "-out srv.pem -days 1 -copy_extensions copy 2>/dev/null",
                    d));
    make_revision_tar(tmp_ / "repo.tar", "acct-repo-abc123");
    setenv("ULVAX_SSL_CA_DIRECTORY", (tmp_ / "cas").string().c_str(), 1);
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
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args{
        "--cert",    (tmp_ / "srv.pem").string(),  "--key", (tmp_ / "srv.key").string(),
        "--archive", (tmp_ / "repo.tar").string(), "--log", (tmp_ / "requests.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<FakeServer>("github.py", args);
    setenv("VELMORA_GITHUB_API_URL", server_->url("https").c_str(), 1);
  }
  DeploymentSpec github(std::optional<std::string> token, std::optional<std::string> type) {
    GitHubRevision r{"acct", "repo", "abc123", token, type, !token.has_value()};
    return spec("d-1", r, RevisionSource::GitHub);
  }

  std::optional<std::string> saved_api_;
  std::unique_ptr<FakeServer> server_;
};

TEST_F(GitHubDownloadTest, PrivateRepositoryIsRetriedAfter10And30And90Seconds) {
  start({"--token", "s3cret-token", "--fail-first", "3", "--redirect"});
  logging::CaptureLogs logs;
  const auto r = command().execute(github("s3cret-token", "tar"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(clock_.sleeps(),
            (std::vector<std::chrono::milliseconds>{
                std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(90)}));
  EXPECT_EQ(read_file(dir("d-1") / "deployment-archive" / "appspec.yml"), "version: 0.0");
  const std::string requests = read_file(tmp_ / "requests.log");
  EXPECT_NE(requests.find("/repos/acct/repo/tarball/abc123 user-agent=velmora-agent/"
                          "2.1.0-9745926189 auth=yes"),
            std::string::npos)
      << requests;
  EXPECT_TRUE(logs.contains("Retrying download in 90 seconds (attempt 3/3)."));
  EXPECT_TRUE(logs.contains("Authenticated GitHub repository download requested."));
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("s3cret-token"), std::string::npos) << line;
  }
}

TEST_F(GitHubDownloadTest, WithoutABundleTypeTheZipArchiveIsFetchedAndUnpacked) {
  sh(
      fmt::format("cd '{}' && python3 -c \"import zipfile\n"
                  "with zipfile.ZipFile('repo.zip', 'w') as z:\n"
                  "    z.writestr('acct-repo-abc123/appspec.yml', 'version: 0.0')\"",
                  tmp_.path().string()));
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
    make_revision_tar(tmp_ / "rev.tar", "app");
    server_ = std::make_unique<FakeServer>(
        "object_store.py", std::vector<std::string>{"--key", "AKIDT:sk", "--object", "b", "k",
                                                    (tmp_ / "rev.tar").string()});
    ulvax_clients::BluvoClientConfig cfg;
    cfg.endpoint_override = server_->url();
    client_ = std::move(*ulvax_clients::BluvoClient::create(
        ulvax_clients::Credentials{
            "us-east-1", "q",
            ulvax_clients::CredentialMode{ulvax_clients::CredentialMode::IamUser{"AKIDT", "sk"}}},
        cfg, clock_));
  }
  std::string etag() const {
    std::string out;
    FILE* p = popen(fmt::format("md5sum '{}'", (tmp_ / "rev.tar").string()).c_str(), "r");
    char buf[64] = {};
    if (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
      out.assign(buf, 32);
    }
    if (p != nullptr) {
      pclose(p);
    }
    return out;
  }

  std::unique_ptr<FakeServer> server_;
  std::shared_ptr<const ulvax_clients::BluvoClient> client_;
};

TEST_F(BluvoDownloadTest, QuotedExpectedTagMatchesAndIsPersisted) {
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
  EXPECT_EQ(r.error().message(),
            "Expected deployment artifact bundle etag other but was "
            "actually " +
                etag());
  EXPECT_EQ(command().execute(s).error().message(),
            "Bluvo client not configured for Bluvo revision source");
}

}  // namespace
}  // namespace velmora::host_command
