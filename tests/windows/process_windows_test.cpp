// Starting programs on Windows (process_windows.cpp, elevate_windows.cpp):
// a child gets exactly the arguments, environment and working folder it is
// given and no handle of ours but its standard ones; output is capped and
// timed; the elevated start passes its arguments on intact and gives back the
// exit code. The child is ost_process_helper (process_helper.cpp), built
// beside this program, which reports what it was given.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/elevate.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text_windows.h"
#include "tests/testing/tempdir.h"

namespace ost {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string helperPath() {
  wchar_t buf[4 * MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 4 * MAX_PATH);
  std::wstring dir(buf, n);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  return win::narrow(dir) + "ost_process_helper.exe";
}

// Entries each ended by a NUL byte, as the helper writes them.
std::vector<std::string> entries(std::string_view s) {
  std::vector<std::string> out;
  for (size_t end; (end = s.find('\0')) != std::string_view::npos; s.remove_prefix(end + 1))
    out.emplace_back(s.substr(0, end));
  EXPECT_TRUE(s.empty()) << "an unended entry: " << s;
  return out;
}

// What the helper wrote, run with `cmd` to its end; it must end well.
std::string report(const process::Command& cmd) {
  std::string out;
  int code = -1;
  Error err = process::output(cmd, 60s, 1 << 20, out, code);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(code, 0);
  return out;
}

// A named event of this test's own: the helper opens it by its name.
struct Event {
  std::string name;
  HANDLE h = nullptr;
  Event() {
    std::string random;
    EXPECT_FALSE(randomBytes(8, random));
    name = "Local\\ost-test-" + hexEncode(random);
    h = ::CreateEventW(nullptr, TRUE, FALSE, win::widen(name).c_str());
    EXPECT_TRUE(h);
  }
  ~Event() { ::CloseHandle(h); }
  bool waitSet() const { return ::WaitForSingleObject(h, 60000) == WAIT_OBJECT_0; }
};

std::wstring nameOf(const std::string& entry) {
  return win::widen(std::string_view(entry).substr(0, entry.find('=', 1)));
}

std::vector<std::string> thisEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) out.push_back(win::narrow(e));
  ::FreeEnvironmentStringsW(block);
  return out;
}

bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Wine's loader sets variables of its own in every process it starts, after
// the block it was given (WINE*, SystemDrive, SystemRoot): not ours to test.
std::vector<std::string> withoutWines(std::vector<std::string> env) {
  if (!underWine()) return env;
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("WINE") || e.starts_with("SystemDrive=") || e.starts_with("SystemRoot=");
  });
  return env;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WindowsProcess, ArgumentsArriveExactly) {
  // Blanks, quotes and backslashes in every position the quoting rules tell
  // apart, empty arguments, and what a narrow code page could not carry.
  const std::vector<std::vector<std::string>> cases = {
      {"plain"},
      {""},
      {"two words", "tab\tinside", "new\nline", " lead", "trail "},
      {"quote\"inside", "\"quoted\"", "\"", "\"\""},
      {"trailing\\", "C:\\Program Files\\Ostrevan\\", "\\\\server\\share\\"},
      {"back\\\\\"slashes", "a\\\\b c", "\\\"", "\\", "x\\\\\\\" y"},
      {"", "", "between empties", ""},
      {"caf\xc3\xa9 \xc3\xbc", "\xe6\x96\x87\xe4\xbb\xb6", "\xf0\x9f\x98\x80 \"\xc3\xa9\"\\"},
  };
  const std::string helper = helperPath();
  // A program whose own path holds blanks and more than ASCII.
  TempDir d;
  const std::string spaced = d.path() + "\\dir with blanks \xc3\xbc\\helper copy.exe";
  std::filesystem::create_directory(std::filesystem::u8path(d.path() + "\\dir with blanks \xc3\xbc"));
  std::filesystem::copy_file(std::filesystem::u8path(helper), std::filesystem::u8path(spaced));

  for (const std::string& program : {helper, spaced}) {
    for (const auto& args : cases) {
      process::Command cmd;
      cmd.argv = {program, "argv"};
      cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
      const std::string out = report(cmd);
      const size_t split = out.find('\x01');
      ASSERT_NE(split, std::string::npos) << out;
      std::string joined;
      for (const auto& a : args) joined += "[" + a + "]";
      EXPECT_EQ(entries(std::string_view(out).substr(0, split)), cmd.argv) << "C runtime, " << joined;
      EXPECT_EQ(entries(std::string_view(out).substr(split + 1)), cmd.argv) << "CommandLineToArgvW, " << joined;
    }
  }
}

TEST(WindowsProcess, EnvironmentIsExactlyTheOneGiven) {
  // Ours only: none of them may reach a child that is given its own.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"OST_PARENT_ONLY", L"1"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"Ost_Mixed_Case", L"parent"));
  const std::vector<std::string> parent = thisEnvironment();
  std::vector<std::string> replaced;
  for (const std::string& e : parent)
    if (!e.starts_with("Ost_Mixed_Case=")) replaced.push_back(e);
  replaced.push_back("OST_MIXED_CASE=ours");
  replaced.push_back("OST_ADDED=1");

  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool inherit;
    std::vector<std::string> want;
  };
  const std::vector<std::string> own = {"zeta=last", "Alpha=first", "b=x=y", "\xc3\x9cNI=v\xc3\xa4lue \xe6\x96\x87 ",
                                        "beta="};
  const Case cases[] = {
      {"its own", own, true, own},
      {"none", {}, false, {}},
      {"ours", {}, true, parent},
      // A name that differs from ours in case only is the same variable.
      {"ours with two set", process::environWith({"OST_MIXED_CASE=ours", "OST_ADDED=1"}), true, replaced},
  };
  for (const Case& c : cases) {
    process::Command cmd;
    cmd.argv = {helperPath(), "env"};
    cmd.env = c.env;
    cmd.inheritEnv = c.inherit;
    const std::vector<std::string> got = withoutWines(entries(report(cmd)));
    EXPECT_EQ(sorted(got), sorted(withoutWines(c.want))) << c.name;
    // The block we give is sorted by name without regard to case, as Windows
    // keeps it; an inherited one is in whatever order this process holds.
    if (c.env.empty() && c.inherit) continue;
    for (size_t i = 1; i < got.size(); i++) {
      const std::wstring a = nameOf(got[i - 1]), b = nameOf(got[i]);
      EXPECT_LE(::CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE), CSTR_EQUAL)
          << c.name << ": " << got[i - 1] << " before " << got[i];
    }
  }
  ::SetEnvironmentVariableW(L"OST_PARENT_ONLY", nullptr);
  ::SetEnvironmentVariableW(L"Ost_Mixed_Case", nullptr);
}

TEST(WindowsProcess, InheritsNoHandleButItsStandardOnes) {
  // An inheritable pipe of ours: a child that inherited its write end would
  // keep the pipe open after we close ours.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
  Event go, done;
  process::Command cmd;
  cmd.argv = {helperPath(), "await", go.name, done.name};
  process::Child child;
  ASSERT_FALSE(process::start(cmd, child));
  ::CloseHandle(writeEnd);
  DWORD available = 0;
  const BOOL open = ::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr);
  const DWORD why = ::GetLastError();
  EXPECT_FALSE(open) << "the child holds the pipe's write end";
  EXPECT_EQ(why, DWORD(ERROR_BROKEN_PIPE));
  ::CloseHandle(readEnd);
  // The child was running all along: it answers only now.
  ASSERT_TRUE(::SetEvent(go.h));
  EXPECT_TRUE(done.waitSet());
  int code = -1;
  EXPECT_FALSE(child.wait(code));
  EXPECT_EQ(code, 0);
}

TEST(WindowsProcess, StartsInTheFolderGiven) {
  TempDir d;
  const std::string dir = d.path() + "\\w\xc3\xb6rk dir";
  ASSERT_TRUE(::CreateDirectoryW(win::widen(dir).c_str(), nullptr));
  wchar_t buf[4 * MAX_PATH];
  const std::string ours = win::narrow(std::wstring_view(buf, ::GetCurrentDirectoryW(4 * MAX_PATH, buf)));
  for (const auto& [given, want] : {std::pair{dir, dir}, std::pair{std::string(), ours}}) {
    process::Command cmd;
    cmd.argv = {helperPath(), "cwd"};
    cmd.dir = given;
    EXPECT_EQ(entries(report(cmd)), std::vector<std::string>{want}) << given;
  }
}

TEST(WindowsProcess, OutputIsCappedAndReadToTheEnd) {
  struct Case {
    const char* bytes;
    const char* exit;
    size_t cap;
    size_t want;
  };
  // A child writing far more than the cap still ends: the rest is read and dropped.
  const Case cases[] = {{"300000", "3", 1000, 1000}, {"50000", "0", 1 << 20, 50000}, {"0", "7", 10, 0}};
  for (const Case& c : cases) {
    process::Command cmd;
    cmd.argv = {helperPath(), "write", c.bytes, c.exit};
    std::string out;
    int code = -1;
    Error err = process::output(cmd, 60s, c.cap, out, code);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(out, std::string(c.want, 'x')) << c.bytes;
    EXPECT_EQ(code, std::stoi(c.exit));
  }
}

// A child that holds `file` unshared: once it is gone, the file can go too.
process::Command holder(const std::string& file, const Event& ready) {
  process::Command cmd;
  cmd.argv = {helperPath(), "hold", file, ready.name};
  return cmd;
}

bool removable(const std::string& file) { return ::DeleteFileW(win::widen(file).c_str()); }

TEST(WindowsProcess, OutputTimeLimitKillsTheChild) {
  TempDir d;
  const std::string file = d.path() + "\\held";
  Event ready;
  std::string out;
  int code = -1;
  Error err = process::output(holder(file, ready), 3s, 100, out, code);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), helperPath() + " did not finish within 3 s");
  EXPECT_EQ(out, "ready");  // what it wrote before the limit
  EXPECT_TRUE(removable(file)) << "the child still runs";
}

TEST(WindowsProcess, WaitForAndKill) {
  TempDir d;
  const std::string file = d.path() + "\\held";
  Event ready;
  process::Child child;
  ASSERT_FALSE(process::start(holder(file, ready), child));
  ASSERT_TRUE(ready.waitSet());
  bool ended = true;
  int code = 0;
  EXPECT_FALSE(child.waitFor(100ms, ended, code));
  EXPECT_FALSE(ended);
  EXPECT_FALSE(removable(file));
  child.kill();
  EXPECT_TRUE(removable(file)) << "the child still runs";
  EXPECT_TRUE(child.wait(code));  // nothing left to wait for

  process::Command exits;
  exits.argv = {helperPath(), "write", "0", "42"};
  EXPECT_FALSE(process::run(exits, code));
  EXPECT_EQ(code, 42);
}

TEST(WindowsProcess, ChildLetGoKeepsRunning) {
  for (bool detach : {false, true}) {
    Event go, done;
    {
      process::Command cmd;
      cmd.argv = {helperPath(), "await", go.name, done.name};
      process::Child child;
      ASSERT_FALSE(process::start(cmd, child));
      if (detach) child.detach();
    }
    // Only a running child can answer.
    ASSERT_TRUE(::SetEvent(go.h));
    EXPECT_TRUE(done.waitSet()) << (detach ? "detached" : "destroyed");
  }
}

TEST(WindowsProcess, StartFailuresNameTheProgram) {
  TempDir d;
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
  };
  const Case cases[] = {
      {{d.path() + "\\missing.exe"}, ""},
      {{helperPath(), "cwd"}, d.path() + "\\no such folder"},
      {{helperPath(), std::string("nul\0inside", 10)}, ""},
      // cmd would read the arguments of a batch file as commands.
      {{d.path() + "\\run.BAT", "x & calc"}, ""},
      {{d.path() + "\\run.cmd. ", "x"}, ""},
  };
  for (const Case& c : cases) {
    process::Command cmd;
    cmd.argv = c.argv;
    cmd.dir = c.dir;
    process::Child child;
    Error err = process::start(cmd, child);
    ASSERT_TRUE(err) << c.argv[0];
    EXPECT_TRUE(err.text().starts_with("start " + c.argv[0] + ": ")) << err.text();
  }
}

TEST(WindowsElevator, RunsTheProgramWithItsArgumentsAndGivesItsExitCode) {
  // Wine runs "runas" without a prompt and without raising anything: what
  // this shows is that the arguments arrive intact and the code comes back.
  TempDir d;
  const std::string file = d.path() + "\\recorded";
  const std::vector<std::string> args = {"record", file, "7", "two words", "trailing\\", "C:\\Program Files\\x\\",
                                         "quo\"te", "", "caf\xc3\xa9 \xe6\x96\x87"};
  int code = -1;
  Error err = systemElevator()->run(helperPath(), args, code);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(entries(testing::slurp(file)), std::vector<std::string>(args.begin() + 1, args.end()));
}

TEST(WindowsElevator, FailureNamesTheProgram) {
  const std::string missing = "C:\\no\\such\\folder\\program.exe";
  int code = -1;
  Error err = systemElevator()->run(missing, {"--prepare-folder", "C:\\x"}, code);
  ASSERT_TRUE(err);
  EXPECT_FALSE(is(err, errElevationRefused));
  EXPECT_NE(err.text().find(missing), std::string::npos) << err.text();
}

}  // namespace
}  // namespace ost
