/*
 * Runs the POSIX file helpers on real temporary trees: owner-only writes and creation, retries,
 * copies of files and trees, bounded reads and execute bits. A typical test prepares a tree, calls
 * one helper and then checks content, permission bits and leftovers. Some tests change state that
 * belongs to the whole process, such as the umask, the descriptor limit or the kernel copy hook,
 * and put it back.
 */
#include "system/secure_files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "system/file_content_posix.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// stat follows links, so a link gives its target's bits. The mask drops the file type but keeps
// the set-id and sticky bits along with the permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Creation must not depend on a friendly umask: with 0 nothing may come out wider.
class ZeroUmask {
 public:
  // umask installs the new mask and returns the old one, so a single call both sets 0 and saves
  // what the destructor restores.
  ZeroUmask() : saved_(::umask(0)) {}
  ~ZeroUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Counts direct children only, which is enough to notice a temporary left beside the target.
std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
    ++n;
  return n;
}

// The temporary name expected of a writer with this pid, for example ".state.json.tmp.42" for pid
// 42. The base name is fixed, so this fits only targets called state.json.
fs::path temp_name_for(const fs::path& target, pid_t pid) {
  return target.parent_path() / (".state.json.tmp." + std::to_string(pid));
}

TEST(WriteFileSecure, ReplacesContentOwnerOnlyAndLeavesNoTemporary) {
  ZeroUmask umask;
  TempDir dir;
  // The old text is longer than the new one, so an overwrite in place without truncation would
  // leave a visible tail.
  const fs::path target = dir.write("state.json", "old content that is longer");
  fs::permissions(target, fs::perms(0644));

  ASSERT_TRUE(write_file_secure(target, std::string_view("new")));

  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(count_entries(dir.path()), 1u);
}

TEST(WriteFileSecure, ReplacesAReadOnlyTargetAndALeftoverTemporary) {
  TempDir dir;
  const fs::path target = dir.write("state.json", "old");
  // Replacing by rename needs write permission on the directory, not on the file, so a read-only
  // target is no obstacle.
  fs::permissions(target, fs::perms(0444));
  // What a crash of an earlier run with our process identifier leaves behind.
  const fs::path leftover = dir.write(temp_name_for(target, ::getpid()).filename().string(), "x");

  ASSERT_TRUE(write_file_secure(target, std::string_view("new")));

  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(leftover));
}

TEST(WriteFileSecure, FailureReturnsTheOsErrorAndLeavesNoTemporary) {
  TempDir dir;
  fs::create_directory(dir / "target");  // a rename cannot replace a non-empty directory
  dir.write("target/inside", "x");
  auto result = write_file_secure(dir / "target", std::string_view("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().category(), std::generic_category());
  // Only the directory "target" may remain; a second entry would be a forgotten temporary.
  EXPECT_EQ(count_entries(dir.path()), 1u);
}

// A writer killed at any moment leaves either the old or the complete new content.
TEST(WriteFileSecure, AKilledWriterLeavesOldOrNewContent) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  // The contents differ in both letter and length (262144 and 307200 bytes), so a mixed or cut-off
  // file equals neither.
  const std::string a(256 * 1024, 'a');
  const std::string b(300 * 1024, 'b');
  ASSERT_TRUE(write_file_secure(target, a));
  // The delay before the kill grows from 1000 to 14300 microseconds over the 20 rounds, so the
  // signal lands at different points of a write.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the parent's checks; SIGKILL
      // ends it.
      for (int i = 0;; ++i)
        (void)write_file_secure(target, i % 2 ? a : b);
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 700));
    ::kill(child, SIGKILL);
    // The child is reaped before the file is read, so nothing can still be writing during the
    // checks.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string content = read_file(target);
    EXPECT_TRUE(content == a || content == b) << "torn write, size " << content.size();
    // A temporary of the killed process may stay; nothing else appears.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "state.json" || name == temp_name_for(target, child).filename().string())
          << name;
    }
    // The next child has another pid, so a leftover from this round would fail the name check of
    // the next one.
    fs::remove(temp_name_for(target, child));
  }
}

TEST(CreateDirSecure, CreatesOwnerOnlyAndNarrowsAnExistingDirectory) {
  ZeroUmask umask;
  TempDir dir;
  const fs::path fresh = dir / "a" / "b" / "c";
  // None of the three levels exists yet, so the call has to create the parents as well.
  ASSERT_TRUE(create_dir_secure(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));

  const fs::path wide = dir / "wide";
  fs::create_directory(wide);
  fs::permissions(wide, fs::perms(0777));
  ASSERT_TRUE(create_dir_secure(wide));
  EXPECT_EQ(mode_of(wide), 0700u);
}

TEST(CreateDirSecure, FailsWhenAFileIsInTheWay) {
  TempDir dir;
  const fs::path file = dir.write("file", "x");
  // The parent component is a regular file, so no directory can be made below it.
  EXPECT_FALSE(create_dir_secure(file / "sub"));
}

TEST(CreateDirSecure, RefusesAnythingButADirectoryAtThePathAndNeverChmodsThroughALink) {
  TempDir dir;
  const fs::path file = dir.write("file", "x");
  fs::permissions(file, fs::perms(0644));
  fs::create_directory(dir / "real");
  fs::permissions(dir / "real", fs::perms(0755));
  fs::create_symlink(file, dir / "link-to-file");
  fs::create_directory_symlink(dir / "real", dir / "link-to-dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // The trailing slash is a case of its own: the system resolves "link-to-dir/" to the directory
  // behind the link, so a check on the path as given would see a real directory.
  for (const char* name : {"file", "link-to-file", "link-to-dir", "link-to-dir/", "fifo"}) {
    const auto r = create_dir_secure(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::errc::not_a_directory) << name;
  }
  // A refusal must also come without side effects: the modes of the file, the linked directory and
  // the FIFO are as they were.
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(dir / "real"), 0755u);
  EXPECT_EQ(mode_of(dir / "fifo"), 0644u);
}

TEST(CreateFileWithDacl, CreatesNewOwnerOnlyFilesOnly) {
  ZeroUmask umask;
  TempDir dir;
  const fs::path path = dir / "bundle.tar";
  auto file = create_file_with_dacl(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(std::string_view("data")));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), "data");

  // Creation is exclusive: a second call on the same path fails and does not truncate the file.
  // create_file_secure, tested next, replaces it instead.
  auto again = create_file_with_dacl(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
}

TEST(CreateFileSecure, ReplacesAnExistingFile) {
  TempDir dir;
  const fs::path path = dir.write("bundle.tar", "old old old");
  // The old file is open to everyone, so the 0600 found below cannot have been taken over from it.
  fs::permissions(path, fs::perms(0666));
  auto file = create_file_secure(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(std::string_view("new")));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);

  // A missing file is simply created, but a missing parent directory is an error.
  EXPECT_TRUE(create_file_secure(dir / "missing-is-fine"));
  EXPECT_FALSE(create_file_secure(dir / "no-such-dir" / "f"));
}

// Wraps an errno value the way a failed system call would be reported, so the retry tests can
// choose the failure.
std::expected<void, std::error_code> fail_with(int err) {
  return std::unexpected(std::error_code(err, std::generic_category()));
}

TEST(RetryOnAccessDenied, ThreeAttemptsOverThreeSecondsWhileDenied) {
  for (int err : {EACCES, EPERM, EBUSY, ETXTBSY}) {
    ManualClock clock;
    int attempts = 0;
    auto result = retry_on_access_denied(
        [&] {
          ++attempts;
          return fail_with(err);
        },
        clock);
    EXPECT_FALSE(result);
    EXPECT_EQ(attempts, 3) << err;
    using std::chrono::milliseconds;
    // The pauses lie between attempts: try, 1000 ms, try, 2000 ms, try. None follows the last
    // failure.
    EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));
  }
}

TEST(RetryOnAccessDenied, StopsAtSuccessOrAnotherError) {
  ManualClock clock;
  int attempts = 0;
  auto result = retry_on_access_denied(
      [&]() -> std::expected<void, std::error_code> {
        // The first call is denied and the second succeeds, which gives two attempts and one
        // pause.
        if (++attempts == 1)
          return fail_with(EACCES);
        return {};
      },
      clock);
  EXPECT_TRUE(result);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(clock.sleeps().size(), 1u);

  attempts = 0;
  result = retry_on_access_denied(
      [&] {
        ++attempts;
        return fail_with(ENOENT);
      },
      clock);
  // ENOENT does not count as denied access, so the first failure is returned without another
  // attempt.
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(attempts, 1);
}

TEST(CopyDirRecursive, CopiesTheTreeWithLinksAsLinks) {
  ZeroUmask umask;
  TempDir dir;
  dir.write("src/top.txt", "top");
  dir.write("src/sub/deeper/leaf.txt", "leaf");
  fs::create_directory(dir / "src" / "empty");
  const fs::path outside = dir.write("outside.txt", "pointed at");
  fs::create_symlink(outside, dir / "src" / "link.txt");
  // This link leads back to the tree's own top, so a copy that followed it would descend without
  // end.
  fs::create_directory_symlink(dir / "src", dir / "src" / "loop");
  fs::create_directory_symlink("sub", dir / "src" / "relative");
  const fs::path setid = dir.write("src/tool", "#!/bin/sh\n");
  fs::permissions(setid, fs::perms(06755));

  // The parent "out" does not exist either, so the copy has to create it.
  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "out" / "copy"));

  EXPECT_EQ(read_file(dir / "out/copy/top.txt"), "top");
  EXPECT_EQ(read_file(dir / "out/copy/sub/deeper/leaf.txt"), "leaf");
  EXPECT_TRUE(fs::is_directory(dir / "out/copy/empty"));
  struct Link {
    const char* name;
    fs::path target;
  };
  for (const Link& l :
       {Link{"link.txt", outside}, Link{"loop", dir / "src"}, Link{"relative", "sub"}}) {
    EXPECT_TRUE(fs::is_symlink(dir / "out/copy" / l.name)) << l.name;
    // Compares the stored target text: "sub" must stay relative, and "loop" still names the source
    // tree, not the copy.
    EXPECT_EQ(fs::read_symlink(dir / "out/copy" / l.name), l.target) << l.name;
  }
  // An ordinary copy keeps the permission bits but no set-id bits.
  EXPECT_EQ(mode_of(dir / "out/copy/tool"), 0755u);
}

TEST(CopyDirRecursive, RefusesFifosAndNamesTheEntry) {
  TempDir dir;
  dir.write("src/a/file", "x");
  ASSERT_EQ(::mkfifo((dir / "src/a/pipe").c_str(), 0644), 0);
  fs::path failed_at;
  const auto r = copy_dir_recursive(dir / "src", dir / "out", &failed_at);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SecureFileErrc::NotRegularFile);
  // The reported path is the entry in the source tree, not its place in the copy.
  EXPECT_EQ(failed_at, dir / "src/a/pipe");
}

// Files copied on several threads give the tree one thread gives, and a failure names the entry
// a copy in listing order stops at: one met by a worker (a directory in a file's place) or by the
// listing thread (a FIFO), whichever comes first in the listing.
TEST(CopyDirRecursive, SeveralThreadsCopyAndFailAsOneDoes) {
  TempDir dir;
  for (int d = 0; d < 4; ++d) {
    // Four directories of 700 files make 2800 entries, enough work to be shared among threads.
    for (int f = 0; f < 700; ++f) {
      dir.write(fmt::format("src/d{}/f{}", d, f), fmt::format("{}/{}", d, f));
    }
  }
  fs::create_symlink("d0/f1", dir / "src/link");
  // Turns a tree into sorted lines of path plus link target, file content or "/", so two trees can
  // be compared as a whole. Links are tested first because is_regular_file follows them and would
  // report src/link as the file it points to.
  const auto listing = [](const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const fs::path relative = e.path().lexically_relative(root);
      out.push_back(relative.string() + (e.is_symlink() ? " -> " + fs::read_symlink(e).string()
                                         : e.is_regular_file() ? " " + read_file(e.path())
                                                               : "/"));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "one", nullptr, 1));
  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "four", nullptr, 4));
  EXPECT_EQ(listing(dir / "four"), listing(dir / "one"));

  // Obstacles early and late in two directories, so that some worker may meet a late one first.
  struct Failure {
    std::error_code error;
    fs::path at;
  };
  const auto copy = [&](std::size_t threads) {
    const fs::path out = dir / fmt::format("out{}", threads);
    // A non-empty directory stands in the output where a file has to go, so the copy of that file
    // fails.
    for (const char* obstacle : {"d1/f10", "d1/f650", "d3/f20"}) {
      fs::create_directories(out / obstacle / "inside");
    }
    fs::path failed_at;
    auto r = copy_dir_recursive(dir / "src", out, &failed_at, threads);
    EXPECT_FALSE(r) << threads;
    // error() may be called only on a failed result, so an unexpected success is turned into an
    // empty code.
    return Failure{r ? std::error_code() : r.error(), failed_at};
  };
  const Failure one = copy(1);
  const Failure four = copy(4);
  EXPECT_EQ(one.error, std::errc::is_a_directory);
  EXPECT_EQ(four.error, one.error);
  // Compared with the one-thread run instead of a fixed name, because the order in which a file
  // system lists the entries is not specified.
  EXPECT_EQ(four.at, one.at);

  ASSERT_EQ(::mkfifo((dir / "src/d2/pipe").c_str(), 0644), 0);
  // Both outputs are cleared so that each run starts with nothing but the obstacles in place.
  fs::remove_all(dir / "out1");
  fs::remove_all(dir / "out4");
  const Failure first = copy(1);
  EXPECT_EQ(copy(4).at, first.at);
}

// A file system that refuses the kernel's copy (another file system below, no support for it)
// still gets every byte, by reads and writes; any other failure of the kernel copy is the copy's.
TEST(CopyDirRecursive, FallsBackToReadAndWriteWhereTheKernelCopyIsRefused) {
  // Static, so that the lambda below can read it without a capture.
  static int refusal = 0;
  // A destructor restores the real copy even when an ASSERT leaves the test early; otherwise later
  // tests would run with the fake one.
  struct Restore {
    ~Restore() { set_kernel_copy(nullptr); }
  } restore;
  set_kernel_copy([](int, int, std::size_t) -> ssize_t {
    errno = refusal;
    return -1;
  });
  TempDir dir;
  // The size, 307207 bytes, is odd, so a loop that handled only full blocks would lose the tail.
  // The 26-letter pattern does not line up with power-of-two blocks, so swapped blocks show as
  // well.
  std::string big(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  dir.write("src/big", big);
  dir.write("src/empty", "");
  for (const int e : {EXDEV, ENOSYS, EINVAL, EOPNOTSUPP, EPERM}) {
    refusal = e;
    const fs::path out = dir / fmt::format("out{}", e);
    ASSERT_TRUE(copy_dir_recursive(dir / "src", out, nullptr, 2)) << e;
    EXPECT_EQ(read_file(out / "big"), big) << e;
    EXPECT_EQ(read_file(out / "empty"), "") << e;
  }
  // EIO is a real failure, not a refusal, so it must be reported and not hidden by the fallback.
  refusal = EIO;
  const auto failed = copy_dir_recursive(dir / "src", dir / "failed", nullptr, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::io_error);
}

TEST(CopyDirRecursive, CopiesATreeDeeperThanTheDescriptorLimit) {
  TempDir dir;
  fs::path deep = dir / "src";
  for (int i = 0; i < 300; ++i)
    deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "leaf") << "leaf";
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // With 64 descriptors, a walk that kept one open per level would run out long before level 300.
  // Only the soft limit is lowered, so it can be raised again without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto r = copy_dir_recursive(dir / "src", dir / "out");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Checked after the limit is back, so a failure here cannot leave the rest of the process with
  // 64 descriptors.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(dir / "out" / deep.lexically_relative(dir / "src") / "leaf"), "leaf");
}

TEST(CopyFileSecure, ReplacesAHardLinkedTargetWithANewOwnerOnlyFile) {
  ZeroUmask umask;
  TempDir dir;
  const fs::path shared = dir.write("other/bundle.tar", "another deployment's bundle");
  // Both names share one file, so writing into bundle.tar in place would change the other
  // deployment's copy too.
  fs::create_hard_link(shared, dir / "bundle.tar");
  const fs::path source = dir.write("source.tar", "new bundle");
  fs::permissions(source, fs::perms(0666));

  ASSERT_TRUE(copy_file_secure(source, dir / "bundle.tar"));

  EXPECT_EQ(read_file(dir / "bundle.tar"), "new bundle");
  EXPECT_EQ(mode_of(dir / "bundle.tar"), 0600u);
  EXPECT_EQ(read_file(shared), "another deployment's bundle");
  // The three are the directory "other", bundle.tar and source.tar.
  EXPECT_EQ(count_entries(dir.path()), 3u);  // no temporary left
}

TEST(CopyFileSecure, RefusesASourceThatIsNoRegularFileWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir / "d");
  // A plain open of a FIFO for reading waits for a writer, and none exists here, so a blocking
  // open would hang the test.
  for (const char* name : {"fifo", "d"}) {
    const auto r = copy_file_secure(dir / name, dir / "bundle.tar");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), SecureFileErrc::NotRegularFile) << name;
  }
  // The source is refused before anything appears under the target's name.
  EXPECT_FALSE(fs::exists(dir / "bundle.tar"));
  EXPECT_EQ(copy_file_secure(dir / "missing", dir / "bundle.tar").error(),
            std::errc::no_such_file_or_directory);
}

TEST(ReadRegularFile, ReadsUpToTheLimitAndRefusesOtherKinds) {
  TempDir dir;
  dir.write("f", "12345");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // The limit is inclusive: five bytes fit a limit of 5, while a limit of 4 gives an error and not
  // a shortened text.
  EXPECT_EQ(read_regular_file(dir / "f", 5), "12345");
  EXPECT_EQ(read_regular_file(dir / "f", 4).error(), std::errc::file_too_large);
  EXPECT_EQ(read_regular_file(dir / "fifo", 5).error(), SecureFileErrc::NotRegularFile);
  EXPECT_EQ(read_regular_file(dir.path(), 5).error(), SecureFileErrc::NotRegularFile);
}

TEST(EnsureExecutable, AddsExecuteWhereReadIsGranted) {
  TempDir dir;
  struct Case {
    mode_t before;
    mode_t after;
  };
  // Each class that may read gains execute: 0640 grants read to owner and group, which adds 0110
  // and gives 0750. 0200 grants no read, so it stays.
  for (const Case& c :
       {Case{0640, 0750}, Case{0644, 0755}, Case{0400, 0500}, Case{0755, 0755}, Case{0200, 0200}}) {
    const fs::path script = dir.write("scripts/run.sh", "#!/bin/sh\n");
    fs::permissions(script, fs::perms(c.before));
    ensure_executable(dir.path(), "scripts/run.sh");
    EXPECT_EQ(mode_of(script), c.after) << std::oct << c.before;
  }
  ensure_executable(dir.path(), "missing");  // never fails
}

TEST(EnsureExecutable, LeavesLinksTheirTargetsAndFifosAlone) {
  TempDir dir;
  const fs::path host_file = dir.write("host-file", "not a script\n");
  fs::permissions(host_file, fs::perms(0644));
  fs::create_symlink(host_file, dir / "link.sh");
  ASSERT_EQ(::mkfifo((dir / "fifo.sh").c_str(), 0644), 0);
  ensure_executable(dir.path(), "link.sh");
  ensure_executable(dir.path(), "fifo.sh");  // returns at once: nothing is opened for reading
  // The target's mode is checked directly, since a chmod through the link would have changed it
  // there.
  EXPECT_EQ(mode_of(host_file), 0644u);
  EXPECT_EQ(mode_of(dir / "fifo.sh"), 0644u);
}

// A revision's directory link (lib -> a host directory) must not lead the agent to a host file,
// nor may a location that climbs out of the revision.
TEST(EnsureExecutable, NeverReachesThroughADirectoryLinkOrOutOfTheDirectory) {
  TempDir dir;
  const fs::path host_file = dir.write("host/tool", "host program\n");
  fs::permissions(host_file, fs::perms(0644));
  dir.write("revision/scripts/own.sh", "#!/bin/sh\n");
  fs::permissions(dir / "revision/scripts/own.sh", fs::perms(0644));
  fs::create_directory_symlink(dir / "host", dir / "revision/lib");
  // The three locations go through the link, climb out with "..", and use ".." while staying
  // inside by name before passing through the link.
  for (const char* location : {"lib/tool", "../host/tool", "scripts/../lib/tool"}) {
    ensure_executable(dir / "revision", location);
    EXPECT_EQ(mode_of(host_file), 0644u) << location;
  }
  // An ordinary location in the same revision still gets its bits, so the unchanged modes above do
  // not come from a call that does nothing.
  ensure_executable(dir / "revision", "scripts/own.sh");
  EXPECT_EQ(mode_of(dir / "revision/scripts/own.sh"), 0755u);
}

}  // namespace
}  // namespace velmora::system
