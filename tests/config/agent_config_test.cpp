/*
 * Checks how the agent's settings are found, parsed, validated and turned into directories. Most
 * tests write a small YAML file into a temporary directory, read it through AgentConfig and
 * compare either the resulting fields or the exact error kind and text. Tests that depend on the
 * default location redirect PROGRAMDATA first, because the default paths are derived from it.
 * Warnings are checked by capturing the log around the read, so the capture has to exist before
 * the file is loaded.
 */
#include "config/agent_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/platform_base.h"
#include "logging/log.h"
#include "support/agent_only.h"
#include "support/temp_dir.h"
#include "system/path_text.h"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Points PROGRAMDATA somewhere for one test and puts the old value back afterwards.
class ProgramDataScope {
 public:
  // A null value removes the variable, which is a different case from setting it to an empty
  // string.
  explicit ProgramDataScope(const char* value) {
    // The old value is copied before the variable changes, because setenv and unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv("PROGRAMDATA"))
      old_ = old;
    if (value != nullptr) {
      setenv("PROGRAMDATA", value, 1);
    } else {
      unsetenv("PROGRAMDATA");
    }
  }
  ~ProgramDataScope() {
    if (old_) {
      setenv("PROGRAMDATA", old_->c_str(), 1);
    } else {
      unsetenv("PROGRAMDATA");
    }
  }

 private:
  // Empty when the variable was not set at all, so the destructor removes it again. A variable
  // that was set but empty is restored as empty.
  std::optional<std::string> old_;
};

TEST(Paths, FollowProgramDataOnlyWhenAbsoluteAndNotBlank) {
  TempDir dir;
  {
    // The block ends this override before the loop below begins, so each scope restores the value
    // the test started with.
    ProgramDataScope scope(dir.path().string().c_str());
    EXPECT_EQ(paths::root_dir(), dir.path() / "Tandrel" / "Velmora");
    EXPECT_EQ(paths::updater_log_path(),
              dir.path() / "Tandrel/Velmora/log/velmora-agent-updater-log.txt");
    EXPECT_EQ(paths::pid_dir(), dir.path() / "Tandrel/Velmora/state");
  }
  // A relative path, blanks, an empty value and a value starting with the byte 0xff, which is
  // neither valid UTF-8 nor an absolute path, all lead back to the platform's own directory.
  for (const char* ignored : {"relative/dir", "   ", "", "\xff/abs"}) {
    ProgramDataScope scope(ignored);
    EXPECT_EQ(paths::root_dir(), platform_program_data() / "Tandrel" / "Velmora") << ignored;
  }
}

TEST(Load, WithoutAFileGivesTheDefaultsBelowTheBase) {
  TempDir dir;
  ProgramDataScope scope(dir.path().string().c_str());
  const auto config = AgentConfig::load();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  // The defaults are computed while the scope is still in force; outside it they would name
  // another base directory and the comparison would fail.
  EXPECT_EQ(*config, AgentConfig::defaults());
  const fs::path base = dir.path() / "Tandrel/Velmora";
  EXPECT_EQ(config->program_name, "velmora-agent");
  EXPECT_EQ(config->root_dir, base);
  EXPECT_EQ(config->log_dir, base / "log");
  EXPECT_EQ(config->on_premises_config_file, base / "conf.onpremises.yml");
  EXPECT_EQ(config->ongoing_deployment_tracking, "ongoing-deployment");
  EXPECT_EQ(config->wait_between_runs, 30u);
  EXPECT_EQ(config->http_read_timeout, 80u);
  EXPECT_EQ(config->kill_agent_max_wait_time_seconds, 7200u);
  EXPECT_EQ(config->max_revisions, 5u);
  EXPECT_TRUE(config->enable_deployments_log);
  EXPECT_TRUE(config->enable_archive_reuse);
  EXPECT_TRUE(config->disable_core_dumps);
  // Unset optionals mean that nothing was configured, which is distinct from a configured zero.
  EXPECT_FALSE(config->archive_max_extraction_size.has_value());
  EXPECT_FALSE(config->metrics_file.has_value());
  EXPECT_EQ(config->copy_threads, 0u);
  EXPECT_EQ(config->hardening, HardeningConfig{});
}

TEST(Load, ReadsTheDefaultFileWhenItExists) {
  TempDir dir;
  ProgramDataScope scope(dir.path().string().c_str());
  dir.write("Tandrel/Velmora/conf.yml", "verbose: true\n");
  const auto config = AgentConfig::load();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_TRUE(config->verbose);
}

// Only the default file may be absent. A path the caller names must exist, so a mistyped path is
// reported instead of silently giving the defaults.
TEST(Load, AGivenPathThatIsMissingIsAReadError) {
  TempDir dir;
  const auto config = AgentConfig::load(dir / "absent.yml");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::ReadFailed);
  EXPECT_EQ(config.error().text(), "failed to read config file " + (dir / "absent.yml").string() +
                                       ": No such file or directory");
}

// The hardening switches are plain top-level keys in the file although they are stored in a nested
// struct. The capitalised True is also read as a boolean.
TEST(FromFile, ReadsEveryKindOfKey) {
  TempDir dir;
  const fs::path file = dir.write("conf.yml", R"(program_name: my-agent
log_dir: /var/x/log
verbose: true
wait_between_runs: 5
max_revisions: 7
proxy_uri: http://proxy:3128
deploy_control_endpoint: https://commands.example
archive_max_extraction_size: " 10 MiB "
metrics_file: /var/lib/node_exporter/velmora.prom
reject_symlinks_in_bundle: true
disable_powershell_profile_in_hooks: True
some_old_key: [1, 2]
)");
  const auto config = AgentConfig::from_file(file);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->program_name, "my-agent");
  EXPECT_EQ(config->log_dir, fs::path("/var/x/log"));
  EXPECT_TRUE(config->verbose);
  EXPECT_EQ(config->wait_between_runs, 5u);
  EXPECT_EQ(config->max_revisions, 7u);
  EXPECT_EQ(config->proxy_uri, "http://proxy:3128");
  EXPECT_EQ(config->deploy_control_endpoint, "https://commands.example");
  // The blanks inside the quotes are ignored, and MiB is a binary unit: 10 * 1024 * 1024 =
  // 10485760.
  EXPECT_EQ(config->archive_max_extraction_size, 10485760u);
  EXPECT_EQ(config->metrics_file, fs::path("/var/lib/node_exporter/velmora.prom"));
  EXPECT_TRUE(config->hardening.reject_symlinks_in_bundle);
  EXPECT_TRUE(config->hardening.disable_powershell_profile_in_hooks);
  EXPECT_FALSE(config->hardening.ignore_ownership_in_bundle);
  // An unsupported key does not fail the read; it is kept aside, whatever the type of its value.
  ASSERT_EQ(config->unknown.size(), 1u);
  EXPECT_TRUE(config->unknown.contains("some_old_key"));
}

TEST(FromFile, SymbolKeysAndCrlfReadLikeThePlainForm) {
  TempDir dir;
  const std::string plain = "verbose: true\nmax_revisions: 9\nlog_dir: /l\n";
  const auto expected = AgentConfig::from_file(dir.write("plain.yml", plain));
  ASSERT_TRUE(expected.has_value());
  // Covers keys with a leading colon, the same keys indented, CRLF line ends, and both together
  // without a final line end. Each must equal the plain form as a whole, not just in the three
  // keys.
  for (const std::string& text : {
           std::string(":verbose: true\n:max_revisions: 9\n:log_dir: /l\n"),
           std::string("  :verbose: true\n  :max_revisions: 9\n  :log_dir: /l\n"),
           std::string("verbose: true\r\nmax_revisions: 9\r\nlog_dir: /l\r\n"),
           std::string(":verbose: true\r\n:max_revisions: 9\r\n:log_dir: /l"),
       }) {
    const auto config = AgentConfig::from_file(dir.write("conf.yml", text));
    ASSERT_TRUE(config.has_value()) << text << config.error().text();
    EXPECT_EQ(*config, *expected) << text;
  }
}

TEST(StripSymbolKeys, RewritesOnlyColonKeysAtLineStarts) {
  // The colon goes only when a key name directly follows it at the start of a line, after optional
  // blanks. So ": c" and a lone ":" stay, as does the colon in the value ":e". CRLF comes out as
  // LF.
  EXPECT_EQ(strip_symbol_keys(":a: 1\r\n  :b: 2\n: c\n:\nd: :e\n"),
            "a: 1\n  b: 2\n: c\n:\nd: :e\n");
  EXPECT_EQ(strip_symbol_keys("x: 1"), "x: 1");
}

TEST(FromFile, RejectsBadValuesAsParseErrors) {
  struct Case {
    std::string text;
    // Only a part of the cause, looked up with find, so the rest of the parser's wording may
    // differ.
    std::string cause;
  };
  TempDir dir;
  // The number 4294967296 is one more than a u32 can hold. An unquoted yes is a string here, not a
  // boolean. A key with a colon and the same key without it count as duplicates, since the colon
  // is dropped before the keys are compared. For sizes, 1.5 is refused as a float, while 1.5GB is
  // a string and fails later, on its suffix. An empty file is an error, although a missing default
  // file is not.
  for (const Case& c : {
           Case{"max_revisions: -1\n", "max_revisions: invalid value: integer `-1`, expected u32"},
           Case{"max_revisions: 4294967296\n", "expected u32"},
           Case{"wait_between_runs: 1.5\n", "invalid type: floating point `1.5`, expected u64"},
           Case{"verbose: yes\n", "verbose: invalid type: string \"yes\", expected a boolean"},
           Case{"verbose: 1\n", "expected a boolean"},
           Case{"log_dir: [a]\n", "log_dir: invalid type: sequence"},
           Case{"verbose: true\nverbose: false\n", "duplicate field `verbose`"},
           Case{":verbose: true\nverbose: false\n", "duplicate field `verbose`"},
           Case{"archive_max_extraction_size: -5\n", "invalid value: integer `-5`"},
           Case{"archive_max_extraction_size: 1.5\n", "invalid type: floating point"},
           Case{"archive_max_extraction_size: true\n", "invalid type: boolean"},
           Case{"archive_max_extraction_size: 1.5GB\n", "unknown size suffix: .5gb"},
           Case{"- a\n- b\n", "invalid type: sequence"},
           Case{"", "the file holds no configuration keys"},
           Case{"verbose: [\n", "end of"},
       }) {
    const fs::path file = dir.write("conf.yml", c.text);
    const auto config = AgentConfig::from_file(file);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::ParseFailed) << c.text;
    EXPECT_TRUE(
        config.error().text().starts_with("failed to parse config file " + file.string() + ": "))
        << config.error().text();
    EXPECT_NE(config.error().cause().find(c.cause), std::string::npos)
        << c.text << " -> " << config.error().cause();
  }
}

TEST(FromFile, ByteSizesFromIntegersStringsAndNull) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> bytes;
  };
  TempDir dir;
  // Bare digits reach the reader as an integer and the other sizes as strings: 2kb is 2 * 1000 and
  // 3GiB is 3 * 1024^3 = 3221225472. Both spellings of null leave the limit unset, whereas 0 is
  // kept as a real value.
  for (const Case& c :
       {Case{"0", 0}, Case{"512", 512}, Case{"\"2kb\"", 2000}, Case{"3GiB", 3221225472},
        Case{"null", std::nullopt}, Case{"~", std::nullopt}}) {
    const auto config =
        AgentConfig::from_file(dir.write("conf.yml", "archive_max_extraction_size: " + c.value));
    ASSERT_TRUE(config.has_value()) << c.value << config.error().text();
    EXPECT_EQ(config->archive_max_extraction_size, c.bytes) << c.value;
  }
}

TEST(FromFile, UnreadableFilesAreReadErrors) {
  TempDir dir;
  // These bytes are not valid UTF-8, so the file counts as unreadable and never gets as far as a
  // parse error.
  const std::string binary("\x89PNG\r\n\x1a\n\xff\xfe", 10);
  for (const fs::path& path : {dir.path(), dir.write("binary.yml", binary)}) {
    const auto config = AgentConfig::from_file(path);
    ASSERT_FALSE(config.has_value()) << path;
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::ReadFailed) << path;
  }
}

TEST(FromFile, CapsTheShutdownWaitAndTheCopyThreadsWithOneWarning) {
  struct Case {
    std::string key;
    std::uint64_t cap;
    // The two settings have different integer types, so each case fills one of these member
    // pointers and leaves the other null.
    std::uint64_t AgentConfig::*wait;
    std::uint32_t AgentConfig::*threads;
  };
  // Reads whichever field the case points at, widened to 64 bits so that both compare with the
  // same cap.
  const auto value = [](const AgentConfig& config, const Case& c) {
    return c.wait != nullptr ? config.*c.wait : std::uint64_t{config.*c.threads};
  };
  for (const Case& c : {Case{"kill_agent_max_wait_time_seconds", 86400,
                             &AgentConfig::kill_agent_max_wait_time_seconds, nullptr},
                        Case{"copy_threads", 64, nullptr, &AgentConfig::copy_threads}}) {
    TempDir dir;
    {
      // This capture ends with its block, so the second one below holds only what the second read
      // logs.
      logging::CaptureLogs logs;
      const auto config = AgentConfig::from_file(dir.write("conf.yml", c.key + ": 100000\n"));
      ASSERT_TRUE(config.has_value()) << c.key;
      EXPECT_EQ(value(*config, c), c.cap);
      ASSERT_EQ(logs.lines().size(), 1u) << c.key;
      EXPECT_TRUE(logs.contains(c.key + " exceeds maximum, capping"));
      EXPECT_TRUE(logs.contains("configured=100000"));
      EXPECT_TRUE(logs.contains(fmt::format("capped={}", c.cap)));
    }
    logging::CaptureLogs logs;
    // A value exactly at the cap is allowed: 86400 and 64 are kept and nothing is logged. Only a
    // larger value, such as the 100000 above, is lowered with a warning.
    const auto config =
        AgentConfig::from_file(dir.write("conf.yml", fmt::format("{}: {}\n", c.key, c.cap)));
    ASSERT_TRUE(config.has_value()) << c.key;
    EXPECT_EQ(value(*config, c), c.cap);
    EXPECT_TRUE(logs.lines().empty()) << c.key;
  }
}

TEST(FromFile, WarnsAboutUnknownKeysInSortedOrder) {
  TempDir dir;
  // The keys are written in reverse order, so the test would fail if the warnings simply followed
  // the file.
  const fs::path file = dir.write("conf.yml", "zeta: 1\nalpha: x\n");
  logging::CaptureLogs logs;
  ASSERT_TRUE(AgentConfig::from_file(file).has_value());
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "ignoring unknown config key (deprecated or unsupported)");
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  // Fields are checked by position: the key comes first and the file's path second.
  EXPECT_EQ(events[0].fields[0].value, "alpha");
  EXPECT_EQ(events[1].fields[0].value, "zeta");
  EXPECT_EQ(events[1].fields[1].value, file.string());
}

TEST(FromFile, EndpointSchemeRules) {
  TempDir dir;
  for (const char* bad : {"HTTPS://x.example", "ftp://x", "x.example", "Http://x"}) {
    const fs::path file =
        dir.write("conf.yml", std::string("deploy_control_endpoint: \"") + bad + "\"\n");
    const auto config = AgentConfig::from_file(file);
    ASSERT_FALSE(config.has_value()) << bad;
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::InvalidEndpointScheme);
    EXPECT_EQ(config.error().text(), "deploy_control_endpoint in " + file.string() +
                                         " has invalid scheme: \"" + bad +
                                         "\"; only https:// or http:// is accepted");
  }
  // Plain http is accepted, but the log must say that credentials travel unencrypted.
  logging::CaptureLogs logs;
  const auto config = AgentConfig::from_file(
      dir.write("conf.yml", "deploy_control_endpoint: http://127.0.0.1:1\n"));
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(
      logs.contains("deploy_control_endpoint uses plaintext HTTP; credentials and command "
                    "payloads transmit in cleartext endpoint=http://127.0.0.1:1"));
}

TEST(ParseByteSize, AcceptsTheDocumentedForms) {
  struct Case {
    std::string_view text;
    std::uint64_t bytes;
  };
  // Suffixes with an i count in powers of 1024 and the others in powers of 1000, so 1 TiB is 2^40
  // while 3tb is 3 * 10^12. The last case is the largest 64-bit value and must still fit.
  for (const Case& c : {Case{"512", 512}, Case{" 10 MiB ", 10485760}, Case{"2kb", 2000},
                        Case{"7B", 7}, Case{"1 TiB", 1099511627776}, Case{"3tb", 3000000000000},
                        Case{"18446744073709551615", 18446744073709551615u}}) {
    const auto bytes = parse_byte_size(c.text);
    ASSERT_TRUE(bytes.has_value()) << c.text;
    EXPECT_EQ(*bytes, c.bytes) << c.text;
  }
}

TEST(ParseByteSize, RejectsWithTheOperatorFacingText) {
  // The number stops at the first character that is not a digit, so 1.5GB splits into 1 and the
  // suffix .5gb, which is reported in lower case. The other messages keep the input's case.
  EXPECT_EQ(parse_byte_size("1.5GB").error(), "unknown size suffix: .5gb");
  EXPECT_EQ(parse_byte_size(" MiB").error(), "invalid byte size: MiB");
  EXPECT_EQ(parse_byte_size("-1").error(), "invalid byte size: -1");
  EXPECT_EQ(parse_byte_size("99999999999999999999").error(),
            "invalid byte size: 99999999999999999999");
  // Here the digits themselves fit into 64 bits, but 20000000 * 2^40 is about 2.2 * 10^19, above
  // the limit of about 1.8 * 10^19. That gives a different message from digits that are too long
  // on their own.
  EXPECT_EQ(parse_byte_size("20000000 TiB").error(), "byte size out of range: 20000000 TiB");
}

TEST(ValidateFips, OnlyTheUsRegionsExactly) {
  AgentConfig config = AgentConfig::defaults();
  // With the mode off, the region does not matter.
  EXPECT_TRUE(config.validate_fips("eu-west-1").has_value());
  config.use_fips_mode = true;
  EXPECT_TRUE(config.validate_fips("us-gov-east-1").has_value());
  EXPECT_TRUE(config.validate_fips("us-west-2").has_value());
  // Regions must match exactly: other case, an empty name and a trailing blank are all refused.
  for (const char* bad : {"US-GOV-EAST-1", "", "eu-west-1", "us-east-1 "}) {
    const auto result = config.validate_fips(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().text(),
              std::string("use_fips_mode can only be enabled in US regions, got \"") + bad + "\"");
  }
  // Quotes and line breaks in the region are escaped, so the message stays on one line.
  EXPECT_EQ(config.validate_fips("a\"b\n").error().text(),
            "use_fips_mode can only be enabled in US regions, got \"a\\\"b\\n\"");
}

TEST(EnsureDirs, CreatesTheAgentDirectoriesAndToleratesALogDirFailure) {
  TempDir dir;
  AgentConfig config = AgentConfig::defaults();
  config.pid_dir = dir / "state";
  config.root_dir = dir / "root";
  // The parent of this log directory is a regular file, so creating it must fail. The call still
  // succeeds, because a missing log directory is tolerated.
  config.log_dir = dir.write("blocker", "a file") / "log";
  ASSERT_TRUE(config.ensure_dirs().has_value());
  EXPECT_TRUE(fs::is_directory(dir / "state"));
  EXPECT_TRUE(fs::is_directory(dir / "root/ongoing-deployment"));

  // The same obstacle placed under the root directory is fatal, and the error has to name that
  // directory.
  config.root_dir = dir / "blocker" / "root";
  const auto result = config.ensure_dirs();
  ASSERT_FALSE(result.has_value());
  // Below a file, POSIX finds "not a directory" where Windows cannot find the path.
  EXPECT_TRUE(result.error().error == std::errc::not_a_directory ||
              result.error().error == std::errc::no_such_file_or_directory)
      << result.error().text();
  // The operator is told which folder to look at.
  EXPECT_EQ(result.error().dir, config.root_dir);
  EXPECT_TRUE(result.error().text().starts_with(system::utf8_text(config.root_dir) + ": "))
      << result.error().text();
}

TEST(EnsureDirs, RestrictedCreationLeavesOwnerOnlyDirectories) {
  TempDir dir;
  AgentConfig config = AgentConfig::defaults();
  config.pid_dir = dir / "state";
  config.root_dir = dir / "root";
  config.log_dir = dir / "log";
  fs::create_directories(dir / "log");
  // The log directory already exists and is open to everyone, so this shows that existing
  // directories are tightened too, not only newly created ones.
  fs::permissions(dir / "log", fs::perms::all);
  config.hardening.restrict_agent_dir_permissions = true;
  config.hardening.restrict_log_dir_permissions = true;
  ASSERT_TRUE(config.ensure_dirs().has_value());
  for (const char* name : {"state", "root", "root/ongoing-deployment", "log"}) {
    EXPECT_TRUE(testing::is_agent_only(dir / name)) << name;
  }
}

}  // namespace
}  // namespace velmora::config
