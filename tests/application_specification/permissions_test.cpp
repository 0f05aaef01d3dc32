/*
 * Checks the building blocks of a permissions entry one by one: octal modes, ACL entries, SELinux
 * ranges and glob patterns, then the RawPermission to Permission validation that combines them.
 * Parsers are given short texts and must return either the decoded value or an error that quotes
 * the offending text. The last tests take validated permissions and check which paths they select
 * and which settings they refuse for a plain file.
 */
#include "application_specification/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::application_specification {
namespace {

using Kind = ParseError::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The expected bits are octal literals, so they read like the text. Short texts are filled from
// the left: "7" sets only the bits for others, "44" those for group and others.
TEST(ModeFromOctal, ReadsOneToFourOctalDigits) {
  struct Case {
    std::string_view text;
    std::uint16_t bits;
  };
  for (const Case& c : {Case{"7", 07}, Case{"44", 044}, Case{"0644", 0644}, Case{"644", 0644},
                        Case{"4755", 04755}, Case{"7777", 07777}}) {
    auto mode = Mode::from_octal(c.text);
    ASSERT_TRUE(mode) << c.text;
    EXPECT_EQ(mode->bits(), c.bits) << c.text;
  }
  // In 4755 the leading 4 is setuid alone, the owner's 7 includes execute, and the final 5 is read
  // plus execute without the write bit.
  auto suid = Mode::from_octal("4755");
  EXPECT_TRUE(suid->setuid());
  EXPECT_FALSE(suid->setgid());
  EXPECT_TRUE(suid->owner_executable());
  EXPECT_FALSE(suid->world_writable());
}

TEST(ModeFromOctal, RejectsWithTheModeText) {
  // Length is judged first. "0x44" has four characters and passes that, so its error names the x;
  // in "678" the 8 is the first character that is not an octal digit.
  EXPECT_EQ(Mode::from_octal("").error(), ParseError::invalid_mode_length(""));
  EXPECT_EQ(Mode::from_octal("00644").error(), ParseError::invalid_mode_length("00644"));
  EXPECT_EQ(Mode::from_octal("0x44").error(), ParseError::invalid_mode_character("0x44", "x"));
  EXPECT_EQ(Mode::from_octal("678").error(), ParseError::invalid_mode_character("678", "8"));
}

// Lengths count characters, and a rejected character is shown whole, so the message stays UTF-8.
TEST(ModeAndAclCharacters, MultiByteCharactersAreCountedAndShownWhole) {
  struct Case {
    std::string_view mode;
    ParseError error;
  };
  // Four accented letters take eight bytes but count as four characters, so they pass the length
  // check and fail on the first letter. Five of them fail on length. Counting bytes would report
  // both as too long, and cutting a character to its first byte would put broken UTF-8 in the
  // message.
  for (const Case& c : {Case{"6\u00fc4", ParseError::invalid_mode_character("6\u00fc4", "\u00fc")},
                        Case{"\u00e9\u00e9\u00e9\u00e9", ParseError::invalid_mode_character(
                                                             "\u00e9\u00e9\u00e9\u00e9", "\u00e9")},
                        Case{"64\u20ac", ParseError::invalid_mode_character("64\u20ac", "\u20ac")},
                        Case{"\u00e9\u00e9\u00e9\u00e9\u00e9",
                             ParseError::invalid_mode_length("\u00e9\u00e9\u00e9\u00e9\u00e9")}}) {
    EXPECT_EQ(Mode::from_octal(c.mode).error(), c.error) << c.mode;
  }
  EXPECT_EQ(AclEntry::parse("u:alice:r\U0001F600").error(),
            ParseError::invalid_acl_character("u:alice:r\U0001F600", "\U0001F600"));
}

TEST(AclEntryParse, AcceptsTheDocumentedForms) {
  struct Case {
    std::string_view text;
    AclEntry::Kind kind;
    std::optional<std::string> name;
    // The flags are listed as read, write, execute, so {true, false, true} means r-x.
    AclPermissions perms;
    bool is_default;
  };
  // Permissions may be letters, with a dash as a placeholder, or one octal digit: 7 is 4+2+1, all
  // three, and 5 is 4+1, read and execute. A leading d or default shifts the other fields by one.
  // An entry may leave its permissions blank, which grants nothing, and a surplus field after them
  // is ignored.
  const std::vector<Case> cases = {
      {"u:alice:rwx", AclEntry::Kind::User, "alice", {true, true, true}, false},
      {"g:staff:r-x", AclEntry::Kind::Group, "staff", {true, false, true}, false},
      {"m::rw", AclEntry::Kind::Mask, std::nullopt, {true, true, false}, false},
      {"o::r", AclEntry::Kind::Other, std::nullopt, {true, false, false}, false},
      {"d:u:bob:7", AclEntry::Kind::User, "bob", {true, true, true}, true},
      {"default:group:ops:5", AclEntry::Kind::Group, "ops", {true, false, true}, true},
      {"d:user::rwx", AclEntry::Kind::User, std::nullopt, {true, true, true}, true},
      {"u:alice:", AclEntry::Kind::User, "alice", {false, false, false}, false},
      {"u:alice:rw:ignored", AclEntry::Kind::User, "alice", {true, true, false}, false},
  };
  for (const Case& c : cases) {
    auto entry = AclEntry::parse(c.text);
    ASSERT_TRUE(entry) << c.text << ": " << entry.error().text();
    EXPECT_EQ(entry->kind(), c.kind) << c.text;
    EXPECT_EQ(entry->name(), c.name) << c.text;
    EXPECT_EQ(entry->permissions(), c.perms) << c.text;
    EXPECT_EQ(entry->is_default(), c.is_default) << c.text;
  }
}

TEST(AclEntryParse, RejectsWithTheEntryText) {
  // An unnamed user or group entry is refused as a base entry, although the same form is accepted
  // after a d: prefix in the test above.
  EXPECT_EQ(AclEntry::parse("user::rwx").error(), ParseError::acl_base_entry("user::rwx"));
  EXPECT_EQ(AclEntry::parse("g::r").error(), ParseError::acl_base_entry("g::r"));
  // A mask takes no name.
  EXPECT_EQ(AclEntry::parse("m:x:rw").error(), ParseError::invalid_acl_entry("m:x:rw"));
  EXPECT_EQ(AclEntry::parse("u:alice:rwz").error(),
            ParseError::invalid_acl_character("u:alice:rwz", "z"));
  // A digit outside the octal range makes the whole entry invalid, unlike the stray letter above,
  // which is reported as a character.
  EXPECT_EQ(AclEntry::parse("u:alice:9").error(), ParseError::invalid_acl_entry("u:alice:9"));
  EXPECT_EQ(AclEntry::parse("a:b").error(), ParseError::invalid_acl_entry("a:b"));
  // After the d prefix only tag and name remain, so the permission field is missing.
  EXPECT_EQ(AclEntry::parse("d:u:bob").error(), ParseError::invalid_acl_entry("d:u:bob"));
  EXPECT_EQ(AclEntry::parse("x:y:r").error(), ParseError::invalid_acl_entry("x:y:r"));
  // Permissions are checked before the tag.
  EXPECT_EQ(AclEntry::parse("x:y:q").error(), ParseError::invalid_acl_character("x:y:q", "q"));
  EXPECT_EQ(AclEntry::parse("a:b:c:d:e").error(), ParseError::invalid_acl_entry("a:b:c:d:e"));
  // One bad entry fails the whole list, even though the two before it are valid; no partial ACL
  // comes back.
  auto acl = Acl::parse({"u:a:r", "d:g:b:r", "m:x:r"});
  EXPECT_EQ(acl.error(), ParseError::invalid_acl_entry("m:x:r"));
  EXPECT_TRUE(Acl::parse({"u:a:r", "d:g:b:r"})->has_default_entries());
  EXPECT_FALSE(Acl::parse({"u:a:r"})->has_default_entries());
}

TEST(MlsRangeParse, AcceptsAndPrintsCanonically) {
  struct Case {
    std::string_view text;
    std::string_view canonical;
  };
  // The canonical text folds equal ends, so s2-s2 becomes s2, and joins neighbouring categories,
  // so c0,c1,c2,c5 becomes c0.c2,c5. A plus sign before a number is accepted and dropped, as is a
  // third colon field. The highest values are s255 and c1023.
  for (const Case& c :
       {Case{"s0", "s0"}, Case{"s0-s15", "s0-s15"}, Case{"s0:c0.c3,c7", "s0:c0.c3,c7"},
        Case{"s2-s2", "s2"}, Case{"s0-s0", "s0"}, Case{"s0:c0,c1,c2,c5", "s0:c0.c2,c5"},
        Case{"s+1-s255:c1023", "s1-s255:c1023"}, Case{"s0:c3:extra", "s0:c3"}}) {
    auto range = MlsRange::parse(c.text);
    ASSERT_TRUE(range) << c.text;
    EXPECT_EQ(range->text(), c.canonical) << c.text;
  }
  auto range = MlsRange::parse("s1-s3:c0.c3,c7");
  EXPECT_EQ(range->low_sensitivity(), 1);
  EXPECT_EQ(range->high_sensitivity(), 3);
  // The dotted form includes both ends: c0.c3 gives 0, 1, 2 and 3, followed by the single c7.
  EXPECT_THAT(*range->categories(), ElementsAre(0, 1, 2, 3, 7));
  // A range without categories reports none at all, which differs from an empty list.
  EXPECT_EQ(MlsRange::parse("s0")->categories(), std::nullopt);
}

TEST(MlsRangeParse, RejectsWithTheWholeRangeText) {
  // s256 and c1024 are one past their limits, and both sensitivities and categories must rise from
  // left to right. Whichever part is at fault, the error quotes the entire range.
  for (std::string_view text : {"s4-s1", "c0", "s0:c1024", "s0:c5.c2", "s256", "", "s", "s-1",
                                "s0:", "s0:c1.c2.c3", "s0:c1,", "0", "s0x"}) {
    auto range = MlsRange::parse(text);
    ASSERT_FALSE(range) << text;
    EXPECT_EQ(range.error(), ParseError::invalid_selinux_range(std::string(text)));
  }
}

TEST(GlobPattern, CompilesIntoTheThreeForms) {
  EXPECT_EQ(GlobPattern::compile("**").form(), GlobPattern::Form::Any);
  // A question mark alone does not make a glob; it acts as a wildcard only when the pattern also
  // has a star, as in a*?c below.
  EXPECT_EQ(GlobPattern::compile("a?b").form(), GlobPattern::Form::Literal);
  EXPECT_EQ(GlobPattern::compile("").form(), GlobPattern::Form::Literal);
  EXPECT_EQ(GlobPattern::compile("*.conf").form(), GlobPattern::Form::Glob);
  // Unbalanced classes and braces fall back to literals.
  EXPECT_EQ(GlobPattern::compile("*[a").form(), GlobPattern::Form::Literal);
  EXPECT_EQ(GlobPattern::compile("*{a,b").form(), GlobPattern::Form::Literal);
  EXPECT_EQ(GlobPattern::compile("*a}").form(), GlobPattern::Form::Literal);
  // The fallback literal still matches a file that really has this odd name.
  EXPECT_TRUE(GlobPattern::compile("*[a").matches("*[a"));
  EXPECT_EQ(GlobPattern::compile("*.c"), GlobPattern::compile("*.c"));
  EXPECT_EQ(GlobPattern::compile("**").as_str(), "**");
}

TEST(GlobPattern, MatchesShellStyle) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool matches;
  };
  // A star stops at both kinds of slash, and only the pattern ** crosses them. A closing bracket
  // placed first in a class is a member of it, a brace alternative may be empty, and braces nest:
  // *{a,b{c,d}} matches xbd through the choice bd. The long run of a's has no b at its end, so a
  // matcher that retries every split between the stars would take extremely long to say no.
  const std::vector<Case> cases = {
      {"*.conf", "a.conf", true},
      {"*.conf", ".conf", true},
      {"*.conf", "a.conf.bak", false},
      {"*.conf", "sub/a.conf", false},
      {"*.conf", "sub\\a.conf", false},
      {"a*?c", "abc", true},
      {"a*?c", "ac", false},
      {"*[0-9].log", "app7.log", true},
      {"*[!0-9].log", "app7.log", false},
      {"*[^0-9].log", "appx.log", true},
      {"*[]].txt", "].txt", true},
      {"*.{conf,ini}", "x.ini", true},
      {"*.{conf,ini}", "x.yml", false},
      {"*{a,b{c,d}}", "xbd", true},
      {"*{,.bak}", "file", true},
      {"*\\*", "a*", true},
      {"*\\*", "ab", false},
      {"*.CONF", "a.conf", false},
      {"*", "", true},
      {"a*a*a*a*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
      {"**", "any/depth\\at/all", true},
      {"literal", "literal", true},
      {"literal", "literals", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobPattern::compile(c.pattern).matches(c.name), c.matches)
        << c.pattern << " vs " << c.name;
  }
  // Brace products beyond the bound are taken literally rather than expanded.
  std::string product;
  // Twenty pairs would expand to 2^20, about a million alternatives.
  for (int i = 0; i < 20; ++i) {
    product += "{a,b}";
  }
  EXPECT_EQ(GlobPattern::compile(product + "*").form(), GlobPattern::Form::Literal);
}

// For input that is expected to validate: a failed EXPECT does not return, and the result is
// dereferenced right after it.
Permission permission(RawPermission raw) {
  auto p = raw.validate();
  EXPECT_TRUE(p) << p.error().text();
  return *p;
}

// One raw permission starts with several faults, and each step clears the field just reported so
// that the next check shows. The order this fixes is object, types, mode, ACLs, context.
TEST(PermissionValidate, ChecksFieldsInOrder) {
  EXPECT_EQ(RawPermission{}.validate().error(), ParseError::missing_permission_object());
  EXPECT_EQ(RawPermission{.object = " \t"}.validate().error(),
            ParseError::missing_permission_object());
  // The first type is valid, so the reported "File" also shows that the list is checked beyond its
  // first item.
  RawPermission raw{.object = "/a",
                    .type = std::vector<std::string>{"file", "File"},
                    .mode = "9",
                    .acls = std::vector<std::string>{"q"}};
  EXPECT_EQ(raw.validate().error(), ParseError::unsupported_object_type("File"));
  raw.type.reset();
  EXPECT_EQ(raw.validate().error(), ParseError::invalid_mode_character("9", "9"));
  raw.mode.reset();
  EXPECT_EQ(raw.validate().error(), ParseError::invalid_acl_entry("q"));
  raw.acls.reset();
  // The type is present, so the descending range is the only fault left.
  raw.context = RawContext{.name = std::nullopt, .type = "t", .range = "s9-s1"};
  EXPECT_EQ(raw.validate().error(), ParseError::invalid_selinux_range("s9-s1"));
  raw.context->range.reset();
  Permission p = permission(raw);
  // Now only defaults remain: both object types, and a pattern that matches everything.
  EXPECT_THAT(p.types(), ElementsAre(ObjectType::File, ObjectType::Directory));
  EXPECT_EQ(p.pattern(), GlobPattern::any());
}

TEST(PermissionMatching, SelectsNamesBelowTheObject) {
  Permission conf = permission({.object = "/var/app", .pattern = "*.conf"});
  struct Case {
    std::string_view path;
    bool matches;
  };
  // The pattern is applied to what follows the object and its slash. A trailing slash on the path
  // is ignored, the object itself is not selected, and /var/application is not below /var/app
  // although the text begins the same.
  for (const Case& c : {Case{"/var/app/a.conf", true}, Case{"/var/app/a.conf/", true},
                        Case{"/var/app/sub/a.conf", false}, Case{"/var/app", false},
                        Case{"/var/app/", false}, Case{"/var/application/a.conf", false}}) {
    EXPECT_EQ(conf.matches_pattern(c.path), c.matches) << c.path;
  }
  // A trailing slash on the object makes no difference, and without a pattern every depth below it
  // matches.
  Permission all =
      permission({.object = "/var/app/", .except = std::vector<std::string>{"*.log", "keep"}});
  EXPECT_TRUE(all.matches_pattern("/var/app/deep/down/x"));
  EXPECT_TRUE(all.matches_except("/var/app/x.log"));
  EXPECT_TRUE(all.matches_except("/var/app/keep"));
  // The name tested is sub/x.log, and the star in *.log does not cross the slash.
  EXPECT_FALSE(all.matches_except("/var/app/sub/x.log"));
  EXPECT_FALSE(all.matches_except("/elsewhere/x.log"));
  // A literal may contain slashes, so it can name one file further down.
  Permission literal = permission({.object = "/var/app", .pattern = "sub/a.conf"});
  EXPECT_TRUE(literal.matches_pattern("/var/app/sub/a.conf"));
}

TEST(PermissionFileChecks, RefuseDirectoryOnlySettings) {
  // A pattern or an except list only makes sense for the contents of a directory. The error
  // carries the object and the refused setting.
  EXPECT_EQ(
      permission({.object = "/a.conf", .pattern = "*.conf"}).validate_file_permission().error(),
      ParseError::invalid_pattern("/a.conf", "*.conf"));
  EXPECT_EQ(permission({.object = "/a.conf", .except = std::vector<std::string>{"x", "y"}})
                .validate_file_permission()
                .error(),
            ParseError::invalid_except({"x", "y"}, "/a.conf"));
  EXPECT_TRUE(permission({.object = "/a.conf"}).validate_file_permission());
  // The entry itself is well formed and passes validate; only its default flag is wrong for a
  // file. The same entry without the d: prefix is accepted below.
  EXPECT_EQ(permission({.object = "/a", .acls = std::vector<std::string>{"d:u:bob:7"}})
                .validate_file_acl()
                .error(),
            ParseError::acl_default_on_file());
  EXPECT_TRUE(permission({.object = "/a", .acls = std::vector<std::string>{"u:bob:7"}})
                  .validate_file_acl());
}

}  // namespace
}  // namespace velmora::application_specification
