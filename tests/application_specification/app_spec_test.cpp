/*
 * Checks AppSpec parsing from the outside: YAML text goes into AppSpec::parse, or a temporary file
 * into AppSpec::from_file, and each test inspects either the resulting spec or the kind, values
 * and text of the ParseError. Rejections fall into three groups: Yaml for input the reader
 * refuses, Io for files that cannot be read as text, and specific kinds for values that read well
 * but break a rule. Table-driven tests pair a small document with its expected outcome. The last
 * parsing test builds very large or deeply nested documents and checks that the size, depth and
 * node limits hold.
 */
#include "application_specification/app_spec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "support/temp_dir.h"

namespace velmora::application_specification {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = ParseError::Kind;

std::string linux_doc(std::string_view rest) {
  return std::string("version: 0.0\nos: linux\n") + std::string(rest);
}

// Unknown keys are planted at the top level, in a file mapping and in a script, and none of them
// may stop the parse or show up in the result.
TEST(AppSpecParse, ReadsACompleteDocument) {
  auto spec = AppSpec::parse(R"(
version: 0.0
os: windows
file_exists_behavior: RETAIN
unknown_top: [1, 2]
files:
  - source: /app
    destination: C:\svc
    extra: ignored
hooks:
  BeforeInstall:
    - location: " scripts/a.ps1 "
      runas: "  "
      timeout: 30
      sudo: true
      extra: ignored
    - location: scripts/b.ps1
      runas: " admin "
  Empty:
  AlsoEmpty: []
  customEvent:
    - location: c.ps1
)");
  // The streamed message is evaluated only when the assertion fails, so error() is never called on
  // a successful result.
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->os(), Os::Windows);
  EXPECT_EQ(spec->file_exists_behavior(), FileExistsBehavior::Retain);
  EXPECT_EQ(spec->version().as_f64(), 0.0);
  EXPECT_THAT(spec->files(), ElementsAre(FileMapping("/app", "C:\\svc")));
  // Both the null value of Empty and the empty list of AlsoEmpty leave no event behind, while a
  // name in an unusual style such as customEvent is kept as written.
  EXPECT_THAT(spec->hooks().events(), ElementsAre("BeforeInstall", "customEvent"));
  EXPECT_FALSE(spec->hooks().has_event("Empty"));
  // Asking for an event that was dropped yields an empty list, not a failure.
  EXPECT_TRUE(spec->hooks().get("AlsoEmpty").empty());
  const auto& scripts = spec->hooks().get("BeforeInstall");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].location().as_str(), "scripts/a.ps1");
  // A runas of blanks counts as absent, whereas " admin " in the second script is trimmed to a
  // usable name.
  EXPECT_EQ(scripts[0].runas(), std::nullopt);
  EXPECT_EQ(scripts[0].timeout().seconds(), 30u);
  EXPECT_EQ(scripts[0].sudo(), true);
  EXPECT_EQ(scripts[1].runas(), "admin");
  // The second script gives no timeout, so this is the default of 3600 seconds.
  EXPECT_EQ(scripts[1].timeout().seconds(), 3600u);
  // An omitted sudo stays distinguishable from an explicit false.
  EXPECT_EQ(scripts[1].sudo(), std::nullopt);
}

TEST(AppSpecParse, AcceptsTheVersionForms) {
  // Negative zero compares equal to zero, but 1e-17 is a distinct non-zero double, so the version
  // check has to allow a tiny deviation. It must stay narrow enough to refuse 0.5, which the next
  // test covers.
  for (std::string_view doc : {"version: 0\nos: linux", "version: 0.0\nos: linux",
                               "version: -0.0\nos: linux", "version: 1e-17\nos: linux"}) {
    auto spec = AppSpec::parse(doc);
    EXPECT_TRUE(spec) << doc << ": " << spec.error().text();
  }
}

// One document with the error it must produce. The values are the offending texts carried by the
// error, in order, and the list is empty for kinds that carry none.
struct Rejection {
  std::string doc;
  Kind kind;
  std::vector<std::string> values;
};

TEST(AppSpecParse, RejectsWithTheCheckedVariant) {
  // Each document is otherwise sound, or breaks two rules on purpose to fix their order: version 1
  // with os Linux must report the version. The os value is compared with case and blanks intact,
  // so "Linux" and " linux" both fail. The number 2.5e3 is reported in its plain form, 2500, not
  // as typed.
  const std::vector<Rejection> cases = {
      {" \n\t\n", Kind::EmptyFile, {}},
      {"version: 1\nos: linux", Kind::InvalidVersion, {"1"}},
      {"version: 0.5\nos: linux", Kind::InvalidVersion, {"0.5"}},
      {"version: 2.5e3\nos: linux", Kind::InvalidVersion, {"2500"}},
      {"version: 1\nos: Linux", Kind::InvalidVersion, {"1"}},
      {"version: 0.0\nos: Linux", Kind::UnsupportedOs, {"Linux"}},
      {"version: 0.0\nos: \" linux\"", Kind::UnsupportedOs, {" linux"}},
      {"version: 0.0\nos: \"\"", Kind::UnsupportedOs, {""}},
      {"version: 0.0\nos:", Kind::UnsupportedOs, {""}},
      {linux_doc("file_exists_behavior: overwrite"),
       Kind::InvalidFileExistsBehavior,
       {"overwrite"}},
      {linux_doc("hooks:\n  A:\n    - runas: x\n    - location: b"),
       Kind::MissingScriptLocation,
       {}},
      {linux_doc("hooks:\n  A:\n    - location: '   '"), Kind::MissingScriptLocation, {}},
      {linux_doc("hooks:\n  A:\n    - location: a\n      timeout: 0"), Kind::InvalidTimeout, {}},
      {linux_doc("files:\n  - destination: /x"), Kind::MissingSource, {}},
      {linux_doc("files:\n  - source: ''\n    destination: /x"), Kind::MissingSource, {}},
      {linux_doc("files:\n  - source: a.txt"), Kind::MissingDestination, {"a.txt"}},
      {"version: 0.0\nos: windows\npermissions:\n  - object: ''", Kind::PermissionsOnWindows, {}},
      {linux_doc("permissions:\n  - object: '  '"), Kind::MissingPermissionObject, {}},
      // Order of checks: hooks before files before permissions.
      {linux_doc("hooks:\n  A:\n    - location: a\n      timeout: 0\nfiles:\n  - source: x\n"),
       Kind::InvalidTimeout,
       {}},
      {linux_doc("files:\n  - source: x\npermissions:\n  - object: ''"),
       Kind::MissingDestination,
       {"x"}},
  };
  for (const Rejection& c : cases) {
    auto spec = AppSpec::parse(c.doc);
    // This has to be an ASSERT, because the following lines read error(), which exists only on a
    // failed parse.
    ASSERT_FALSE(spec) << c.doc;
    EXPECT_EQ(spec.error().kind(), c.kind) << c.doc << ": " << spec.error().text();
    EXPECT_EQ(spec.error().values(), c.values) << c.doc;
  }
}

// These documents fail while YAML is turned into typed fields, before the rules about values
// apply. A quoted "0.0" is a string and is not converted to a number, and 4294967296 is one more
// than a u32 can hold. Duplicate keys are errors at every level tried here: top level, hooks and
// file mapping.
TEST(AppSpecParse, ReaderFailuresAreYamlErrors) {
  struct Case {
    std::string doc;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {"version: \"0.0\"\nos: linux", "version"},
      {"os: linux", "missing field `version`"},
      {"version: 0", "missing field `os`"},
      {linux_doc("hooks:\n  A:\n    - location: a\n      timeout: -1"), "expected u32"},
      {linux_doc("hooks:\n  A:\n    - location: a\n      timeout: 4294967296"), "expected u32"},
      {linux_doc("hooks:\n  A:\n    - location: a\n      timeout: ten"), "expected u32"},
      {linux_doc("hooks:\n  A:\n    - location: a\n      sudo: yes please"), "boolean"},
      {linux_doc("hooks:\n  A: just text"), "expected a sequence"},
      {linux_doc("files: {a: b}"), "expected a sequence"},
      {"version: 0.0\nos: linux\nos: windows", "duplicate entry with key \"os\""},
      {linux_doc("hooks:\n  A:\n    - location: a\n  A:\n    - location: b"),
       "duplicate entry with key \"A\""},
      {linux_doc("files:\n  - source: a\n    source: b\n    destination: c"),
       "duplicate entry with key \"source\""},
      {"- just\n- a list", "expected struct AppSpec"},
      {"version: [0\nos: linux", ""},
  };
  for (const Case& c : cases) {
    auto spec = AppSpec::parse(c.doc);
    ASSERT_FALSE(spec) << c.doc;
    EXPECT_EQ(spec.error().kind(), Kind::Yaml) << c.doc << ": " << spec.error().text();
    // The common prefix is checked apart from the fragment, so a case needs to name only the part
    // of the message that is particular to it.
    EXPECT_THAT(spec.error().text(),
                StartsWith("The deployment failed because of a YAML parsing error: "));
    EXPECT_THAT(spec.error().text(), HasSubstr(c.fragment)) << c.doc;
  }
}

// 4294967295 is 2^32 - 1, the largest u32. Together with the refused 4294967296 above, it pins the
// upper limit from both sides and would expose a signed 32-bit field.
TEST(AppSpecParse, TimeoutKeepsTheFullUnsignedRange) {
  auto spec =
      AppSpec::parse(linux_doc("hooks:\n  A:\n    - location: a\n      timeout: 4294967295"));
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->hooks().get("A")[0].timeout().seconds(), 4294967295u);
}

TEST(AppSpecParse, LinuxPermissionsAreValidatedInOrder) {
  // The first permission is valid throughout, including an unquoted mode of 644, so the only fault
  // is the capital F in the second one. Getting that error proves that the first entry passed all
  // its checks.
  auto spec = AppSpec::parse(linux_doc(R"(permissions:
  - object: /var/app
    pattern: "*.conf"
    except: ["a.conf"]
    type: [file]
    owner: app
    mode: 644
    acls: ["u:alice:rwx"]
    context: {name: unconfined_u, type: httpd_sys_content_t, range: "s0:c0.c3"}
  - object: /opt
    type: [File]
)"));
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error(), ParseError::unsupported_object_type("File"));

  // The same permission in a smaller form, now with a quoted mode and blanks around the object, so
  // that the parsed values can be examined.
  auto ok = AppSpec::parse(linux_doc(R"(permissions:
  - object: " /var/app "
    pattern: "*.conf"
    mode: "0644"
    context: {name: unconfined_u, type: httpd_sys_content_t, range: "s0:c0.c3"}
)"));
  ASSERT_TRUE(ok) << ok.error().text();
  const Permission& p = ok->permissions().at(0);
  EXPECT_EQ(p.object(), "/var/app");
  EXPECT_EQ(p.pattern().as_str(), "*.conf");
  // The expected 0644 is a C++ octal literal, decimal 420; the text is read as octal digits, not
  // as a decimal number.
  EXPECT_EQ(p.mode()->bits(), 0644);
  EXPECT_EQ(p.context()->type_(), "httpd_sys_content_t");
  EXPECT_EQ(p.context()->user(), "unconfined_u");
  // The context's name key becomes the user, and a role that was not given stays absent.
  EXPECT_EQ(p.context()->role(), std::nullopt);
  EXPECT_EQ(p.context()->range()->text(), "s0:c0.c3");
  // Without a type list the permission applies to files and directories alike.
  EXPECT_TRUE(p.has_type(ObjectType::File));
  EXPECT_TRUE(p.has_type(ObjectType::Directory));
}

TEST(AppSpecParse, ContextWithoutTypeShowsTheRawContext) {
  auto spec =
      AppSpec::parse(linux_doc("permissions:\n  - object: /a\n    context: {name: u, range: s0}"));
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().kind(), Kind::InvalidContextType);
  // The error value embeds a rendering of the context as it was read, with present strings in
  // quotes and the absent type as None. Renaming or reordering those fields changes text that
  // users see.
  EXPECT_EQ(spec.error().values().at(0),
            "SELinux context missing required 'type' field: RawContext { name: \"u\", type: None, "
            "range: \"s0\" }");
}

// Whole messages are compared, so any change of wording or punctuation fails here. The except list
// is printed in brackets with each item quoted, as in ["a", "b"].
TEST(AppSpecParse, MessagesAreTheUserFacingTexts) {
  EXPECT_EQ(ParseError::invalid_version("1").text(),
            "The deployment failed because an invalid version value (1) was entered in the "
            "application specification file. Make sure your AppSpec file specifies \"0.0\" as the "
            "version, and then try again.");
  EXPECT_EQ(ParseError::invalid_except({"a", "b"}, "/x").text(),
            "The deployment failed because the except parameter for a pattern in the permissions "
            "section ([\"a\", \"b\"]) for the object named /x contains an invalid format. Update "
            "the AppSpec file, and then try again.");
  EXPECT_EQ(ParseError::invalid_acl_character("u:a:z", "z").text(),
            "The deployment failed because the access control list (ACL) named u:a:z in the "
            "application specification file contains an invalid character (z). Correct the ACL "
            "in the hooks section of the AppSpec file, and then try again.");
  EXPECT_EQ(ParseError::io("No such file or directory").text(),
            "The deployment failed because of an IO error: No such file or directory");
}

// The nearest double to 0.1 is not exactly 0.1, yet the fewest digits that read back to the same
// double are "0.1". Large values are written out in full, so 1e20 becomes a 1 followed by twenty
// zeros.
TEST(FormatVersionNumber, IsShortestRoundTripWithoutExponent) {
  EXPECT_EQ(format_version_number(1.0), "1");
  EXPECT_EQ(format_version_number(0.5), "0.5");
  EXPECT_EQ(format_version_number(2.5e3), "2500");
  EXPECT_EQ(format_version_number(0.1), "0.1");
  EXPECT_EQ(format_version_number(1e20), "100000000000000000000");
}

TEST(AppSpecFromFile, ReadsFilesAndReportsReadFailures) {
  testing::TempDir dir;
  auto ok = AppSpec::from_file(dir.write("appspec.yml", "version: 0.0\nos: linux\n"));
  EXPECT_TRUE(ok);
  auto missing = AppSpec::from_file(dir / "nope.yml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this file is refused as unreadable text with
  // kind Io and does not count as a YAML error.
  auto binary = AppSpec::from_file(dir.write("bin.yml", "version: 0.0\nos: \xff\xfe"));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind(), Kind::Io);
  // Opening a directory as if it were a spec must also end as an Io error, not as an empty
  // document.
  auto directory = AppSpec::from_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), Kind::Io);
}

// Files are added from lowest to highest priority and none is removed, so each changed answer
// shows the new file winning over those already there. The files have no content: only their
// presence decides.
TEST(FindAppSpecFile, PrefersTheNamedFileThenYamlThenYml) {
  testing::TempDir dir;
  EXPECT_EQ(find_app_spec_file(dir.path(), "custom.yml"), std::nullopt);
  dir.write("appspec.yml", "");
  EXPECT_EQ(find_app_spec_file(dir.path(), "custom.yml"), dir / "appspec.yml");
  dir.write("appspec.yaml", "");
  EXPECT_EQ(find_app_spec_file(dir.path(), "custom.yml"), dir / "appspec.yaml");
  dir.write("custom.yml", "");
  EXPECT_EQ(find_app_spec_file(dir.path(), "custom.yml"), dir / "custom.yml");
  EXPECT_THAT(app_spec_not_found_message("custom.yml", "/a", "/a/custom.yml"),
              ::testing::EndsWith("for more information at " + std::string(kAppSpecReferenceUrl)));
}

TEST(AppSpecParse, SeveralDocumentsInOneFileAreAYamlError) {
  // The second document may be complete, a bare scalar after an explicit end marker, or nothing
  // but a "---" line; each counts as a second document. Taking only the first would silently
  // ignore what follows.
  for (const std::string text :
       {"version: 0.0\nos: linux\n---\nversion: 0.0\nos: windows\n",
        "---\nversion: 0.0\nos: linux\n...\n---\nfoo\n", "version: 0.0\nos: linux\n--- \n"}) {
    auto parsed = AppSpec::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), ParseError::yaml("the file holds more than one YAML document"));
  }
  // Start and end markers around a single document are ordinary YAML and must not trigger the
  // check.
  EXPECT_TRUE(AppSpec::parse("---\nversion: 0.0\nos: linux\n...\n"));
}

// Hostile input must end in an error or a bounded result, never a crash or a hang.
TEST(AppSpecParse, HostileDocumentsEndInBoundedWork) {
  // Deeply nested flow collections under an unknown key.
  // Deep nesting is reported as what it is.
  auto brackets = AppSpec::parse(linux_doc("junk: " + std::string(100000, '[')));
  ASSERT_FALSE(brackets);
  EXPECT_THAT(brackets.error().text(), HasSubstr("opens more than 1000 brackets"));
  // 65 levels are one more than the 64 allowed. The 900 braces stay under the bracket limit, so
  // they reach the depth check, and being unclosed they show that depth is reported before the
  // missing ends are.
  for (const std::string& text : {linux_doc("junk: " + std::string(65, '[') + std::string(65, ']')),
                                  linux_doc("junk: " + std::string(900, '{'))}) {
    auto deep = AppSpec::parse(text);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), Kind::Yaml);
    EXPECT_THAT(deep.error().text(), HasSubstr("nests deeper than 64 levels at line 3"));
  }
  // 60 levels fit within the limit, so moderate nesting under an ignored key does no harm.
  EXPECT_TRUE(AppSpec::parse(linux_doc("junk: " + std::string(60, '[') + std::string(60, ']'))));

  // A long flow sequence under an unknown key is counted before any tree is built.
  std::string flat = linux_doc("junk: [");
  for (int i = 0; i < 200000; ++i) {
    flat += "1,";
  }
  auto counted = AppSpec::parse(flat + "1]\n");
  ASSERT_FALSE(counted);
  EXPECT_THAT(counted.error().text(), HasSubstr("more than 50000 nodes"));

  // Block nesting is refused by the reader's depth limit, too.
  std::string nested = "version: 0.0\nos: linux\njunk:\n";
  // Each round indents one space further, so every dash opens a list inside the previous one, 5000
  // deep.
  for (int i = 0; i < 5000; ++i) {
    nested += std::string(static_cast<std::size_t>(i + 1), ' ') + "- \n";
  }
  auto nested_result = AppSpec::parse(nested);
  // Either outcome is accepted; the point is that the call returns, and a successful parse must
  // not have invented hooks.
  EXPECT_TRUE(!nested_result || nested_result->hooks().empty());

  // A classic alias bomb under an unknown key: 9^11 nodes if followed blindly, never walked.
  std::string bomb = "version: 0.0\nos: linux\nl0: &l0 [lol]\n";
  // Each list names the one before it nine times: l1 holds nine aliases of l0, l2 nine of l1, and
  // so on to l11. The text holds only 99 aliases.
  for (int i = 1; i < 12; ++i) {
    bomb += fmt::format("l{}: &l{} [", i, i);
    for (int k = 0; k < 9; ++k) {
      bomb += fmt::format("{}*l{}", k ? ", " : "", i - 1);
    }
    bomb += "]\n";
  }
  // The parse succeeds because the lists hang under ignored keys; following the aliases there
  // would never finish in practice.
  EXPECT_TRUE(AppSpec::parse(bomb));

  // The same list of 2,000 scripts named by 1,000 events: 2 million scripts if expanded.
  std::string wide = "version: 0.0\nos: linux\nbig: &big\n";
  for (int k = 0; k < 2000; ++k) {
    wide += "  - {location: a}\n";
  }
  wide += "hooks:\n";
  for (int e = 0; e < 1000; ++e) {
    wide += fmt::format("  E{}: *big\n", e);
  }
  auto exploded = AppSpec::parse(wide);
  ASSERT_FALSE(exploded);
  EXPECT_EQ(exploded.error().kind(), Kind::Yaml);
  EXPECT_THAT(exploded.error().text(), HasSubstr("too complex"));

  // 9,000 events, each with one script: far larger than any real AppSpec, still accepted.
  std::string many = "version: 0.0\nos: linux\nhooks:\n";
  // Counting keys, an event has five YAML nodes, about 45,000 in all, which stays below the 50,000
  // named in the message above.
  for (int e = 0; e < 9000; ++e) {
    many += fmt::format("  E{}:\n    - location: s{}\n", e, e);
  }
  auto big = AppSpec::parse(many);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->hooks().size(), 9000u);
  // Reading the last event shows that the list was not cut short.
  EXPECT_EQ(big->hooks().get("E8999").at(0).location().as_str(), "s8999");

  // A huge scalar is carried through; an oversized document is refused before reading.
  auto huge = AppSpec::parse(linux_doc("files:\n  - source: " + std::string(1'000'000, 'a')));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), Kind::MissingDestination);
  // The filler alone is as long as the limit, so the header and key push the document over it.
  auto oversized = AppSpec::parse(linux_doc("junk: " + std::string(kMaxAppSpecBytes, 'a')));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().kind(), Kind::Yaml);

  // Binary junk.
  std::string junk;
  for (int i = 0; i < 4096; ++i) {
    // 7919 is odd, so each run of 256 steps yields every byte value once. The text is the same in
    // every run: it starts with 13, then 252.
    junk += static_cast<char>((i * 7919 + 13) % 256);
  }
  auto garbage = AppSpec::parse(junk);
  EXPECT_FALSE(garbage);
}

}  // namespace
}  // namespace velmora::application_specification
