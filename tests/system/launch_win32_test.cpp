// The one launcher on Windows: a child gets the handles it is given and no other, starts in its
// job, runs only what an absolute path names, and a batch file's path reaches cmd.exe intact.
#include "system/launch.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::system {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A child that waits for one line on its standard input, then ends.
LaunchOptions waiting_child(HANDLE input) {
  LaunchOptions options;
  options.program = system32_program(L"cmd.exe");
  options.args = {"/d", "/c", "set /p line="};
  options.standard_input = input;
  return options;
}

void let_end(const LaunchedProcess& child, HANDLE input_writer) {
  DWORD written = 0;
  ::WriteFile(input_writer, "go\r\n", 4, &written, nullptr);
  ::WaitForSingleObject(child.process.get(), INFINITE);
}

TEST(LaunchWin32, AChildInheritsOnlyTheHandlesItIsGiven) {
  auto input = create_pipe();
  ASSERT_TRUE(input);
  // A concurrent hook's output pipe, inheritable as an older launcher would have left it.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE other_read = nullptr;
  HANDLE other_write = nullptr;
  ASSERT_TRUE(::CreatePipe(&other_read, &other_write, &inheritable, 0));
  const UniqueHandle other_read_owner(other_read);

  auto child = launch(waiting_child(input->read.get()));
  ASSERT_TRUE(child) << child.error().message();
  ::CloseHandle(other_write);
  // With its last writer gone the pipe is broken at once; a child holding a copy keeps it open.
  DWORD available = 0;
  const BOOL open = ::PeekNamedPipe(other_read, nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = ::GetLastError();
  let_end(*child, input->write.get());
  EXPECT_FALSE(open) << "the child holds the other pipe's write end";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(LaunchWin32, TheGivenHandlesAreNotLeftInheritable) {
  auto input = create_pipe();
  ASSERT_TRUE(input);
  auto child = launch(waiting_child(input->read.get()));
  ASSERT_TRUE(child);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(input->read.get(), &flags));
  let_end(*child, input->write.get());
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(LaunchWin32, TheChildStartsInsideItsJob) {
  auto input = create_pipe();
  ASSERT_TRUE(input);
  const UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.valid());
  LaunchOptions options = waiting_child(input->read.get());
  options.job = job.get();
  auto child = launch(options);
  ASSERT_TRUE(child) << child.error().message();
  BOOL in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(child->process.get(), job.get(), &in_job));
  let_end(*child, input->write.get());
  EXPECT_TRUE(in_job);
}

TEST(LaunchWin32, AProgramNamedWithoutItsPathIsNeverSearchedFor) {
  for (const char* name : {"cmd.exe", "cmd", "tar.exe", "sub\\prog.exe"}) {
    LaunchOptions options;
    options.program = name;
    const auto child = launch(options);
    ASSERT_FALSE(child) << name;
    EXPECT_EQ(child.error(), std::errc::invalid_argument) << name;
  }
}

TEST(LaunchWin32, ArgumentsReachTheProgramAsTheyWere) {
  LaunchOptions options;
  options.program = L"C:\\Program Files\\x\\prog.exe";
  options.args = {"plain", "two words", "say \"hi\"", "trailing\\", "dir with space\\", ""};
  EXPECT_EQ(command_line(options),
            L"\"C:\\Program Files\\x\\prog.exe\" plain \"two words\" \"say \\\"hi\\\"\" "
            L"trailing\\ \"dir with space\\\\\" \"\"");
}

TEST(LaunchWin32, ABatchFilesPathReachesCmdQuotedForCmd) {
  LaunchOptions options;
  options.program = L"C:\\d\\r&d\\a^b\\v(1)\\50%off\\hook.bat";
  EXPECT_EQ(command_line(options),
            L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\d\\r&d\\a^b\\v(1)\\50%%cd:~,%off\\hook.bat\"\"");
  options.program = L"C:\\d\\x.CMD";
  options.args = {"a\"b"};
  EXPECT_EQ(command_line(options), L"") << "a double quote cannot be passed to cmd.exe safely";
}

TEST(LaunchWin32, ABatchFileRunsFromAFolderWhoseNameCmdWouldReadAsSyntax) {
  for (const char* folder : {"r&d", "a^b", "v(1)", "50%off", "p%PATH%q", "two words"}) {
    TempDir dir;
    const fs::path script = dir.write(std::string(folder) + "/hook.bat", "@exit /b 7\r\n");
    LaunchOptions options;
    options.program = script;
    auto child = launch(options);
    ASSERT_TRUE(child) << folder << ": " << child.error().message();
    ::WaitForSingleObject(child->process.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(child->process.get(), &code);
    EXPECT_EQ(code, 7u) << folder;
  }
}

}  // namespace
}  // namespace velmora::system
