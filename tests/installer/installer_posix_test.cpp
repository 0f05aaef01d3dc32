#include "installer/installer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "support/temp_dir.h"
#include "system/secure_files.h"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;
using application_specification::AppSpec;
using application_specification::FileExistsBehavior;
using ::testing::ElementsAre;
using testing::read_file;
using Kind = InstallerError::Kind;

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The access list as an operator reads it.
std::string getfacl(const fs::path& path) {
  const std::string command =
      fmt::format("getfacl --omit-header --absolute-names '{}' 2>&1", path.string());
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, n);
  }
  ::pclose(pipe);
  return out;
}

AppSpec spec(const std::string& body) {
  auto parsed = AppSpec::parse("version: 0.0\nos: linux\n" + body);
  EXPECT_TRUE(parsed) << parsed.error().text();
  return *parsed;
}

// An unpacked revision, an instructions directory and a destination root, all in one temp dir.
class InstallerTest : public ::testing::Test {
 protected:
  fs::path archive() const { return dir_ / "archive"; }
  fs::path instructions() const { return dir_ / "instructions"; }
  fs::path root() const { return dir_ / "root"; }

  void SetUp() override {
    fs::create_directories(instructions());
    fs::create_directories(root());
    dir_.write("archive/app/bin/run.sh", "#!/bin/sh\n");
    dir_.write("archive/app/conf/app.conf", "a=1\n");
    dir_.write("archive/app/top.txt", "top\n");
    fs::create_symlink("top.txt", archive() / "app" / "link.txt");
    dir_.write("archive/single.txt", "single\n");
  }

  Installer installer(FileExistsBehavior behavior = FileExistsBehavior::Disallow,
                      bool reject_traversal = false) const {
    config::HardeningConfig hardening;
    hardening.reject_path_traversal_in_bundle = reject_traversal;
    return Installer::with_options(archive(), instructions(), behavior, hardening);
  }
  Installer installer(const config::HardeningConfig& hardening) const {
    return Installer::with_options(archive(), instructions(), FileExistsBehavior::Disallow,
                                   hardening);
  }

  std::string files_section(std::string_view source, const fs::path& destination) const {
    return fmt::format("files:\n  - source: {}\n    destination: {}\n", source,
                       destination.string());
  }

  std::string cleanup() const { return read_file(instructions() / "g1-cleanup"); }

  testing::TempDir dir_;
};

TEST_F(InstallerTest, InstallsATreeWithItsInstructionsAndCleanupFiles) {
  fs::last_write_time(archive() / "app" / "top.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  const fs::path dest = root() / "srv" / "app";
  auto ok = installer().install(
      "g1", spec(files_section("/app", dest) + fmt::format("  - source: single.txt\n"
                                                           "    destination: {}\n",
                                                           (root() / "etc").string())));
  ASSERT_TRUE(ok) << ok.error().text();

  EXPECT_EQ(read_file(dest / "conf" / "app.conf"), "a=1\n");
  EXPECT_EQ(read_file(dest / "bin" / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(root() / "etc" / "single.txt"), "single\n");
  ASSERT_TRUE(fs::is_symlink(dest / "link.txt"));
  EXPECT_EQ(fs::read_symlink(dest / "link.txt"), "top.txt");
  EXPECT_EQ(fs::last_write_time(dest / "top.txt"),
            fs::last_write_time(archive() / "app" / "top.txt"));

  // The instructions file: sorted keys, two-space indent, no final line end.
  const std::string json_text = read_file(instructions() / "g1-install.json");
  EXPECT_NE(json_text.back(), '\n');
  auto document = nlohmann::json::parse(json_text);
  EXPECT_EQ(document.dump(2), json_text);
  const auto& list = document.at("instructions");
  // Ancestors first, then the tree in listing order, then the single file's directory and copy.
  EXPECT_EQ(list.at(0),
            (nlohmann::json{{"directory", (root() / "srv").string()}, {"type", "mkdir"}}));
  EXPECT_EQ(list.at(1), (nlohmann::json{{"directory", dest.string()}, {"type", "mkdir"}}));
  std::vector<std::string> copies;
  for (const auto& item : list) {
    if (item.at("type") == "copy") {
      copies.push_back(item.at("destination"));
    }
  }
  EXPECT_THAT(copies, ::testing::UnorderedElementsAre(
                          (dest / "conf" / "app.conf").string(), (dest / "bin" / "run.sh").string(),
                          (dest / "top.txt").string(), (dest / "link.txt").string(),
                          (root() / "etc" / "single.txt").string()));
  EXPECT_EQ(list.back(), (nlohmann::json{{"destination", (root() / "etc" / "single.txt").string()},
                                         {"source", (archive() / "single.txt").string()},
                                         {"type", "copy"}}));

  // The clean-up file names every created path once, in execution order, each line ended.
  std::string expected_cleanup;
  for (const auto& item : list) {
    expected_cleanup +=
        std::string(item.contains("directory") ? item.at("directory") : item.at("destination")) +
        "\n";
  }
  EXPECT_EQ(cleanup(), expected_cleanup);
  struct stat st {};
  ASSERT_EQ(::stat((instructions() / "g1-install.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(InstallerTest, RestrictedInstructionsFileIsOwnerOnly) {
  ASSERT_TRUE(installer().with_restrict_permissions(true).install("g1", spec("")));
  EXPECT_EQ(read_file(instructions() / "g1-install.json"), "{\n  \"instructions\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat((instructions() / "g1-install.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cleanup(), "");
}

TEST_F(InstallerTest, NextInstallOfTheGroupRemovesThePreviousOne) {
  const fs::path dest = root() / "srv";
  ASSERT_TRUE(installer().install("g1", spec(files_section("app", dest))));
  // Something not installed by the agent lands in one of the installed directories.
  dir_.write("root/srv/conf/foreign.txt", "mine");

  fs::remove_all(archive() / "app");
  dir_.write("archive/app/new.txt", "new");
  auto ok = installer().install("g1", spec(files_section("app", dest)));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(fs::exists(dest / "bin"));
  EXPECT_FALSE(fs::exists(dest / "top.txt"));
  EXPECT_FALSE(fs::is_symlink(dest / "link.txt"));
  EXPECT_FALSE(fs::exists(dest / "conf" / "app.conf"));
  EXPECT_EQ(read_file(dest / "conf" / "foreign.txt"), "mine");
  EXPECT_EQ(read_file(dest / "new.txt"), "new");
  // The destination directory stayed (it still holds the foreign file), so it is not planned.
  EXPECT_EQ(cleanup(), (dest / "new.txt").string() + "\n");

  // A different group has its own files.
  ASSERT_TRUE(installer().install("g2", spec("")));
  EXPECT_TRUE(fs::exists(dest / "new.txt"));
}

TEST_F(InstallerTest, ExistingFilesFollowTheEffectiveBehaviour) {
  const fs::path dest = root() / "etc";
  dir_.write("root/etc/single.txt", "old");
  const std::string files = files_section("single.txt", dest);

  auto refused = installer(FileExistsBehavior::Disallow).install("g1", spec(files));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InstallerError::file_exists((dest / "single.txt").string()));
  EXPECT_FALSE(fs::exists(instructions() / "g1-install.json"));
  EXPECT_FALSE(fs::exists(instructions() / "g1-cleanup"));

  ASSERT_TRUE(installer(FileExistsBehavior::Retain).install("g1", spec(files)));
  EXPECT_EQ(read_file(dest / "single.txt"), "old");
  EXPECT_EQ(read_file(instructions() / "g1-install.json"), "{\n  \"instructions\": []\n}");

  ASSERT_TRUE(installer(FileExistsBehavior::Overwrite).install("g2", spec(files)));
  EXPECT_EQ(read_file(dest / "single.txt"), "single\n");

  // The AppSpec's own setting wins over the deployment's.
  dir_.write("root/etc/single.txt", "old again");
  ASSERT_TRUE(installer(FileExistsBehavior::Disallow)
                  .install("g3", spec("file_exists_behavior: OVERWRITE\n" + files)));
  EXPECT_EQ(read_file(dest / "single.txt"), "single\n");
  dir_.write("root/etc/single.txt", "kept");
  fs::remove(instructions() / "g4-cleanup");
  ASSERT_TRUE(installer(FileExistsBehavior::Overwrite)
                  .install("g4", spec("file_exists_behavior: RETAIN\n" + files)));
  EXPECT_EQ(read_file(dest / "single.txt"), "kept");
}

TEST_F(InstallerTest, OverwriteReplacesALinkInsteadOfWritingThroughIt) {
  dir_.write("outside.txt", "precious");
  fs::create_directories(root() / "etc");
  fs::create_symlink(dir_ / "outside.txt", root() / "etc" / "single.txt");
  ASSERT_TRUE(installer(FileExistsBehavior::Overwrite)
                  .install("g1", spec(files_section("single.txt", root() / "etc"))));
  EXPECT_EQ(read_file(dir_ / "outside.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(root() / "etc" / "single.txt"));
  EXPECT_EQ(read_file(root() / "etc" / "single.txt"), "single\n");
}

TEST_F(InstallerTest, AnInterruptedInstallIsUndoneByTheNextOne) {
  // A named pipe cannot be copied: the install stops there, after the files before it.
  dir_.write("archive/crash/a.txt", "a");
  dir_.write("archive/crash/b.txt", "b");
  ASSERT_EQ(::mkfifo((archive() / "crash" / "pipe").c_str(), 0600), 0);
  const fs::path dest = root() / "crash";
  auto failed = installer().install("g1", spec(files_section("crash", dest)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::IoFailure);

  // Every complete line names something that exists now, and everything created is named.
  std::vector<std::string> lines;
  std::string text = cleanup();
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), dest.string());
  // Recorded before its copy was tried (with the rest of its batch).
  EXPECT_NE(std::find(lines.begin(), lines.end(), (dest / "pipe").string()), lines.end());
  for (const fs::path& created : fs::directory_iterator(dest)) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), created.string()), lines.end()) << created;
  }

  fs::remove(archive() / "crash" / "pipe");
  ASSERT_TRUE(installer().install("g1", spec("")));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(InstallerTest, CleanupSkipsIncompleteAndMalformedLines) {
  for (std::string_view name : {"root/a", "root/b", "root/c", "root/kept/file"}) {
    dir_.write(name, "");
  }
  const std::string r = root().string();
  using namespace std::string_literals;
  const std::string lines = r + "/kept\n" + r + "/a\n   \n" + "..\\x\n" + "semanage\0-a foo\n"s +
                            r + "/b\n" + r + "/missing\n" + r + "/bad\0name\n"s + r + "/c";
  dir_.write("instructions/g1-cleanup", lines);
  logging::CaptureLogs logs;
  auto ok = installer().install("g1", spec(""));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_FALSE(fs::exists(root() / "b"));
  EXPECT_TRUE(fs::exists(root() / "c"));  // its line had no line feed
  EXPECT_TRUE(fs::exists(root() / "kept" / "file"));
  std::size_t malformed = 0;
  for (const logging::Event& event : logs.events()) {
    malformed += event.message == "Skipping malformed cleanup entry" ? 1u : 0u;
  }
  EXPECT_EQ(malformed, 2u);
  EXPECT_TRUE(logs.contains("Executing 8 cleanup commands"));
}

TEST_F(InstallerTest, CleanupRemovesEachPathExactlyAsRecorded) {
  dir_.write("archive/cfg/config ", "agent's");
  dir_.write("archive/cfg/ config", "agent's");
  dir_.write("root/etc/config", "user's own");
  ASSERT_TRUE(installer().install("g1", spec(files_section("cfg", root() / "etc"))));
  ASSERT_TRUE(installer().install("g1", spec("")));
  EXPECT_FALSE(fs::exists(root() / "etc" / "config "));
  EXPECT_FALSE(fs::exists(root() / "etc" / " config"));
  EXPECT_EQ(read_file(root() / "etc" / "config"), "user's own");
}

TEST_F(InstallerTest, CleanupFileThatIsADirectoryFailsTheInstall) {
  fs::create_directories(instructions() / "g1-cleanup");
  logging::CaptureLogs logs;
  auto failed = installer().install("g1", spec(""));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::IoFailure);
  EXPECT_FALSE(fs::exists(instructions() / "g1-install.json"));
}

TEST_F(InstallerTest, PathTraversalIsRefusedOnlyWhenAskedTo) {
  dir_.write("escaped/x", "outside the archive");
  const std::string escaping = files_section("../escaped/x", root() / "out");
  auto refused = installer(FileExistsBehavior::Disallow, true).install("g1", spec(escaping));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            InstallerError::source_escapes_archive("../escaped/x", archive().string()));
  EXPECT_FALSE(fs::exists(instructions() / "g1-install.json"));

  const std::string climbing = "files:\n  - source: single.txt\n    destination: a/../../b\n";
  auto climbed = installer(FileExistsBehavior::Disallow, true).install("g1", spec(climbing));
  ASSERT_FALSE(climbed);
  EXPECT_EQ(climbed.error(), InstallerError::destination_climbs_above_root("a/../../b"));

  ASSERT_TRUE(installer().install("g1", spec(escaping)));
  EXPECT_EQ(read_file(root() / "out" / "x"), "outside the archive");
}

TEST_F(InstallerTest, PlanningRefusesBadSourcesAndPermissionConflicts) {
  auto no_name = installer().plan(spec(files_section("app/..", root())));
  // "app/.." names the archive directory itself, which is a directory: copied as a tree.
  EXPECT_TRUE(no_name);
  auto missing_name = installer().plan(spec(files_section("nothing/..", root())));
  ASSERT_FALSE(missing_name);
  EXPECT_EQ(missing_name.error(), InstallerError::source_without_file_name("nothing/.."));

  const fs::path dest = root() / "srv";
  const std::string twice =
      files_section("app", dest) + fmt::format(
                                       "permissions:\n  - object: {}\n  - object: {}\n"
                                       "    pattern: \"*.txt\"\n",
                                       dest.string(), dest.string());
  auto duplicate = installer().plan(spec(twice));
  ASSERT_FALSE(duplicate);
  // Both entries claim top.txt and link.txt; whichever is met first is named.
  EXPECT_EQ(duplicate.error().kind(), Kind::DuplicatePermission);

  const std::string file_object =
      files_section("single.txt", dest) +
      fmt::format("permissions:\n  - object: {}\n    pattern: \"*.txt\"\n",
                  (dest / "single.txt").string());
  auto bad_pattern = installer().plan(spec(file_object));
  ASSERT_FALSE(bad_pattern);
  EXPECT_EQ(bad_pattern.error().text(),
            "IO error: " + application_specification::ParseError::invalid_pattern(
                               (dest / "single.txt").string(), "*.txt")
                               .text());
}

TEST_F(InstallerTest, RefusesDestinationsThatCannotBeRecorded) {
  dir_.write("archive/odd/line\nbreak", "x");
  auto refused = installer().install("g1", spec(files_section("odd", root() / "odd")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InstallerError::unrecordable_path(
                                 "destination", (root() / "odd/line\nbreak").string()));
  EXPECT_FALSE(fs::exists(root() / "odd"));

  // A name that is not UTF-8 cannot be written to the instructions file, so nothing is installed.
  fs::remove_all(archive() / "odd");
  dir_.write("archive/odd/bad\xff", "x");
  refused = installer().install("g1", spec(files_section("odd", root() / "odd")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::JsonFailure);
  EXPECT_FALSE(fs::exists(root() / "odd"));
}

// Installs of two groups may both plan a missing parent; whichever creates it second finds it.
// Its line was written before the attempt, and is taken back so no clean-up removes it.
TEST(ExecuteAll, ADirectoryMadeMeanwhileIsSuccessAndItsLineTakenBack) {
  testing::TempDir dir;
  auto file = system::create_file_secure(dir / "cleanup");
  ASSERT_TRUE(file);
  CleanupWriter cleanup(std::move(*file), dir / "cleanup");
  fs::create_directories(dir / "theirs");
  DestinationTree tree({});
  CopyWorkers copier(1);
  const std::vector<Command> commands = {MakeDirectoryCommand{dir / "theirs"},
                                         MakeDirectoryCommand{dir / "mine"}};
  ASSERT_TRUE(execute_all(commands, cleanup, tree, copier));
  EXPECT_EQ(read_file(dir / "cleanup"), std::string((dir / "theirs").string().size(), '\0') + "\n" +
                                            (dir / "mine").string() + "\n");
  dir.write("file", "");
  fs::create_directory_symlink(dir / "theirs", dir / "link");
  for (const fs::path& taken : {dir / "file", dir / "link"}) {
    const std::vector<Command> one = {MakeDirectoryCommand{taken}};
    auto refused = execute_all(one, cleanup, tree, copier);
    ASSERT_FALSE(refused) << taken;
    EXPECT_EQ(refused.error().text(), "IO error: File exists: " + taken.string());
  }

  // The clean-up skips the taken-back line without a word and keeps their directory.
  logging::CaptureLogs logs;
  ASSERT_TRUE(Installer(dir / "archive", dir.path(), FileExistsBehavior::Disallow)
                  .execute_cleanup(dir / "cleanup"));
  EXPECT_TRUE(fs::is_directory(dir / "theirs"));
  EXPECT_FALSE(fs::exists(dir / "mine"));
  EXPECT_FALSE(logs.contains("Skipping malformed cleanup entry"));
}

// A directory is named in the clean-up file before it is made: a failure (a full disk, here a
// name too long) in between leaves a line that finds nothing, never a directory without a line.
TEST_F(InstallerTest, ADirectoryIsRecordedBeforeItIsMade) {
  const fs::path made = root() / "made";
  const fs::path refused = made / std::string(300, 'x');
  auto failed = installer().install("g1", spec(files_section("single.txt", refused)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            InstallerError::io_failure(std::make_error_code(std::errc::filename_too_long),
                                       refused.string()));
  EXPECT_THAT(cleanup(), ::testing::StartsWith(made.string() + "\n" + refused.string() + "\n"));
  ASSERT_TRUE(installer().install("g1", spec("")));
  EXPECT_FALSE(fs::exists(made));
}

// A source or destination holding a NUL byte or a line break fails before the previous install
// is cleaned up and before anything is written.
TEST_F(InstallerTest, PathsWithNulOrLineBreaksAreRefusedBeforeAnythingChanges) {
  ASSERT_TRUE(installer().install("g1", spec(files_section("single.txt", root() / "etc"))));
  const std::string installed = cleanup();
  struct Case {
    std::string files;
    InstallerError error;
  };
  const std::string dest = (root() / "etc").string();
  const std::vector<Case> cases = {
      {fmt::format("  - source: single.txt\n    destination: \"{}/a\\0b\"\n", dest),
       InstallerError::unrecordable_path("destination", dest + std::string("/a\0b", 4))},
      {fmt::format("  - source: single.txt\n    destination: \"{}/a\\nb\"\n", dest),
       InstallerError::unrecordable_path("destination", dest + "/a\nb")},
      {fmt::format("  - source: \"single.txt\\0.sh\"\n    destination: {}\n", dest),
       InstallerError::unrecordable_path("source", std::string("single.txt\0.sh", 14))},
      {fmt::format("  - source: \"app\\r\"\n    destination: {}\n", dest),
       InstallerError::unrecordable_path("source", "app\r")},
  };
  for (const Case& c : cases) {
    auto refused = installer().install("g1", spec("files:\n" + c.files));
    ASSERT_FALSE(refused) << c.files;
    EXPECT_EQ(refused.error(), c.error) << c.files;
    EXPECT_TRUE(fs::exists(root() / "etc" / "single.txt")) << c.files;
    EXPECT_EQ(cleanup(), installed) << c.files;
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "etc"), fs::directory_iterator()), 1)
        << c.files;
  }
}

// The copier resolves every destination directory again: a directory renamed away (and another
// one put in its place) between two copies never receives the rest of the files.
TEST(ExecuteAll, ADirectoryRenamedBetweenTwoCopiesStopsTheInstall) {
  testing::TempDir dir;
  dir.write("src/a", "a");
  dir.write("src/b", "b");
  auto file = system::create_file_secure(dir / "cleanup");
  ASSERT_TRUE(file);
  CleanupWriter cleanup(std::move(*file), dir / "cleanup");
  const fs::path dest = dir / "dest";
  DestinationTree tree({dest});
  CopyWorkers copier(1);
  const std::vector<Command> first = {MakeDirectoryCommand{dest}, MakeDirectoryCommand{dest / "d"},
                                      CopyCommand{dir / "src/a", dest / "d" / "a"}};
  ASSERT_TRUE(execute_all(first, cleanup, tree, copier));
  fs::rename(dest / "d", dest / "renamed");
  fs::create_directory(dest / "d");
  const std::vector<Command> second = {CopyCommand{dir / "src/b", dest / "d" / "b"}};
  auto refused = execute_all(second, cleanup, tree, copier);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InstallerError::path_replaced((dest / "d").string()));
  EXPECT_FALSE(fs::exists(dest / "renamed" / "b"));
  EXPECT_FALSE(fs::exists(dest / "d" / "b"));
}

// What a tree holds, as text: each entry's path below `root`, mode, and content, link target or
// modification time.
std::vector<std::string> tree_listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const struct stat st = status_of(e.path());
    std::string line =
        fmt::format("{} {:o} ", e.path().lexically_relative(root).string(), st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      line += fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      line += fmt::format("{} {}", read_file(e.path()), st.st_mtim.tv_sec);
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A revision of 40 directories of 30 files each, spread over several batches.
void write_wide_revision(const testing::TempDir& dir, const fs::path& at) {
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 30; ++f) {
      const fs::path file =
          dir.write(fmt::format("{}/d{}/sub/f{}", at.lexically_relative(dir.path()).string(), d, f),
                    fmt::format("{} {}", d, f));
      fs::permissions(file, f % 2 == 0 ? fs::perms(0640) : fs::perms(0755));
      fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(d + f));
    }
  }
  fs::create_symlink("d0/sub/f1", at / "link");
}

TEST_F(InstallerTest, OneCopyThreadOrFourInstallTheSameTreeAndCleanupFile) {
  write_wide_revision(dir_, archive() / "wide");
  std::vector<std::string> cleanups;
  std::vector<std::vector<std::string>> trees;
  for (const std::size_t threads : {1u, 4u}) {
    const fs::path dest = root() / fmt::format("t{}", threads) / "app";
    const std::string group = fmt::format("g{}", threads);
    auto ok =
        installer().with_copy_threads(threads).install(group, spec(files_section("wide", dest)));
    ASSERT_TRUE(ok) << ok.error().text();
    trees.push_back(tree_listing(dest));
    std::string lines = read_file(instructions() / (group + "-cleanup"));
    for (std::size_t at; (at = lines.find(dest.parent_path().string())) != std::string::npos;) {
      lines.replace(at, dest.parent_path().string().size(), "T");
    }
    cleanups.push_back(lines);
  }
  EXPECT_EQ(trees[0].size(), 40u * 31 + 40 + 1);
  EXPECT_EQ(trees[1], trees[0]);
  EXPECT_EQ(cleanups[1], cleanups[0]);
}

// Two copies in the middle fail (a directory stands where each file goes). With four workers the
// later one is under way before the earlier fails, and may fail first (the pool's own test forces
// that order); the install still reports the earlier, as a copy in order does, and its clean-up
// file names everything made, so the next install removes it all.
TEST(ExecuteAll, AFailureAmongParallelCopiesIsTheOneACopyInOrderStopsAt) {
  testing::TempDir dir;
  write_wide_revision(dir, dir / "src");
  const fs::path dest = dir / "dest";
  // Both in the second batch of lines.
  const std::vector<std::string> obstacles = {"d3/sub/f7", "d5/sub/f20"};
  std::vector<InstallerError> errors;
  for (const std::size_t threads : {1u, 4u}) {
    for (const std::string& obstacle : obstacles) {
      fs::create_directories(dest / obstacle / "theirs");
    }
    std::vector<Command> commands;
    for (int d = 0; d < 40; ++d) {
      const fs::path sub = fs::path(fmt::format("d{}", d)) / "sub";
      if (!fs::exists(dest / sub)) {
        commands.push_back(MakeDirectoryCommand{dest / fmt::format("d{}", d)});
        commands.push_back(MakeDirectoryCommand{dest / sub});
      }
      for (int f = 0; f < 30; ++f) {
        const fs::path file = sub / fmt::format("f{}", f);
        commands.push_back(CopyCommand{dir / "src" / file, dest / file});
      }
    }
    auto file = system::create_file_secure(dir / "cleanup");
    ASSERT_TRUE(file);
    CleanupWriter cleanup(std::move(*file), dir / "cleanup");
    DestinationTree tree({dest});
    CopyWorkers workers(threads);
    std::mutex mutex;
    std::condition_variable changed;
    bool later_tried = false;
    workers.set_before_copy([&](const CopyCommand& copy) {
      if (threads == 1) {
        return;
      }
      // The earlier obstacle's copy waits until the later one's has been handed out.
      std::unique_lock lock(mutex);
      if (copy.destination == dest / obstacles[1]) {
        later_tried = true;
        changed.notify_all();
      } else if (copy.destination == dest / obstacles[0]) {
        changed.wait_for(lock, std::chrono::minutes(2), [&] { return later_tried; });
      }
    });
    auto failed = execute_all(commands, cleanup, tree, workers);
    ASSERT_FALSE(failed) << threads;
    errors.push_back(failed.error());

    const std::string lines = read_file(dir / "cleanup");
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      const bool theirs = e.path().string().find("/theirs") != std::string::npos ||
                          std::any_of(obstacles.begin(), obstacles.end(), [&](const auto& o) {
                            return e.path() == dest / o || e.path() == (dest / o).parent_path() ||
                                   e.path() == (dest / o).parent_path().parent_path();
                          });
      if (!theirs) {
        EXPECT_NE(lines.find(e.path().string() + "\n"), std::string::npos) << e.path();
      }
    }
    ASSERT_TRUE(Installer(dir / "src", dir.path(), FileExistsBehavior::Overwrite)
                    .execute_cleanup(dir / "cleanup"));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      left.push_back(e.path().lexically_relative(dest).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre("d3", "d3/sub", "d3/sub/f7", "d3/sub/f7/theirs", "d5", "d5/sub",
                                  "d5/sub/f20", "d5/sub/f20/theirs"))
        << threads;
    fs::remove_all(dest);
  }
  EXPECT_EQ(errors[0].kind(), Kind::IoFailure);
  EXPECT_NE(errors[0].text().find(obstacles[0]), std::string::npos) << errors[0].text();
  EXPECT_EQ(errors[1], errors[0]);
}

TEST(ExecuteAll, CopiesRunSideBySide) {
  testing::TempDir dir;
  std::vector<Command> commands = {MakeDirectoryCommand{dir / "dest"}};
  for (int f = 0; f < 8; ++f) {
    const std::string name = fmt::format("f{}", f);
    commands.push_back(CopyCommand{dir.write("src/" + name, name), dir / "dest" / name});
  }
  auto file = system::create_file_secure(dir / "cleanup");
  ASSERT_TRUE(file);
  CleanupWriter cleanup(std::move(*file), dir / "cleanup");
  DestinationTree tree({dir / "dest"});
  CopyWorkers workers(4);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool all_four = false;
  workers.set_before_copy([&](const CopyCommand&) {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    // Four copies inside at once, which only copies on four threads can be.
    all_four = changed.wait_for(lock, std::chrono::minutes(2), [&] { return inside >= 4; });
  });
  ASSERT_TRUE(execute_all(commands, cleanup, tree, workers));
  EXPECT_TRUE(all_four);
  EXPECT_EQ(read_file(dir / "dest" / "f7"), "f7");
}

// As deep as a path may go: each level costs the same, whatever lies above it.
TEST_F(InstallerTest, ANineteenHundredLevelTreeInstallsAndIsRemoved) {
  fs::path relative = "deep";
  fs::create_directory(archive() / relative);
  for (int level = 0; level < 1900; ++level) {
    relative /= "d";
    ASSERT_TRUE(fs::create_directory(archive() / relative)) << level;
  }
  dir_.write((fs::path("archive") / relative / "leaf").string(), "bottom");
  auto ok = installer().install("g1", spec(files_section("deep", root() / "deep")));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(read_file(root() / relative / "leaf"), "bottom");
  ASSERT_TRUE(installer().install("g1", spec("")));
  EXPECT_FALSE(fs::exists(root() / "deep"));
}

TEST_F(InstallerTest, DirectoryLinkLoopsEndInAnError) {
  fs::create_directory_symlink("..", archive() / "app" / "conf" / "up");
  auto refused = installer().install("g1", spec(files_section("app", root() / "loop")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::IoFailure);
}

// Owners, modes and acls are real only as root: as anyone else chown refuses.
class LinuxPermissionsTest : public InstallerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "applying owners needs root";
    }
    InstallerTest::SetUp();
  }
};

TEST_F(LinuxPermissionsTest, AppliesOwnerGroupModeAndAclsAndTheNextInstallStillRemovesAll) {
  const fs::path dest = root() / "srv";
  const std::string body = files_section("app", dest) + fmt::format(R"(permissions:
  - object: {0}/conf
    type: [file]
    owner: nobody
    group: nogroup
    mode: 640
    acls: [u:nobody:rw, g:nogroup:r-x]
  - object: {0}
    pattern: bin
    type: [directory]
    owner: nobody
    mode: 750
    acls: ["d:u:nobody:rwx"]
)",
                                                                    dest.string());
  auto ok = installer().install("g1", spec(body));
  ASSERT_TRUE(ok) << ok.error().text();

  const struct stat conf = status_of(dest / "conf" / "app.conf");
  EXPECT_EQ(conf.st_uid, 65534u);
  EXPECT_EQ(conf.st_gid, 65534u);
  // The group bits show the mask, recomputed over the named entries as setfacl does.
  EXPECT_EQ(conf.st_mode & 07777, 0670u);
  EXPECT_EQ(getfacl(dest / "conf" / "app.conf"),
            "user::rw-\nuser:nobody:rw-\ngroup::r--\ngroup:nogroup:r-x\nmask::rwx\nother::---\n\n");
  const struct stat bin = status_of(dest / "bin");
  EXPECT_EQ(bin.st_uid, 65534u);
  EXPECT_EQ(bin.st_gid, 0u);
  EXPECT_EQ(bin.st_mode & 07777, 0750u);
  EXPECT_EQ(getfacl(dest / "bin"),
            "user::rwx\ngroup::r-x\nother::---\ndefault:user::rwx\ndefault:user:nobody:rwx\n"
            "default:group::r-x\ndefault:mask::rwx\ndefault:other::---\n\n");
  // Paths no entry covers keep what the copy gave them.
  EXPECT_EQ(status_of(dest / "top.txt").st_uid, 0u);
  EXPECT_EQ(status_of(dest / "conf").st_uid, 0u);

  ASSERT_TRUE(installer().install("g1", spec("")));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(LinuxPermissionsTest, EntriesThisHostCannotHonourFailBeforeAnythingChanges) {
  const fs::path dest = root() / "srv";
  struct Case {
    std::string entry;
    std::function<void(config::HardeningConfig&)> configure;
    InstallerError error;
  };
  const std::string object = (dest / "conf").string();
  const std::vector<Case> cases = {
      {"owner: no-such-user", {}, InstallerError::unknown_owner(object, "no-such-user")},
      {"group: no-such-group", {}, InstallerError::unknown_group(object, "no-such-group")},
      {"acls: [u:nobody:r, g:no-such-group:rw]",
       {},
       InstallerError::unknown_acl_name(object, "g:no-such-group:rw-", "no-such-group")},
      {"mode: 4755",
       [](config::HardeningConfig& h) { h.reject_unsafe_permissions_in_bundle = true; },
       InstallerError::unsafe_mode(object, "4755")},
      {"mode: 2755",
       [](config::HardeningConfig& h) { h.reject_unsafe_permissions_in_bundle = true; },
       InstallerError::unsafe_mode(object, "2755")},
      {"context: {type: unconfined_t}",
       [](config::HardeningConfig& h) { h.reject_unconfined_selinux_in_bundle = true; },
       InstallerError::unconfined_context(object, "unconfined_t")},
  };
  // A first install whose files the refused one must not clean away.
  ASSERT_TRUE(installer().install("g1", spec(files_section("single.txt", root() / "etc"))));
  for (const Case& c : cases) {
    config::HardeningConfig hardening;
    if (c.configure) {
      c.configure(hardening);
    }
    const std::string body = files_section("app", dest) +
                             fmt::format("permissions:\n  - object: {}\n    {}\n", object, c.entry);
    auto refused = installer(hardening).install("g1", spec(body));
    ASSERT_FALSE(refused) << c.entry;
    EXPECT_EQ(refused.error(), c.error) << c.entry;
    EXPECT_THAT(refused.error().text(), ::testing::HasSubstr(c.error.values().back())) << c.entry;
    EXPECT_FALSE(fs::exists(dest)) << c.entry;
    EXPECT_TRUE(fs::exists(root() / "etc" / "single.txt")) << c.entry;
  }
}

TEST_F(LinuxPermissionsTest, HardeningSwitchesLeaveOutWhatTheyCover) {
  const fs::path dest = root() / "srv";
  const std::string body = files_section("app", dest) + fmt::format(
                                                            "permissions:\n  - object: {}\n"
                                                            "    type: [file]\n"
                                                            "    owner: no-such-user\n"
                                                            "    mode: 4711\n",
                                                            (dest / "bin").string());
  config::HardeningConfig hardening;
  hardening.ignore_ownership_in_bundle = true;
  auto ok = installer(hardening).install("g1", spec(body));
  ASSERT_TRUE(ok) << ok.error().text();
  const struct stat run = status_of(dest / "bin" / "run.sh");
  EXPECT_EQ(run.st_uid, 0u);
  // Without reject_unsafe_permissions_in_bundle the AppSpec may set set-user-id.
  EXPECT_EQ(run.st_mode & 07777, 04711u);
}

TEST_F(LinuxPermissionsTest, LinksAreFollowedOnlyWhenAllowed) {
  dir_.write("outside.txt", "host file");
  fs::permissions(dir_ / "outside.txt", fs::perms(0644));
  fs::create_symlink(dir_ / "outside.txt", archive() / "app" / "conf" / "host-link");
  const fs::path dest = root() / "srv";
  const std::string body = files_section("app", dest) + fmt::format(
                                                            "permissions:\n  - object: {}\n"
                                                            "    owner: nobody\n"
                                                            "    mode: 600\n",
                                                            (dest / "conf").string());

  config::HardeningConfig strict;
  strict.reject_symlink_permission_targets = true;
  logging::CaptureLogs logs;
  auto ok = installer(strict).install("g1", spec(body));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(status_of(dir_ / "outside.txt").st_mode & 07777, 0644u);
  EXPECT_EQ(status_of(dir_ / "outside.txt").st_uid, 0u);
  // The link itself gets the owner; the mode a link cannot carry is left out, with a warning.
  EXPECT_EQ(status_of(dest / "conf" / "host-link").st_uid, 65534u);
  EXPECT_TRUE(logs.contains("Mode and acls are not applied to a symbolic link"));
  EXPECT_EQ(status_of(dest / "conf" / "app.conf").st_mode & 07777, 0600u);

  // Without the switch the link is followed, as chmod and chown follow it.
  ASSERT_TRUE(installer().install("g1", spec(body)));
  EXPECT_EQ(status_of(dir_ / "outside.txt").st_mode & 07777, 0600u);
  EXPECT_EQ(status_of(dir_ / "outside.txt").st_uid, 65534u);

  // An entry whose object is itself a link on the host is refused before anything is copied.
  fs::create_directories(root() / "real");
  fs::create_directory_symlink(root() / "real", root() / "linked");
  const std::string through =
      files_section("app", root() / "linked") +
      fmt::format("permissions:\n  - object: {}\n    mode: 600\n", (root() / "linked").string());
  auto refused = installer(strict).install("g2", spec(through));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            InstallerError::symlink_permission_target((root() / "linked").string()));
  EXPECT_TRUE(fs::is_empty(root() / "real"));
}

// An AppSpec may hand an installed directory to a user; that user must not be able to turn the
// next clean-up, which runs as root, against files the agent never created.
TEST_F(LinuxPermissionsTest, CleanupDoesNotFollowALinkAUserPlanted) {
  const fs::path dest = root() / "srv";
  const std::string body =
      files_section("app", dest) +
      fmt::format("permissions:\n  - object: {}\n    type: [directory]\n    owner: nobody\n",
                  root().string());
  ASSERT_TRUE(installer().install("g1", spec(body)));
  ASSERT_EQ(status_of(dest).st_uid, 65534u);

  // What the user "nobody" can do in its own directory: swap conf for a link of its own.
  dir_.write("victim/app.conf", "not the agent's");
  fs::rename(dest / "conf", dest / "conf.old");
  fs::create_directory_symlink(dir_ / "victim", dest / "conf");
  ASSERT_EQ(::lchown((dest / "conf").c_str(), 65534, 65534), 0);

  logging::CaptureLogs logs;
  ASSERT_TRUE(installer().install("g1", spec("")));
  EXPECT_EQ(read_file(dir_ / "victim" / "app.conf"), "not the agent's");
  EXPECT_TRUE(logs.contains(
      "Skipping cleanup entry reached through a link another user could have placed"));
  // Everything else the first install created is gone.
  EXPECT_FALSE(fs::exists(dest / "top.txt"));
  EXPECT_FALSE(fs::exists(dest / "bin"));
}

// The application's user owns the directory a site is installed into and may rename anything in
// it while the install runs. Between the copies and the permission step it swaps a directory for
// a link to a host directory, or for a directory of its own: owner and mode must never land
// there, and the install stops naming the path.
TEST_F(LinuxPermissionsTest, PermissionsNeverFollowADirectorySwappedAfterTheCopies) {
  const fs::path srv = root() / "srv";
  const fs::path dest = srv / "site";
  fs::create_directories(srv);
  ASSERT_EQ(::chown(srv.c_str(), 65534, 65534), 0);
  dir_.write("victim/app.conf", "host file");
  fs::permissions(dir_ / "victim" / "app.conf", fs::perms(0644));
  const std::string body = files_section("app", dest) + fmt::format(
                                                            "permissions:\n  - object: {}\n"
                                                            "    owner: nobody\n"
                                                            "    mode: 600\n",
                                                            dest.string());
  struct Case {
    fs::path swapped;
    bool with_link;
  };
  const std::vector<Case> cases = {{dest / "conf", true}, {dest, true}, {dest / "conf", false}};
  for (const Case& c : cases) {
    fs::remove_all(dest);
    fs::remove(instructions() / "g1-cleanup");
    auto swap = [&](std::string_view step, const fs::path&) {
      if (step != "copied") {
        return;
      }
      fs::rename(c.swapped, c.swapped.string() + ".old");
      if (c.with_link) {
        fs::create_directory_symlink(dir_ / "victim", c.swapped);
        ASSERT_EQ(::lchown(c.swapped.c_str(), 65534, 65534), 0);
      } else {
        fs::create_directory(c.swapped);
        fs::copy_file(dir_ / "victim" / "app.conf", c.swapped / "app.conf");
      }
    };
    auto refused = installer().with_step_hook(swap).install("g1", spec(body));
    ASSERT_FALSE(refused) << c.swapped;
    // Whichever covered path comes first names the swapped one: as a link not followed, or as
    // an object other than the one the install made.
    EXPECT_THAT(refused.error().kind(), ::testing::AnyOf(Kind::IoFailure, Kind::PathReplaced));
    EXPECT_THAT(refused.error().text(), ::testing::HasSubstr(c.swapped.string())) << c.swapped;
    if (!c.with_link) {
      EXPECT_EQ(refused.error(), InstallerError::path_replaced(c.swapped.string()));
    }
    const struct stat victim = status_of(dir_ / "victim" / "app.conf");
    EXPECT_EQ(victim.st_uid, 0u) << c.swapped;
    EXPECT_EQ(victim.st_mode & 07777, 0644u) << c.swapped;
    EXPECT_EQ(status_of(dir_ / "victim").st_uid, 0u) << c.swapped;
    if (!c.with_link) {
      EXPECT_EQ(status_of(c.swapped / "app.conf").st_uid, 0u);
      fs::remove_all(c.swapped);
    } else {
      fs::remove(c.swapped);
    }
    fs::rename(c.swapped.string() + ".old", c.swapped);
  }
}

// A copied file that a permissions entry names is swapped for a hard link to a host file before
// the entry is applied: the host file keeps its owner and mode. Files no entry names are not
// looked at again, so the install must still know this one as the file it made.
TEST_F(LinuxPermissionsTest, PermissionsNeverChangeAFileSwappedAfterTheCopies) {
  const fs::path dest = root() / "srv" / "site";
  const fs::path swapped = dest / "conf" / "app.conf";
  dir_.write("victim/host.conf", "host file");
  fs::permissions(dir_ / "victim" / "host.conf", fs::perms(0644));
  const std::string body = files_section("app", dest) + fmt::format(
                                                            "permissions:\n  - object: {}\n"
                                                            "    owner: nobody\n"
                                                            "    mode: 600\n"
                                                            "    type:\n      - file\n",
                                                            swapped.string());
  auto swap = [&](std::string_view step, const fs::path&) {
    if (step == "copied") {
      fs::remove(swapped);
      fs::create_hard_link(dir_ / "victim" / "host.conf", swapped);
    }
  };
  auto refused = installer().with_step_hook(swap).install("g1", spec(body));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InstallerError::path_replaced(swapped.string()));
  const struct stat victim = status_of(dir_ / "victim" / "host.conf");
  EXPECT_EQ(victim.st_uid, 0u);
  EXPECT_EQ(victim.st_mode & 07777, 0644u);
}

// The clean-up removes the previous install's files one by one; after the first removal in a
// directory its owner swaps that directory for a link to a host directory holding files of the
// same names. The remaining removals stay in the directory the clean-up reached, and the install
// stops naming the swapped path.
TEST_F(LinuxPermissionsTest, CleanupNeverFollowsADirectorySwappedBetweenTwoRemovals) {
  dir_.write("archive/app/conf/b.conf", "b=2\n");
  const fs::path dest = root() / "srv";
  ASSERT_TRUE(installer().install("g1", spec(files_section("app", dest))));
  dir_.write("victim/app.conf", "host file");
  dir_.write("victim/b.conf", "host file");
  bool swapped = false;
  auto swap = [&](std::string_view step, const fs::path& removed) {
    if (step == "removed" && removed.parent_path() == dest / "conf" && !swapped) {
      swapped = true;
      fs::rename(dest / "conf", dest / "conf.old");
      fs::create_directory_symlink(dir_ / "victim", dest / "conf");
      ASSERT_EQ(::lchown((dest / "conf").c_str(), 65534, 65534), 0);
    }
  };
  auto refused = installer().with_step_hook(swap).install("g1", spec(""));
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InstallerError::path_replaced((dest / "conf").string()));
  EXPECT_EQ(read_file(dir_ / "victim" / "app.conf"), "host file");
  EXPECT_EQ(read_file(dir_ / "victim" / "b.conf"), "host file");
  // Both of the agent's files went from the directory the clean-up had reached.
  EXPECT_TRUE(fs::is_empty(dest / "conf.old"));
}

TEST_F(LinuxPermissionsTest, ContextsWithoutSeLinuxAreNamedInOneInfoLine) {
  if (selinux_enabled()) {
    GTEST_SKIP() << "this host has SELinux";
  }
  const fs::path dest = root() / "srv";
  const std::string body =
      files_section("app", dest) + fmt::format(
                                       "permissions:\n  - object: {}\n"
                                       "    context: {{type: httpd_sys_content_t, range: s0}}\n",
                                       dest.string());
  logging::CaptureLogs logs;
  auto ok = installer().install("g1", spec(body));
  ASSERT_TRUE(ok) << ok.error().text();
  std::vector<std::string> lines;
  for (const logging::Event& event : logs.events()) {
    if (event.message == "SELinux is not enabled on this host; contexts not applied") {
      lines.push_back(event.message);
    }
  }
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_TRUE(logs.contains(fmt::format("{} (httpd_sys_content_t)", dest.string())));
}

TEST(InstallerHome, TildeWithoutHomeIsThePasswordDatabaseEntry) {
  const char* saved = std::getenv("HOME");
  const std::string kept = saved != nullptr ? saved : "";
  ::unsetenv("HOME");
  const CommandBuilder builder;
  if (saved != nullptr) {
    ::setenv("HOME", kept.c_str(), 1);
  }
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(builder.normalize("~/app"), fs::path(entry->pw_dir) / "app");
}

}  // namespace
}  // namespace velmora::installer
