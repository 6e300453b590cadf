// The registry twin (registry_windows.cpp) against the registry itself: the
// uninstall entry's values as the installer writes them, checked through the
// registry API and through the system's own reg tool (a process of its own,
// so a fault shared by our writer and our reader shows), values the reg tool
// wrote read back by us, and the key's removal.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/crypto.h"
#include "platform/registry.h"
#include "platform/text_windows.h"
#include "tests/testing/tempdir.h"

namespace ost {
namespace {

using testing::TempDir;
using win::narrow;
using win::widen;

constexpr const char* kTestParent = "SOFTWARE\\OstrevanTest";

// A key of this test's own under HKEY_LOCAL_MACHINE, gone afterwards (its
// parent too, when no other test's key is in it).
class TestKey {
 public:
  TestKey() {
    std::string r;
    // Appended step by step: g++ 12 misreads the sum of temporaries as a copy out of bounds.
    if (!randomBytes(8, r)) name_.append(kTestParent).append("\\").append(hexEncode(r));
  }
  ~TestKey() {
    if (name_.empty()) return;
    EXPECT_FALSE(registry::deleteKey(name_));
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, widen(kTestParent).c_str(), KEY_WOW64_64KEY, 0);
  }
  const std::string& name() const { return name_; }
  std::string full() const { return "HKEY_LOCAL_MACHINE\\" + name_; }

 private:
  std::string name_;
};

// Runs the system's reg tool with the arguments as one command line; its exit
// code, or -1 when it did not start or end.
int reg(const std::string& args) {
  wchar_t sys[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return -1;
  const std::wstring exe = std::wstring(sys, n) + L"\\reg.exe";
  std::wstring cmd = L"\"" + exe + L"\" " + widen(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
    return -1;
  ::CloseHandle(pi.hThread);
  DWORD code = DWORD(-1);
  if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0 || !::GetExitCodeProcess(pi.hProcess, &code))
    code = DWORD(-1);
  ::CloseHandle(pi.hProcess);
  return int(code);
}

// The values of one key as the reg tool exports them (a UTF-16 .reg file):
// strings as their text, DWORDs as "dword:xxxxxxxx", anything else as written.
bool exportedValues(const TempDir& dir, const TestKey& key, std::map<std::string, std::string>& values) {
  const std::string file = dir.path() + "\\export.reg";
  if (reg("export \"" + key.full() + "\" \"" + file + "\" /y") != 0) return false;
  const std::string raw = testing::slurp(file);
  if (raw.size() < 2 || raw.size() % 2 != 0 || raw.compare(0, 2, "\xff\xfe") != 0) return false;
  std::wstring wide((raw.size() - 2) / 2, L'\0');
  std::memcpy(wide.data(), raw.data() + 2, wide.size() * 2);
  const std::string text = narrow(wide);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != '"') continue;
    // "name"=data, where a string's data is "text" with \\, \", \r and \n escaped.
    const size_t eq = line.find("\"=");
    if (eq == std::string::npos) return false;
    const std::string name = line.substr(1, eq - 1);
    std::string data = line.substr(eq + 2);
    if (data.size() >= 2 && data.front() == '"' && data.back() == '"') {
      std::string unescaped;
      for (size_t i = 1; i + 1 < data.size(); i++) {
        if (data[i] != '\\') {
          unescaped += data[i];
          continue;
        }
        const char e = data[++i];
        unescaped += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
      }
      data = unescaped;
    }
    values[name] = data;
  }
  return true;
}

// A DWORD through the registry API itself.
bool readDword(const TestKey& key, const char* name, DWORD& out) {
  DWORD size = sizeof out;
  return ::RegGetValueW(HKEY_LOCAL_MACHINE, widen(key.name()).c_str(), widen(name).c_str(), RRF_RT_REG_DWORD,
                        nullptr, &out, &size) == ERROR_SUCCESS;
}

TEST(WindowsRegistry, UninstallEntryAsTheInstallerWritesIt) {
  TestKey key;
  ASSERT_FALSE(key.name().empty());
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A root with letters no narrow code page holds all of, and a quote-free
  // path with spaces, as a player may choose.
  const std::string root = "D:\\Spiele f\xc3\xbcr alle\\\xe6\xb8\xb8\xe6\x88\x8f\\Ostrevan \xc3\xa9t\xc3\xa9";
  const std::string exe = root + "\\Launcher\\OstrevanLauncher.exe";
  const std::map<std::string, std::string> strings = {
      {"DisplayName", "Ostrevan"},
      {"Publisher", "Vantorel, Inc."},
      {"URLInfoAbout", ""},
      {"DisplayIcon", exe},
      {"InstallLocation", root},
      {"UninstallString", "\"" + exe + "\" --uninstall"},
  };
  const std::map<std::string, std::uint32_t> dwords = {
      {"NoModify", 1}, {"NoRepair", 1}, {"EstimatedSize", 9765}, {"Largest", 0xFFFFFFFFu}};

  // Installing again over an install rewrites every value: the first
  // writing's values must not show through.
  for (const auto& [name, value] : strings) ASSERT_FALSE(registry::setString(key.name(), name, value + " (old)"));
  for (const auto& [name, value] : dwords) ASSERT_FALSE(registry::setDword(key.name(), name, value ^ 0x5A5A));
  for (const auto& [name, value] : strings) ASSERT_FALSE(registry::setString(key.name(), name, value)) << name;
  for (const auto& [name, value] : dwords) ASSERT_FALSE(registry::setDword(key.name(), name, value)) << name;

  for (const auto& [name, value] : strings) {
    std::string got = "not read";
    Error err = registry::getString(key.name(), name, got);
    EXPECT_FALSE(err) << name << ": " << err.text();
    EXPECT_EQ(got, value) << name;
  }
  for (const auto& [name, value] : dwords) {
    DWORD got = 0;
    EXPECT_TRUE(readDword(key, name.c_str(), got)) << name << " is not a REG_DWORD";
    EXPECT_EQ(got, value) << name;
  }

  // The reg tool sees the same names, types and contents, and nothing else.
  std::map<std::string, std::string> exported;
  ASSERT_TRUE(exportedValues(dir, key, exported));
  std::map<std::string, std::string> want = strings;
  for (const auto& [name, value] : dwords) {
    char text[20];
    std::snprintf(text, sizeof text, "dword:%08lx", static_cast<unsigned long>(value));
    want[name] = text;
  }
  EXPECT_EQ(exported, want);
}

TEST(WindowsRegistry, ReadsStringsOthersWroteAndRefusesTheRest) {
  TestKey key;
  ASSERT_FALSE(key.name().empty());
  const std::string k = "\"" + key.full() + "\"";
  // Written by the reg tool, not by us: UTF-16 from its command line.
  ASSERT_EQ(reg("add " + k + " /v Plain /t REG_SZ /d \"C:\\Spiele\\\xc3\x84rger \xe6\x96\x87\" /f"), 0);
  ASSERT_EQ(reg("add " + k + " /v Expand /t REG_EXPAND_SZ /d \"%ProgramData%\\Ostrevan\" /f"), 0);
  ASSERT_EQ(reg("add " + k + " /v Empty /t REG_SZ /d \"\" /f"), 0);
  ASSERT_EQ(reg("add " + k + " /v Number /t REG_DWORD /d 7 /f"), 0);
  ASSERT_EQ(reg("add " + k + " /v Many /t REG_MULTI_SZ /d \"a\\0b\" /f"), 0);
  ASSERT_EQ(reg("add " + k + " /v Bytes /t REG_BINARY /d 414243 /f"), 0);

  struct {
    std::string key, name;
    const char* want;  // null: an error
  } const cases[] = {
      {key.name(), "Plain", "C:\\Spiele\\\xc3\x84rger \xe6\x96\x87"},
      {key.name(), "Expand", "%ProgramData%\\Ostrevan"},  // as stored, not expanded
      {key.name(), "Empty", ""},
      {key.name(), "Number", nullptr},
      {key.name(), "Many", nullptr},
      {key.name(), "Bytes", nullptr},
      {key.name(), "Missing", nullptr},
      {key.name() + "\\NoSuchKey", "Plain", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = "left over";
    Error err = registry::getString(c.key, c.name, got);
    if (c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_TRUE(err) << c.name << " read as " << got;
      EXPECT_EQ(got, "") << c.name;
    }
  }
}

// A REG_SZ whose stored bytes lack the closing NUL (the API allows writing
// such) reads as its text, without a stray character.
TEST(WindowsRegistry, StringWithoutItsNul) {
  TestKey key;
  ASSERT_FALSE(key.name().empty());
  ASSERT_FALSE(registry::setString(key.name(), "Other", "x"));  // creates the key
  HKEY h = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(key.name()).c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &h),
            ERROR_SUCCESS);
  // The system counts a NUL that follows the given bytes in as the value's
  // own ("a forgotten terminator"): what follows here is not one.
  const std::wstring text = L"C:\\Ostr\u00e9van!";
  const LSTATUS st = ::RegSetValueExW(h, L"Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                      DWORD((text.size() - 1) * sizeof(wchar_t)));
  ::RegCloseKey(h);
  ASSERT_EQ(st, ERROR_SUCCESS);
  std::string got;
  ASSERT_FALSE(registry::getString(key.name(), "Bare", got));
  EXPECT_EQ(got, "C:\\Ostr\xc3\xa9van");
}

TEST(WindowsRegistry, DeleteKeyRemovesItAndIsFineWhenGone) {
  TestKey key;
  ASSERT_FALSE(key.name().empty());
  ASSERT_FALSE(registry::setString(key.name(), "InstallLocation", "C:\\Ostrevan"));
  ASSERT_FALSE(registry::setDword(key.name(), "NoModify", 1));
  ASSERT_EQ(reg("query \"" + key.full() + "\""), 0);

  ASSERT_FALSE(registry::deleteKey(key.name()));
  HKEY h = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(key.name()).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h),
            ERROR_FILE_NOT_FOUND);
  EXPECT_NE(reg("query \"" + key.full() + "\""), 0) << "the reg tool still finds the key";
  std::string got;
  EXPECT_TRUE(registry::getString(key.name(), "InstallLocation", got));

  // Again, and a key that never was: nothing to do, no error.
  EXPECT_FALSE(registry::deleteKey(key.name()));
  EXPECT_FALSE(registry::deleteKey(key.name() + "\\Never"));

  // Recreated afterwards from nothing, as a new install does.
  ASSERT_FALSE(registry::setString(key.name(), "InstallLocation", "C:\\Again"));
  ASSERT_FALSE(registry::getString(key.name(), "InstallLocation", got));
  EXPECT_EQ(got, "C:\\Again");
}

}  // namespace
}  // namespace ost
