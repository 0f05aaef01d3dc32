/*
 * Checks how an install is planned, from path text to the instructions file. Paths are first
 * normalised as text; CommandBuilder then records copies, directories and permissions under the
 * normalised paths and refuses those that clash; instructions_json writes the resulting commands
 * out. The builder tests are cumulative: each call is judged against what earlier calls recorded,
 * so reordering them changes which conflict is reported. No test here creates a file, and the
 * paths are only names.
 */
#include "installer/command_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/installer.h"
#include "installer/paths.h"
#include "system/path_text.h"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;
using application_specification::RawPermission;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Kind = InstallerError::Kind;

// The builder takes paths as native text; the tests write them as generic paths.
PathText native(const fs::path& path) {
  // The native form is a wide string on Windows and a narrow one on POSIX; going through fs::path
  // gives the right one on both.
  return path.native();
}

TEST(NormalizePath, IsLexical) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A component of n dots climbs n-1 levels: "/x/y/.../z" drops y and x and leaves "/z". Climbs
  // with nothing left to cancel are kept, so "a/../../b" becomes "../b" and "/../a" stays as it
  // is. A tilde means the home directory only as the first component.
  for (const Case& c :
       {Case{"a/b/../c", "a/c"}, Case{"a/./c/", "a/c"}, Case{"/x/y/.../z", "/z"},
        Case{"a/b/c/..../d", "d"}, Case{"../a", "../a"}, Case{"a/../../b", "../b"},
        Case{"/../a", "/../a"}, Case{"~/app", "/home/agent/app"}, Case{"x/~/y", "x/~/y"},
        Case{"a//b", "a/b"}, Case{"/srv/app/f", "/srv/app/f"}, Case{"/srv/app/", "/srv/app"},
        Case{"~", "/home/agent"}, Case{"/", "/"}, Case{"", ""}, Case{"/srv/./f", "/srv/f"},
        Case{"/srv/..", "/"}}) {
    // The text, not only the components: the builder keys its paths by it. Windows separators
    // are read as "/".
    std::string text = normalize_path(c.in, "/home/agent").string();
    std::replace(text.begin(), text.end(), '\\', '/');
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(ClimbsAboveRoot, CountsLevelsWithEitherSeparator) {
  struct Case {
    std::string_view path;
    bool climbs;
  };
  // The depth is followed from left to right, and one dip below the start is enough. "a/b/.../c"
  // goes 1, 2, 0, 1 and passes, while "a/.../b" goes 1, -1 and climbs. A drive such as "C:" is a
  // root and adds no level, hence "C:\.." climbs.
  for (const Case& c : {Case{"..\\x", true}, Case{"x\\..\\y", false}, Case{"a\\..\\..\\b", true},
                        Case{"/var/../..", true}, Case{"/var/app/../x", false},
                        Case{"C:\\svc\\..\\x", false}, Case{"C:\\..", true}, Case{"a/.../b", true},
                        Case{"a/b/.../c", false}, Case{"./.", false}}) {
    EXPECT_EQ(climbs_above_root(c.path), c.climbs) << c.path;
  }
}

TEST(CommandBuilder, RefusesConflictingInstructions) {
  // Destinations are reported as normalised paths, joined with the native separator.
  const std::string a_c = (fs::path("/") / "dst" / "a" / "c").string();
  const std::string d = (fs::path("/") / "dst" / "d").string();
  CommandBuilder b("/home/agent");
  // Recorded as /dst/a/c, which is why the differently spelt destination in the next copy collides
  // with it.
  ASSERT_TRUE(b.copy(native("/src/one"), native("/dst/a/b/../c")));
  auto dup = b.copy(native("/src/two"), native("/dst/a/./c"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), InstallerError::duplicate_copy_destination("/src/two", "/src/one", a_c));
  EXPECT_EQ(b.mkdir("/dst/a/c").error(), InstallerError::directory_onto_copy(a_c, "/src/one"));
  ASSERT_TRUE(b.mkdir("/dst/d"));
  // Asking for the same directory twice is no conflict and adds no second command: the final list
  // holds /dst/d once.
  ASSERT_TRUE(b.mkdir("/dst/d/"));
  EXPECT_EQ(b.copy(native("/src/three"), native("/dst/d")).error(),
            InstallerError::copy_onto_directory("/src/three", d));
  ASSERT_TRUE(b.copy(native("/src/four"), native("~/f")));
  EXPECT_TRUE(b.copying_file("/home/agent/f"));
  EXPECT_TRUE(b.making_directory("/dst/x/../d"));
  EXPECT_FALSE(b.making_directory("/dst/a/c"));
  // Permissions are keyed by normalised path, like copies, so the second spelling below is a
  // duplicate even though both entries are null.
  ASSERT_TRUE(b.set_permissions("/dst/a/c", nullptr));
  EXPECT_EQ(b.set_permissions("/dst/a/b/../c", nullptr).error(),
            InstallerError::duplicate_permission(a_c));
  // Commands come out in the order of the calls. The refused copies from /src/two and /src/three
  // left nothing behind, and permissions do not appear in this list.
  EXPECT_THAT(b.commands(),
              ElementsAre(Command{CopyCommand{native("/src/one"), native(fs::path(a_c))}},
                          Command{MakeDirectoryCommand{"/dst/d"}},
                          Command{CopyCommand{native("/src/four"),
                                              native(fs::path("/") / "home" / "agent" / "f")}}));
}

application_specification::Permission permission(RawPermission raw) {
  auto p = raw.validate();
  EXPECT_TRUE(p) << p.error().text();
  return *p;
}

TEST(CommandBuilder, FindMatchesSelectsByTypePatternAndExcept) {
  CommandBuilder b("/h");
  ASSERT_TRUE(b.mkdir("/app"));
  ASSERT_TRUE(b.mkdir("/app/conf"));
  ASSERT_TRUE(b.copy(native("/s/a"), native("/app/a.conf")));
  ASSERT_TRUE(b.copy(native("/s/b"), native("/app/b.log")));
  ASSERT_TRUE(b.copy(native("/s/c"), native("/app/conf/c.conf")));

  // With neither pattern nor type, everything below the object matches at any depth, files and
  // directories alike, but not the object itself.
  auto all = b.find_matches(permission({.object = "/app"}));
  EXPECT_THAT(*all,
              UnorderedElementsAre("/app/a.conf", "/app/b.log", "/app/conf/c.conf", "/app/conf"));
  // An explicit "*" reaches only direct children: c.conf passes both the type and the except list,
  // yet is left out because it lies one level down. Of the two files directly in /app, except
  // removes b.log.
  auto files = b.find_matches(permission({.object = "/app",
                                          .pattern = "*",
                                          .except = std::vector<std::string>{"*.log"},
                                          .type = std::vector<std::string>{"file"}}));
  EXPECT_THAT(*files, UnorderedElementsAre("/app/a.conf"));
  // The root works as an object too, though its path already ends in the separator. Only
  // directories the builder was told to make are found.
  auto dirs =
      b.find_matches(permission({.object = "/", .type = std::vector<std::string>{"directory"}}));
  EXPECT_THAT(*dirs, UnorderedElementsAre("/app", "/app/conf"));

  // Default acls exist only on directories. The entry itself validates; it is refused when
  // find_matches selects a file for it.
  auto default_acl = permission({.object = "/app",
                                 .type = std::vector<std::string>{"file"},
                                 .acls = std::vector<std::string>{"d:u:bob:rwx"}});
  auto refused = b.find_matches(default_acl);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::IoFailure);
  EXPECT_EQ(refused.error().text(),
            "IO error: " + application_specification::ParseError::acl_default_on_file().text());
  // The same acl under an object with no matches succeeds, since there is no file to refuse it
  // for.
  EXPECT_TRUE(b.find_matches(permission({.object = "/elsewhere",
                                         .type = std::vector<std::string>{"file"},
                                         .acls = std::vector<std::string>{"d:u:bob:rwx"}})));
}

// Most paths are written into the instructions file as they are; the rest go through the JSON
// library. Either way a reader gets back exactly the path, and the file is what the library would
// have written for the whole document.
TEST(InstructionsJson, IsWhatTheLibraryWritesForTheWholeDocumentWhateverThePathsHold) {
  const std::vector<std::string> paths = {
      "/srv/app/plain-file.txt", "/srv/app/with \"quote\"", "/srv/app/back\\slash",
      "/srv/app/tab\there",      "/srv/app/caf\xc3\xa9",    std::string("/srv/app/del\x7f"),
      "/srv/app/bell\x07"};
  std::vector<Command> commands;
  nlohmann::json expected = nlohmann::json::array();
  for (const std::string& text : paths) {
    // As the plan holds a path, and as its text comes back on this platform.
    const fs::path path = system::utf8_path(text);
    commands.emplace_back(CopyCommand{native("/src/f"), path.native()});
    commands.emplace_back(MakeDirectoryCommand{path});
    // The library's objects keep their keys sorted, so the written instructions must have them in
    // that order too, whatever order the initialiser uses.
    expected.push_back({{"destination", path.string()}, {"source", "/src/f"}, {"type", "copy"}});
    expected.push_back({{"directory", path.string()}, {"type", "mkdir"}});
  }
  auto text = instructions_json(commands);
  ASSERT_TRUE(text.has_value());
  // Compared as text, not as parsed JSON: a change in indentation, key order or a final line end
  // fails here.
  EXPECT_EQ(*text, nlohmann::json({{"instructions", expected}}).dump(2));
}

TEST(InstallerError, TextsAreTheUserFacingOnes) {
  EXPECT_EQ(InstallerError::file_exists("/x").text(),
            "The deployment failed because a specified file already exists at this location: /x");
  // The source is quoted as it was given, with its dots, not normalised.
  EXPECT_EQ(InstallerError::source_escapes_archive("../../etc/x", "/arch").text(),
            "The deployment failed because the source path '../../etc/x' attempts to escape the "
            "deployment archive directory: /arch");
  EXPECT_EQ(InstallerError::json_failure("bad").text(), "JSON error: bad");
}

}  // namespace
}  // namespace velmora::installer
