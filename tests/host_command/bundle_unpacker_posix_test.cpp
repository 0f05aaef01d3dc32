/*
 * Builds small archives with python3, runs the unpacker and its checks on them, and compares the
 * resulting tree and error text with what is expected. Archive code made by tar_of and zip_of goes
 * through python() into a temporary directory, and unpack or a check function then reads the file.
 * PATH is state shared by the whole process: pointing it at an empty directory leaves only the
 * built-in readers, and it has to be restored before python() or a later test needs it. Later
 * tests skip archives and lay out trees on disk for the walks that inspect, secure or remove them.
 * Cases that need root or a mounted small disk skip themselves.
 */
#include "host_command/bundle_unpacker.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_command/extracted_tree.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

namespace velmora::host_command {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Builds archives with Python's zipfile/tarfile inside `dir`; `code` sees `zipfile`, `tarfile`,
// `io` and `os` and runs with `dir` as its working directory.
void python(const fs::path& dir, const std::string& code) {
  const fs::path script = dir / "make_archive.py";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before the shell starts Python. A second call in the same directory overwrites the script but
  // keeps the archives already made.
  std::ofstream(script) << "import io, os, tarfile, zipfile\n" << code << "\n";
  const std::string cmd = fmt::format("cd '{}' && python3 make_archive.py", dir.string());
  // A failed ASSERT returns from this helper only. The calling test carries on and then fails on
  // the archive that is not there, so the printed code is the place to look first.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << code;
}

// Tar members given as (name, size) pairs of zero bytes.
std::string tar_of(const std::string& file, const std::string& members, const char* mode = "w") {
  // The members text is pasted in as a Python expression, not parsed here, so it may use operators
  // or a variable defined earlier in the script, as "[(name, 1)]" does for the deep archive. Mode
  // "w:gz" gives a tgz, "w" a plain tar.
  return fmt::format(
      "with tarfile.open('{}', '{}') as t:\n"
      "    for name, size in {}:\n"
      "        i = tarfile.TarInfo(name); i.size = size\n"
      "        t.addfile(i, io.BytesIO(b'x' * size))\n",
      file, mode, members);
}

// Contents are the letter x repeated, so a member of size 3 reads back as "xxx". Deflate shrinks
// such runs to almost nothing, which lets a tiny archive declare or hold a large member.
std::string zip_of(const std::string& file, const std::string& members) {
  return fmt::format(
      "with zipfile.ZipFile('{}', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for name, size in {}:\n"
      "        z.writestr(name, b'x' * size)\n",
      file, members);
}

// Runs a test body once with the host's tar/unzip and once with a PATH holding neither.
class WithAndWithoutHostTools : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (!GetParam()) {
      fs::create_directories(tmp_ / "empty-bin");
      setenv("PATH", (tmp_ / "empty-bin").c_str(), 1);
    }
  }
  // GoogleTest calls this even after a fatal failure in the test body, so the changed PATH does
  // not leak into the next test.
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }
  // Python must still be found while the archives are built.
  void build(const std::string& code) {
    // The shell started by python() looks up python3 through PATH, so the real value comes back
    // for the build and is hidden again afterwards. Call build() before unpack(), never in the
    // middle of a check that relies on the tools being absent.
    setenv("PATH", saved_path_.c_str(), 1);
    python(tmp_.path(), code);
    if (!GetParam()) {
      setenv("PATH", (tmp_ / "empty-bin").c_str(), 1);
    }
  }

  TempDir tmp_;
  std::string saved_path_;
};

// Bool() yields false and true, and the lambda turns them into the test name suffixes Absent and
// Present.
INSTANTIATE_TEST_SUITE_P(HostTools, WithAndWithoutHostTools, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Present" : "Absent"; });

// Three layouts show when the top directory goes. In a.zip everything sits under app/ beside an
// appspec.yml, so app/ is dropped. In b.tgz the name MyAppSpec-notes.txt is enough, so the match
// ignores case and accepts a longer name. In c.tar README lies next to app/, so there is no single
// top directory and the paths stay as they are.
TEST_P(WithAndWithoutHostTools, StripsASingleTopDirectoryHoldingTheAppSpec) {
  build(zip_of("a.zip", "[('app/appspec.yml', 3), ('app/scripts/run.sh', 4)]") +
        tar_of("b.tgz", "[('top/MyAppSpec-notes.txt', 2)]", "w:gz") +
        tar_of("c.tar", "[('app/appspec.yml', 3), ('README', 1)]"));
  ASSERT_TRUE(unpack(tmp_ / "a.zip", tmp_ / "x" / "deployment-archive", "zip", false, true));
  EXPECT_EQ(read_file(tmp_ / "x" / "deployment-archive" / "appspec.yml"), "xxx");
  EXPECT_TRUE(fs::exists(tmp_ / "x" / "deployment-archive" / "scripts" / "run.sh"));
  // Stripping must not leave a sibling working directory behind.
  EXPECT_FALSE(fs::exists(tmp_ / "x" / "deployment-archive-temp"));

  ASSERT_TRUE(unpack(tmp_ / "b.tgz", tmp_ / "y" / "deployment-archive", "tgz", true, true));
  EXPECT_TRUE(fs::exists(tmp_ / "y" / "deployment-archive" / "MyAppSpec-notes.txt"));

  ASSERT_TRUE(unpack(tmp_ / "c.tar", tmp_ / "z" / "deployment-archive", "tar", false, true));
  EXPECT_TRUE(fs::exists(tmp_ / "z" / "deployment-archive" / "app" / "appspec.yml"));
  EXPECT_TRUE(fs::exists(tmp_ / "z" / "deployment-archive" / "README"));
}

TEST_P(WithAndWithoutHostTools, NeverWritesOutsideTheDestination) {
  build(tar_of("evil.tar", "[('../evil', 1), ('ok', 2)]") +
        zip_of("evil.zip", "[('../evil2', 1), ('/tmp/abs-evil', 1), ('ok', 2)]"));
  // The destination is one level below d, so an entry named ../evil would land in d/evil, still
  // inside the temporary directory where the test can look for it. The unpack results are ignored
  // because success or failure is not the point here: the ordinary entry must arrive and the
  // others must not appear beside the destination.
  const fs::path dest = tmp_ / "d" / "deployment-archive";
  (void)unpack(tmp_ / "evil.tar", dest, "tar", false, true);
  (void)unpack(tmp_ / "evil.zip", dest, "zip", false, true);
  EXPECT_EQ(read_file(dest / "ok"), "xx");
  EXPECT_FALSE(fs::exists(tmp_ / "d" / "evil"));
  EXPECT_FALSE(fs::exists(tmp_ / "d" / "evil2"));
}

TEST_P(WithAndWithoutHostTools, BadArchivesFailWithAClearError) {
  // Four kinds of damage are prepared: truncated.tgz is the first half of a valid file,
  // corrupt.zip has a zip signature followed by 500 random bytes, and empty.tar has no bytes at
  // all. good.tgz only serves as the source for the truncated one.
  build(tar_of("good.tgz", "[('f', 100000)]", "w:gz") +
        "data = open('good.tgz', 'rb').read()\n"
        "open('truncated.tgz', 'wb').write(data[:len(data) // 2])\n"
        "open('corrupt.zip', 'wb').write(b'PK\\x03\\x04' + os.urandom(500))\n"
        "open('empty.tar', 'wb').close()\n");
  const fs::path dest = tmp_ / "d" / "deployment-archive";
  const auto truncated = unpack(tmp_ / "truncated.tgz", dest, "tgz", false, true);
  const auto corrupt = unpack(tmp_ / "corrupt.zip", tmp_ / "e", "zip", false, true);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().text().starts_with("failed to read zip archive: "))
      << corrupt.error().text();
  const auto empty = unpack(tmp_ / "empty.tar", tmp_ / "f", "tar", false, true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "archive is empty (0 bytes); not a valid tar archive");
  // The wording for the truncated file is checked only for the built-in reader. With host tools
  // present this test makes no claim about the outcome.
  if (!GetParam()) {
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().text().starts_with("failed to read tar archive: "))
        << truncated.error().text();
  }
}

// In a zip made on Unix (create_system 3) the upper 16 bits of external_attr hold the file mode,
// and 0o120777 marks a symbolic link whose data is its target. The built-in reader writes that
// data as an ordinary file, so nothing in the destination points at /etc/passwd.
TEST(BuiltInZip, SymbolicLinkBecomesAFileHoldingItsTarget) {
  TempDir tmp;
  python(tmp.path(),
         "with zipfile.ZipFile('l.zip', 'w') as z:\n"
         "    i = zipfile.ZipInfo('link'); i.create_system = 3\n"
         "    i.external_attr = (0o120777 << 16)\n"
         "    z.writestr(i, '/etc/passwd')\n");
  const std::string saved = std::getenv("PATH");
  fs::create_directories(tmp / "bin");
  setenv("PATH", (tmp / "bin").c_str(), 1);
  const auto r = unpack(tmp / "l.zip", tmp / "d", "zip", false, true);
  // PATH is restored before the first ASSERT, because a failing ASSERT returns at once and would
  // otherwise leave the following tests without their tools.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::is_symlink(tmp / "d" / "link"));
  EXPECT_EQ(read_file(tmp / "d" / "link"), "/etc/passwd");
}

// A zip records the uncompressed size twice: at offset 22 of the local header, which starts the
// file here, and at offset 24 of the central directory record, found by its PK\x01\x02 signature.
// Both are patched to 10, so the reader cannot notice the lie by comparing them and has to stop
// when the data itself runs past 10 bytes.
TEST(BuiltInZip, DataBeyondTheDeclaredSizeIsRefused) {
  TempDir tmp;
  // An undeclared bomb: 4 MiB of zeros whose recorded size is patched down to 10 bytes.
  python(tmp.path(), zip_of("bomb.zip", "[('zeros', 4 << 20)]") +
                         "import struct\n"
                         "b = bytearray(open('bomb.zip', 'rb').read())\n"
                         "struct.pack_into('<I', b, 22, 10)\n"
                         "c = b.find(b'PK\\x01\\x02')\n"
                         "struct.pack_into('<I', b, c + 24, 10)\n"
                         "open('bomb.zip', 'wb').write(b)\n");
  const std::string saved = std::getenv("PATH");
  fs::create_directories(tmp / "bin");
  setenv("PATH", (tmp / "bin").c_str(), 1);
  const auto r = unpack(tmp / "bomb.zip", tmp / "d", "zip", false, true);
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  // Entries are numbered from 0 in this message, so the only member is entry 0.
  EXPECT_TRUE(r.error().text().starts_with("failed to read zip entry 0: ")) << r.error().text();
  EXPECT_FALSE(fs::exists(tmp / "d"));
}

TEST(Unzip, DiskFullExitCodeRemovesTheDestination) {
  TempDir tmp;
  python(tmp.path(), zip_of("a.zip", "[('f', 1)]"));
  const fs::path bin =
      tmp.write("bin/unzip", "#!/bin/sh\necho 'f:  write error (disk full?).' >&2\nexit 50\n");
  // Without the execute bit the script could not be started and the exit code would never be seen.
  fs::permissions(bin, fs::perms::owner_all);
  const std::string saved = std::getenv("PATH");
  setenv("PATH", (tmp / "bin").c_str(), 1);
  const auto r = unpack(tmp / "a.zip", tmp / "d", "zip", false, true);
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  // The message follows from the exit code alone; the text the script wrote to stderr does not
  // appear in it.
  EXPECT_EQ(r.error().text(), "The disk is (or was) full during extraction.");
  EXPECT_FALSE(fs::exists(tmp / "d"));
}

TEST(Unzip, AWriteFailureOtherThanAFullDiskIsReportedAsItIs) {
  TempDir tmp;
  // Python expands 'a' * 300 to a name longer than the 255 bytes common file systems allow, so the
  // write fails while the disk has plenty of room. The valid entry ok does not rescue the result:
  // the whole destination is removed.
  python(tmp.path(), zip_of("long.zip", "[('a' * 300, 1), ('ok', 1)]"));
  const auto r = unpack(tmp / "long.zip", tmp / "d", "zip", false, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("System unzip could not write the extracted files: "))
      << r.error().text();
  EXPECT_NE(r.error().text().find("File name too long"), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(tmp / "d"));
}

// Who owns an entry and who may write it decides who can change what later runs as root.
TEST_P(WithAndWithoutHostTools, EntriesBelongToTheAgentWithoutSetIdOrForeignWriteBits) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "ownership is only restored by root";
  }
  // Both archives ask for the same unwanted modes: 0777 and 0666 let others write, 02777 adds
  // set-group-id and 04777 set-user-id. The tar also names uid and gid 1000. In the zip the mode
  // again goes into the upper half of external_attr, and a trailing slash marks a directory.
  build(
      "with tarfile.open('own.tgz', 'w:gz') as t:\n"
      "    for name, kind, mode in (('app', tarfile.DIRTYPE, 0o777),\n"
      "                             ('app/appspec.yml', tarfile.REGTYPE, 0o666),\n"
      "                             ('app/scripts', tarfile.DIRTYPE, 0o2777),\n"
      "                             ('app/scripts/stop.sh', tarfile.REGTYPE, 0o4777)):\n"
      "        i = tarfile.TarInfo(name); i.type = kind; i.mode = mode\n"
      "        i.uid = i.gid = 1000; i.uname = i.gname = 'builder'\n"
      "        t.addfile(i, io.BytesIO(b'') if kind == tarfile.REGTYPE else None)\n"
      "with zipfile.ZipFile('own.zip', 'w') as z:\n"
      "    for name, mode in (('app/', 0o40777), ('app/appspec.yml', 0o100666),\n"
      "                       ('app/scripts/', 0o42777), ('app/scripts/stop.sh', 0o104777)):\n"
      "        i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16\n"
      "        z.writestr(i, b'')\n");
  for (const char* type : {"tgz", "zip"}) {
    const fs::path dest = tmp_ / type / "deployment-archive";
    // The flag that used to decide about owners no longer matters.
    ASSERT_TRUE(unpack(tmp_ / (std::string("own.") + type), dest, type, false, false)) << type;
    // The names are looked up without app/, since that single top directory is stripped on the
    // way.
    for (const char* entry : {"", "appspec.yml", "scripts", "scripts/stop.sh"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((dest / entry).c_str(), &st), 0) << type << " " << entry;
      EXPECT_EQ(st.st_uid, 0u) << type << " " << entry;
      EXPECT_EQ(st.st_gid, 0u) << type << " " << entry;
      // The mask picks out only the forbidden bits. A mode of 04777 would leave 04022 and fail,
      // while 0755 leaves 0; the file type bits in st_mode play no part.
      EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_IWGRP | S_IWOTH), 0u)
          << type << " " << entry << " mode " << std::oct << st.st_mode;
    }
  }
}

TEST_P(WithAndWithoutHostTools, DeviceFifoAndSocketEntriesAreRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can create device nodes";
  }
  build(
      "for name, kind in (('chr', tarfile.CHRTYPE), ('blk', tarfile.BLKTYPE),\n"
      "                   ('fifo', tarfile.FIFOTYPE)):\n"
      "    with tarfile.open(name + '.tar', 'w') as t:\n"
      "        t.addfile(tarfile.TarInfo('appspec.yml'), io.BytesIO(b''))\n"
      "        i = tarfile.TarInfo('app/' + name); i.type = kind; i.mode = 0o666\n"
      "        i.devmajor, i.devminor = 1, 3\n"
      "        t.addfile(i)\n");
  // The name serves as archive stem, as last part of the entry and as destination directory; kind
  // is the wording expected in the message.
  struct Case {
    const char* name;
    const char* kind;
  };
  for (const Case& c :
       {Case{"chr", "character device"}, Case{"blk", "block device"}, Case{"fifo", "FIFO"}}) {
    const fs::path dest = tmp_ / c.name / "deployment-archive";
    const auto r = unpack(tmp_ / (std::string(c.name) + ".tar"), dest, "tar", false, true);
    ASSERT_FALSE(r) << c.name;
    // The same full text is expected with and without host tools, so the refusal must not depend
    // on which extractor did the work.
    EXPECT_EQ(r.error().text(),
              fmt::format("Bundle rejected: entry 'app/{}' is a {}; bundles may hold only files, "
                          "directories and links",
                          c.name, c.kind));
    EXPECT_FALSE(fs::exists(dest)) << c.name;
  }
}

TEST(UnpackWithALimit, StopsOnceMoreThanTheLimitIsWrittenAndLeavesNoTree) {
  TempDir tmp;
  python(tmp.path(), tar_of("over.tar", "[('a', 600), ('b', 600)]") +
                         tar_of("over.tgz", "[('a', 600), ('b', 600)]", "w:gz") +
                         zip_of("over.zip", "[('a', 600), ('b', 600)]") +
                         tar_of("fits.tgz", "[('a', 600), ('b', 400)]", "w:gz"));
  // The first file of 600 bytes fits and the second takes the total to 1200, so the limit of 1000
  // is crossed midway and the file already written has to go too.
  for (const char* type : {"tar", "tgz", "zip"}) {
    const fs::path dest = tmp / type / "deployment-archive";
    const auto r = unpack(tmp / (std::string("over.") + type), dest, type, false, true, 1000);
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().text(),
              "Archive extraction rejected: extracted data exceeds limit 1000 bytes");
    EXPECT_FALSE(fs::exists(dest)) << type;
  }
  // 600 + 400 is exactly 1000: reaching the limit is allowed, only going past it is refused.
  ASSERT_TRUE(unpack(tmp / "fits.tgz", tmp / "fits", "tgz", false, true, 1000));
  EXPECT_EQ(read_file(tmp / "fits" / "b"), std::string(400, 'x'));
}

// A disk that fills during extraction fails the unpacking; no file is ever left padded with
// zeros where its data did not fit.
TEST(BuiltInReaders, AFullDiskFailsTheExtraction) {
  TempDir tmp;
  python(tmp.path(), tar_of("big.tar", "[('scripts/', 0), ('scripts/big', 65536)]") +
                         tar_of("big.tgz", "[('big', 65536)]", "w:gz") +
                         zip_of("big.zip", "[('big', 65536)]"));
  const std::string saved = std::getenv("PATH");
  fs::create_directories(tmp / "bin");
  for (const char* type : {"tar", "tgz", "zip"}) {
    // Every pass mounts its own 40 KiB disk, so space used by one format cannot affect the next.
    // The 65536-byte file cannot fit, yet there is room to begin writing it, which makes the
    // failure happen partway through the data.
    testing::SmallFileSystem disk(40 * 1024);
    if (!disk.mounted()) {
      GTEST_SKIP() << disk.why_not();
    }
    const fs::path dest = disk / "deployment-archive";
    setenv("PATH", (tmp / "bin").c_str(), 1);
    const auto r = unpack(tmp / (std::string("big.") + type), dest, type, false, true);
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r) << type;
    EXPECT_NE(r.error().text().find("No space left on device"), std::string::npos)
        << r.error().text();
    EXPECT_FALSE(fs::exists(dest)) << type;
  }
}

// A directory that cannot be created is named with the system's reason.
TEST(BuiltInReaders, AnEntryThatCannotBeCreatedNamesTheSystemsReason) {
  TempDir tmp;
  python(tmp.path(), tar_of("dirs.tar", "[('./scripts/', 0), ('./scripts/a', 1)]"));
  fs::create_directories(tmp / "bin");
  // Room for the file system's root and the destination, no more.
  testing::SmallFileSystem disk(64 * 1024, 2);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.why_not();
  }
  const std::string saved = std::getenv("PATH");
  setenv("PATH", (tmp / "bin").c_str(), 1);
  // The destination takes the last free slot, so creating scripts fails although most of the 64
  // KiB is unused; the system reports both shortages with the same text.
  const auto r = unpack(tmp / "dirs.tar", disk / "d", "tar", false, true);
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  // The entry is quoted as the archive spells it, while the path after it depends on where the
  // disk is mounted. Only the two ends of the message are therefore compared.
  EXPECT_TRUE(r.error().text().starts_with("failed to unpack './scripts/': Can't create '"))
      << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with("scripts': No space left on device")) << r.error().text();
}

TEST(CheckExtractionSize, ComparesTheDeclaredTotalWithTheLimit) {
  TempDir tmp;
  python(tmp.path(), tar_of("over.tar", "[('a', 600), ('b', 600), ('c', 5)]") +
                         tar_of("fits.tgz", "[('a', 600), ('b', 400)]", "w:gz") +
                         zip_of("over.zip", "[('a', 600), ('b', 600)]") +
                         zip_of("fits.zip", "[('a', 600), ('b', 400)]"));
  // The sum stops at the entry that passes the limit. over.tar declares 600 + 600 + 5 = 1205
  // bytes, but the message says 1200 because c is never added.
  const std::string over =
      "Archive extraction rejected: declared size 1200 bytes exceeds limit "
      "1000 bytes";
  EXPECT_EQ(check_extraction_size(tmp / "over.tar", "tar", 1000).error().text(), over);
  EXPECT_EQ(check_extraction_size(tmp / "over.zip", "zip", 1000).error().text(), over);
  EXPECT_TRUE(check_extraction_size(tmp / "fits.tgz", "tgz", 1000));
  EXPECT_TRUE(check_extraction_size(tmp / "fits.zip", "zip", 1000));
  // Zero is a real limit here, not a way of saying unlimited: the first entry alone exceeds it,
  // hence 600 and not 1000.
  EXPECT_EQ(check_extraction_size(tmp / "fits.zip", "zip", 0).error().text(),
            "Archive extraction rejected: declared size 600 bytes exceeds limit 0 bytes");
}

TEST(CheckPathTraversal, NamesTheFirstUnsafeComponent) {
  TempDir tmp;
  // fine.tar must pass: a single dot is not a step upwards, and a name that is not valid UTF-8 is
  // no reason for refusal. The doubled escapes are for C++ first and Python second, so the drive
  // entry ends up as C:\x.
  python(tmp.path(), tar_of("dots.tar", "[('ok', 1), ('a/../../evil', 1)]") +
                         tar_of("root.tgz", "[('/etc/x', 1)]", "w:gz") +
                         tar_of("drive.tar", "[('C:\\\\x', 1)]") +
                         zip_of("dots.zip", "[('fine/x', 1), ('../evil', 1)]") +
                         tar_of("fine.tar",
                                "[('a/./b', 1), (b'bad\\xff'.decode('utf-8', "
                                "'surrogateescape'), 1)]"));
  // Messages for zip files say "zip entry" where tar ones say "entry", so this helper covers the
  // tar cases only.
  const auto tar_text = [](std::string entry, std::string part) {
    return fmt::format(
        "Archive extraction rejected: entry '{}' contains path-traversal component '{}'; set "
        "reject_path_traversal_in_bundle: false to allow",
        entry, part);
  };
  EXPECT_EQ(check_path_traversal(tmp / "dots.tar", "tar").error().text(),
            tar_text("a/../../evil", ".."));
  EXPECT_EQ(check_path_traversal(tmp / "root.tgz", "tgz").error().text(), tar_text("/etc/x", "/"));
  EXPECT_EQ(check_path_traversal(tmp / "drive.tar", "tar").error().text(), tar_text("C:\\x", "C:"));
  EXPECT_EQ(check_path_traversal(tmp / "dots.zip", "zip").error().text(),
            "Archive extraction rejected: zip entry '../evil' contains path-traversal component "
            "'..'; set reject_path_traversal_in_bundle: false to allow");
  EXPECT_TRUE(check_path_traversal(tmp / "fine.tar", "tar"));
}

TEST(CheckPathTraversal, HandlesOneHundredThousandEntries) {
  TempDir tmp;
  python(tmp.path(),
         "with tarfile.open('many.tgz', 'w:gz') as t:\n"
         "    for n in range(100000):\n"
         "        t.addfile(tarfile.TarInfo('d/%d' % n))\n");
  EXPECT_TRUE(check_path_traversal(tmp / "many.tgz", "tgz"));
  // The entries are all empty, so the total is 0, which does not exceed a limit of 0.
  EXPECT_TRUE(check_extraction_size(tmp / "many.tgz", "tgz", 0));
}

TEST(FirstUnsafeComponent, FindsPrefixesRootsAndParents) {
  struct Case {
    std::string_view path;
    std::optional<std::string> unsafe;
  };
  // Backslashes count as separators even on POSIX. A root is reported as "/" whichever slash was
  // used, a drive keeps its letter as written, and a network path is reported as server and share
  // together. Dots within a longer name, as in a..b or ..c, are not a parent step. nullopt means
  // nothing was found.
  for (const Case& c : {Case{"a/b.txt", std::nullopt}, Case{"./a/./b", std::nullopt},
                        Case{"a..b/..c", std::nullopt}, Case{"../x", ".."}, Case{"a\\..\\x", ".."},
                        Case{"/etc/x", "/"}, Case{"\\x", "/"}, Case{"C:\\x", "C:"},
                        Case{"d:x", "d:"}, Case{"\\\\server\\share\\x", "\\\\server\\share"}}) {
    EXPECT_EQ(first_unsafe_component(c.path), c.unsafe) << c.path;
  }
}

TEST(CreateDirInside, RefusesDirectoriesReachedThroughALinkOutside) {
  TempDir tmp;
  fs::create_directories(tmp / "dest");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", tmp / "dest" / "out");
  // The destination is resolved first, so links in the path to the temporary directory itself
  // cannot be mistaken for an escape.
  const fs::path dest = fs::canonical(tmp / "dest");
  EXPECT_EQ(create_dir_inside(dest / "a" / "b", dest), true);
  // By its text dest/out/new lies inside the destination, but out is a link, so the new directory
  // would really appear in outside. Comparing path strings would miss this.
  EXPECT_EQ(create_dir_inside(dest / "out" / "new", dest), false);
  EXPECT_FALSE(fs::exists(tmp / "outside" / "new"));
}

TEST(RejectBundleSymlinks, RemovesTheTreeAndNamesTheLink) {
  TempDir tmp;
  tmp.write("d/sub/file", "x");
  fs::create_symlink("/etc/passwd", tmp / "d" / "sub" / "pw");
  EXPECT_TRUE(reject_bundle_path_traversal(tmp / "d").has_value() == false);
  EXPECT_FALSE(fs::exists(tmp / "d"));

  tmp.write("e/sub/file", "x");
  fs::create_symlink("/etc/passwd", tmp / "e" / "sub" / "pw");
  const auto r = reject_bundle_symlinks(tmp / "e");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Bundle rejected: archive contains symbolic link 'sub/pw' -> '/etc/passwd'. Set "
            "reject_symlinks_in_bundle: false to allow symlinks.");
  EXPECT_FALSE(fs::exists(tmp / "e"));

  // A link that stays within the tree passes the traversal check, which looks at where links lead,
  // not at whether there are any.
  tmp.write("f/file", "x");
  fs::create_symlink("file", tmp / "f" / "inside");
  EXPECT_TRUE(reject_bundle_path_traversal(tmp / "f"));
  // The directory g was never created: a tree that cannot be walked is an error, not an empty tree
  // without links.
  EXPECT_TRUE(reject_bundle_symlinks(tmp / "g").has_value() == false);
}

TEST(RejectBundlePathTraversal, ReportsTheResolvedPaths) {
  TempDir tmp;
  tmp.write("d/file", "x");
  tmp.write("outside", "y");
  fs::create_symlink(tmp / "outside", tmp / "d" / "esc");
  // This has to be resolved before the call, since the refusal deletes the tree and canonical()
  // needs an existing path.
  const fs::path resolved_dir = fs::canonical(tmp / "d");
  const auto r = reject_bundle_path_traversal(tmp / "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("Bundle rejected: extracted entry 'esc' resolves to '{}' outside "
                        "destination '{}'; set reject_path_traversal_in_bundle: false to allow",
                        fs::canonical(tmp / "outside").string(), resolved_dir.string()));
  EXPECT_FALSE(fs::exists(tmp / "d"));
  // Removing the tree deletes the link, not the file it points to.
  EXPECT_EQ(read_file(tmp / "outside"), "y");
}

// A tree `levels` directories deep below `root`, with a link at the bottom.
void deep_tree(const fs::path& root, int levels) {
  fs::path deep = root;
  for (int i = 0; i < levels; ++i) {
    deep /= "d";
  }
  fs::create_directories(deep);
  fs::create_symlink("/etc/passwd", deep / "pw");
}

// Runs `body` with at most 64 descriptors: a walk that holds one per level fails long before.
template <typename Body>
void with_few_descriptors(Body&& body) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again even
  // without root.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // An ASSERT that fails inside a lambda body returns from the lambda only, so the limit is still
  // put back.
  body();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(TreeWalks, HoldOneDirectoryOpenWhateverTheDepth) {
  TempDir tmp;
  // 200 levels is well above the 64 descriptors but below the 256 levels at which a tree is
  // refused for its depth, so the link itself must be the reason given. Two trees are needed
  // because a refusal removes the one it examined.
  deep_tree(tmp / "a", 200);
  deep_tree(tmp / "b", 200);
  with_few_descriptors([&] {
    const auto symlinks = reject_bundle_symlinks(tmp / "a");
    ASSERT_FALSE(symlinks);
    EXPECT_TRUE(
        symlinks.error().text().starts_with("Bundle rejected: archive contains symbolic "
                                            "link 'd/d/d/"))
        << symlinks.error().text();
    const auto traversal = reject_bundle_path_traversal(tmp / "b");
    ASSERT_FALSE(traversal);
    EXPECT_TRUE(traversal.error().text().starts_with("Bundle rejected: extracted entry 'd/d/d/"))
        << traversal.error().text();
  });
  // Both trees are gone although they were deeper than the descriptors allowed.
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_FALSE(fs::exists(tmp / "b"));
}

TEST(TreeWalks, RefuseTreesDeeperThanTheBoundAndRemoveThem) {
  TempDir tmp;
  for (const char* name : {"a", "b"}) {
    fs::path deep = tmp / name;
    for (int i = 0; i < 300; ++i) {
      deep /= "d";
    }
    fs::create_directories(deep);
  }
  const std::string prefix = "Bundle rejected: entry 'd/d/d/";
  const std::string suffix = "' is nested deeper than 256 directory levels";
  // Both calls finish before the loop looks at the first result, so a failure in one does not keep
  // the other from running.
  for (const auto& r :
       {reject_bundle_symlinks(tmp / "a"), reject_bundle_path_traversal(tmp / "b")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(suffix)) << r.error().text();
  }
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_FALSE(fs::exists(tmp / "b"));

  // The built-in reader refuses such an entry before writing it.
  python(tmp.path(), "name = '/'.join(['d'] * 300) + '/f'\n" + tar_of("deep.tar", "[(name, 1)]"));
  const std::string saved = std::getenv("PATH");
  fs::create_directories(tmp / "bin");
  setenv("PATH", (tmp / "bin").c_str(), 1);
  const auto r = unpack(tmp / "deep.tar", tmp / "x", "tar", false, true);
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().ends_with(suffix)) << r.error().text();
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

// The walk that secures an extracted tree shares its directories out among threads: with one
// thread or four it leaves the same tree, and of two bad entries it names the same one.
TEST(SecureExtractedTree, OneThreadOrFourSecureAlikeAndFailAlike) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "ownership is only restored by root";
  }
  TempDir tmp;
  // Sets up 30 directories, each with a sub directory of 20 files owned by 1000, with modes
  // alternating between 04777 and 0666.
  const auto make_tree = [&](const fs::path& top) {
    for (int d = 0; d < 30; ++d) {
      for (int f = 0; f < 20; ++f) {
        // The owner is changed before the mode because chown can clear the set-user-id bit, and
        // the tree would then no longer contain what has to be removed.
        const fs::path file = tmp.write(
            fmt::format("{}/d{}/sub/f{}", top.lexically_relative(tmp.path()).string(), d, f), "x");
        ::chown(file.c_str(), 1000, 1000);
        ::chmod(file.c_str(), f % 2 == 0 ? 04777 : 0666);
      }
      ::chmod((top / fmt::format("d{}", d)).c_str(), 02777);
    }
  };
  const auto listing = [](const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out.push_back(fmt::format("{} {}:{} {:o}", e.path().lexically_relative(root).string(),
                                st.st_uid, st.st_gid, st.st_mode));
    }
    // Directory iteration has no fixed order, so the lines are sorted to make two trees
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
  };
  make_tree(tmp / "one");
  make_tree(tmp / "four");
  ASSERT_TRUE(secure_extracted_tree(tmp / "one", 1));
  ASSERT_TRUE(secure_extracted_tree(tmp / "four", 4));
  const std::vector<std::string> secured = listing(tmp / "one");
  EXPECT_EQ(listing(tmp / "four"), secured);
  // Each of the 30 directories adds itself, its sub and 20 files: 22 lines, 660 in all. The count
  // shows that securing dropped nothing.
  ASSERT_EQ(secured.size(), 30u * 22);
  for (const std::string& line : secured) {
    EXPECT_NE(line.find(" 0:0 "), std::string::npos) << line;
    // The leading space anchors the whole octal mode, file type included, so a leftover
    // set-user-id file ending in 104755 would not match. Directories become 755, 04777 files 755
    // and 0666 files 644.
    EXPECT_TRUE(line.ends_with(" 40755") || line.ends_with(" 100755") || line.ends_with(" 100644"))
        << line;
  }

  std::vector<std::string> errors;
  for (const std::size_t threads : {1u, 4u}) {
    const fs::path top = tmp / fmt::format("bad{}", threads);
    // A refused tree is deleted, so each thread count gets a new one.
    make_tree(top);
    // As text d21/sub/pipe sorts before d4/pipe, and it is created first, yet the shallower
    // d4/pipe is the one to be named. With four threads either could be met first, so the result
    // must not depend on timing.
    ASSERT_EQ(::mkfifo((top / "d21/sub/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((top / "d4/pipe").c_str(), 0600), 0);
    auto refused = secure_extracted_tree(top, threads);
    ASSERT_FALSE(refused) << threads;
    errors.push_back(refused.error().text());
    EXPECT_FALSE(fs::exists(top)) << threads;
  }
  EXPECT_EQ(errors[0],
            "Bundle rejected: entry 'd4/pipe' is a FIFO; bundles may hold only files, "
            "directories and links");
  EXPECT_EQ(errors[1], errors[0]);
}

}  // namespace
}  // namespace velmora::host_command
