// The unpacker on Windows runs no program a user could have put in its way: a tar.exe or unzip.exe
// in the current directory or first on PATH is never started; Windows' own tar by its absolute
// path, or the built-in readers, extract the bundle.
#include <windows.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host_command/bundle_unpacker.h"
#include "support/temp_dir.h"
#include "system/launch.h"
#include "system/wide_text.h"

namespace velmora::host_command {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// One file, `name`, in a zip or a plain tar.
void write_bundle(const fs::path& file, bool zip, const std::string& name = "appspec.yml") {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  ASSERT_EQ(zip ? archive_write_set_format_zip(a.get())
                : archive_write_set_format_pax_restricted(a.get()),
            ARCHIVE_OK);
  // Names recorded as UTF-8 (without a charset the zip writer of this libarchive crashes on a
  // name beyond ASCII on Windows).
  if (zip) {
    ASSERT_EQ(archive_write_set_format_option(a.get(), "zip", "hdrcharset", "UTF-8"), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename_w(a.get(), file.c_str()), ARCHIVE_OK);
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  const std::string data = "version: 0.0\n";
  // The UTF-16 form: libarchive's zip writer on Windows cannot take a name given as UTF-8 alone.
  archive_entry_copy_pathname_w(entry.get(), system::widen(name).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
  ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_data(a.get(), data.data(), data.size()),
            static_cast<la_ssize_t>(data.size()));
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

// tar.exe and unzip.exe where a search would find them: copies of cmd.exe, which ignores their
// arguments, extracts nothing and ends with 0, as if it had done its work.
class PlantedHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path cmd = system::system32_program(L"cmd.exe");
    for (const fs::path& dir : {current_.path(), on_path_.path()}) {
      for (const wchar_t* name : {L"tar.exe", L"unzip.exe"})
        fs::copy_file(cmd, dir / name);
    }
    previous_dir_ = fs::current_path();
    fs::current_path(current_.path());
    previous_path_ = _wgetenv(L"PATH") != nullptr ? _wgetenv(L"PATH") : L"";
    _wputenv_s(L"PATH", (on_path_.path().wstring() + L";" + previous_path_).c_str());
  }
  void TearDown() override {
    _wputenv_s(L"PATH", previous_path_.c_str());
    fs::current_path(previous_dir_);
  }

  TempDir current_;
  TempDir on_path_;
  TempDir work_;

 private:
  fs::path previous_dir_;
  std::wstring previous_path_;
};

TEST_F(PlantedHelpers, AreNeverRunForAZipOrATar) {
  for (const bool zip : {true, false}) {
    const fs::path bundle = work_ / (zip ? "bundle.zip" : "bundle.tar");
    write_bundle(bundle, zip);
    const fs::path dest = work_ / (zip ? "from-zip" : "from-tar");
    const auto unpacked = unpack(bundle, dest, zip ? "zip" : "tar", true, true);
    ASSERT_TRUE(unpacked) << unpacked.error().text();
    EXPECT_EQ(read_file(dest / "appspec.yml"), "version: 0.0\n") << (zip ? "zip" : "tar");
  }
}

// Names Windows would open as a device or store as another name: the bundle is refused, saying
// which entry, and nothing of it stays.
TEST(BundleUnpackerWin32, NamesWindowsCannotKeepRefuseTheBundle) {
  TempDir dir;
  int n = 0;
  for (const std::string name :
       {"COM1", "aux", "aux.txt", "sub/nul", "CON.yml", "lpt9.log", "x.", "x ", "dir./f"}) {
    for (const bool zip : {true, false}) {
      const fs::path bundle = dir / ("b" + std::to_string(++n));
      write_bundle(bundle, zip, name);
      const fs::path dest = dir / ("d" + std::to_string(n));
      const auto unpacked = unpack(bundle, dest, zip ? "zip" : "tar", true, true);
      ASSERT_FALSE(unpacked) << name;
      EXPECT_NE(unpacked.error().text().find("Archive extraction rejected: entry '" + name + "'"),
                std::string::npos)
          << unpacked.error().text();
      EXPECT_FALSE(fs::exists(dest)) << name;
    }
  }
}

TEST(BundleUnpackerWin32, NamesThatOnlyLookLikeDevicesAreKept) {
  TempDir dir;
  int n = 0;
  for (const std::string name : {"console.txt", "com10", "auxiliary", "nul_", ".x", "x.y"}) {
    const fs::path bundle = dir / ("b" + std::to_string(++n));
    write_bundle(bundle, true, name);
    const fs::path dest = dir / ("d" + std::to_string(n));
    const auto unpacked = unpack(bundle, dest, "zip", true, true);
    ASSERT_TRUE(unpacked) << name << ": " << unpacked.error().text();
    EXPECT_EQ(read_file(dest / name), "version: 0.0\n") << name;
  }
}

// UTF-8 names in the archive are the names on disk, never read through a code page. (A zip: this
// libarchive's tar writer on Windows cannot record such a name for the test to read.)
TEST(BundleUnpackerWin32, NonAsciiNamesAreExtractedAsTheyAre) {
  TempDir dir;
  const std::string name =
      "Zielordner-\u00e4\u00f6\u00fc-\u76ee\u7684\u5730/caf\u00e9-\u65e5\u672c.txt";
  write_bundle(dir / "b.zip", true, name);
  const auto unpacked = unpack(dir / "b.zip", dir / "dest", "zip", true, true);
  ASSERT_TRUE(unpacked) << unpacked.error().text();
  EXPECT_TRUE(
      fs::exists(dir / "dest" / fs::path(L"Zielordner-\u00e4\u00f6\u00fc-\u76ee\u7684\u5730") /
                 fs::path(L"caf\u00e9-\u65e5\u672c.txt")));
}

}  // namespace
}  // namespace velmora::host_command
