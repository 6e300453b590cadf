// Installing for every user and uninstalling again: the setup copy's
// operations in this process, the administrator steps as real runs of the
// built launcher, every machine-wide place steered into a temporary folder.
// The same on Windows, where the entries are shortcuts (.lnk) read back by
// the shell, the uninstall entry is the registry's, the stand-in for an
// installed launcher is a small program, and a link is a junction.
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "launcher/app.h"
#include "launcher/paths.h"
#ifdef _WIN32
#include "launcher/paths_windows.h"
#endif
#include "launcher/setup.h"
#include "patcher/api/api.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "tests/launcher/game_folders.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/recording_shell.h"
#include "tests/launcher/test_elevator.h"
#include "tests/tools/tool_runner.h"
#ifdef _WIN32
#include "platform/shortcut.h"
#include "tests/windows/junction.h"
#include "tests/windows/users_grant.h"
#endif

namespace ost::launcher {
namespace {

namespace fs = std::filesystem;
using testing::RecordingShell;
using testing::slurp;
using testing::TestElevator;
using testing::installGame;
using testing::installedVersion;
using testing::ToolResult;
using testing::native;

const char* const kRefused = "installing needs administrator permission once: allow it, or choose a folder of your own";

std::string launcherExe() { return testing::builtTool("launcher/OstrevanLauncher"); }

// A path of UTF-8 text for the standard library (which reads a narrow
// string in the ANSI code page on Windows).
fs::path P(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }

// A Linux path of the system ("/srv/games") as its Windows counterpart ("C:\srv\games").
std::string systemPath(const std::string& path) {
#ifdef _WIN32
  return path.starts_with("/") ? "C:" + native(path) : native(path);
#else
  return path;
#endif
}

// The variable that names the player's home folder.
#ifdef _WIN32
constexpr const char* kHomeVariable = "USERPROFILE";
#else
constexpr const char* kHomeVariable = "HOME";
#endif

// Runs the built launcher with these arguments, as the consent prompt would.
ToolResult runLauncher(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {launcherExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  // No window may open: an installed copy started by the test fails fast instead.
  return testing::runTool(argv, {"DISPLAY=", "WAYLAND_DISPLAY="}, std::chrono::seconds(60));
}

// The real administrator step. The setup copy here is this test program, so
// the launcher it asks to install in its place is the built one.
Error realStep(const std::vector<std::string>& args, int& exitCode) {
  std::vector<std::string> step = args;
  if (step.size() == 4 && step[0] == "--install-elevated" && step[3] == selfPath()) step[3] = launcherExe();
  ToolResult r = runLauncher(step);
  exitCode = r.exitCode;
  // The step's own words reach only its exit code; the test log keeps them.
  if (exitCode != 0) std::fprintf(stderr, "%s %s: %s\n", step[0].c_str(), step.size() > 1 ? step[1].c_str() : "", r.err.c_str());
  return {};
}

#ifdef _WIN32
// The uninstall entry's values as the registry holds them: strings as text,
// DWORDs as numbers, anything else as its type's number; discarded when the
// key is missing.
nlohmann::json registryValues() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(kUninstallKey).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS)
    return nlohmann::json(nlohmann::json::value_t::discarded);
  nlohmann::json values = nlohmann::json::object();
  for (DWORD i = 0;; i++) {
    wchar_t name[256];
    DWORD nameLen = 256, type = 0;
    BYTE data[4096];
    DWORD size = sizeof data;
    if (::RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    const std::string n = win::narrow(std::wstring_view(name, nameLen));
    if (type == REG_SZ) {
      std::wstring text(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
      text.resize(std::wcslen(text.c_str()));
      values[n] = win::narrow(text);
    } else if (type == REG_DWORD && size == 4) {
      DWORD v = 0;
      std::memcpy(&v, data, 4);
      values[n] = v;
    } else {
      values[n] = "type " + std::to_string(type);
    }
  }
  ::RegCloseKey(key);
  return values;
}

// Whether the uninstall entry exists.
bool registered() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(kUninstallKey).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS)
    return false;
  ::RegCloseKey(key);
  return true;
}

// A file's identity on its volume: a copy has another one.
std::uint64_t fileId(const std::string& path) {
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  return ok ? (std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow) : 0;
}

// icacls' "M", and an entry that passes on to files and folders made below.
constexpr ACCESS_MASK kModify = 0x1301BF;
constexpr BYTE kInheritBoth = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// What the Users group may do to `path` by the allowing entries of its access
// list: every right it holds, and those that pass on to what is made in it.
struct UsersRights {
  ACCESS_MASK held = 0;
  ACCESS_MASK passedOn = 0;
};
UsersRights usersRights(const std::string& path) {
  UsersRights out;
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  ::CloseHandle(h);
  if (rc != ERROR_SUCCESS) return out;
  alignas(DWORD) BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  ::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    void* p = nullptr;
    if (!::GetAce(dacl, i, &p)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !::EqualSid(&ace->SidStart, users)) continue;
    ACCESS_MASK mask = ace->Mask;
    ::MapGenericMask(&mask, &mapping);
    if (!(ace->Header.AceFlags & INHERIT_ONLY_ACE)) out.held |= mask;
    if ((ace->Header.AceFlags & kInheritBoth) == kInheritBoth) out.passedOn |= mask;
  }
  ::LocalFree(sd);
  return out;
}

using testing::keepsAccessLists;
using testing::kNoAccessLists;

// A shortcut as the shell reads it from its file (IPersistFile::Load), not
// through the launcher's own reader.
::testing::AssertionResult loadThroughShell(const std::string& path, shortcuts::Shortcut& out) {
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link));
  if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (SUCCEEDED(hr)) hr = file->Load(win::widen(path).c_str(), STGM_READ);
  wchar_t buf[INFOTIPSIZE + 1];
  auto text = [&](HRESULT r) {
    if (FAILED(r) && SUCCEEDED(hr)) hr = r;
    return win::narrow(buf);
  };
  if (SUCCEEDED(hr)) {
    out.target = text(link->GetPath(buf, INFOTIPSIZE, nullptr, SLGP_RAWPATH));
    out.arguments = text(link->GetArguments(buf, INFOTIPSIZE));
    out.workingFolder = text(link->GetWorkingDirectory(buf, INFOTIPSIZE));
    out.iconPath = text(link->GetIconLocation(buf, INFOTIPSIZE, &out.iconIndex));
    out.description = text(link->GetDescription(buf, INFOTIPSIZE));
  }
  if (file) file->Release();
  if (link) link->Release();
  if (SUCCEEDED(init)) ::CoUninitialize();
  if (FAILED(hr)) return ::testing::AssertionFailure() << "the shell cannot load " << path << ": 0x" << std::hex << hr;
  return ::testing::AssertionSuccess();
}
#else
// A freedesktop entry's keys and values, as written.
std::map<std::string, std::string> entryOf(const std::string& file) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(slurp(file));
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

nlohmann::json registryValues() {
  return nlohmann::json::parse(slurp(registry::keyFile(kUninstallKey)), nullptr, false);
}

bool registered() { return fs::exists(registry::keyFile(kUninstallKey)); }

std::uint64_t fileId(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_ino) : 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
#endif

// The entry `file` starts `exe` with `arguments` (one, or none when empty)
// in the launcher's folder, with the launcher's icon; `name` is what a
// freedesktop entry calls itself (a shortcut is named by its file).
void expectEntry(const std::string& file, const std::string& exe, const std::string& arguments, const std::string& name) {
  SCOPED_TRACE(file);
  const std::string folder = dirOf(exe);
#ifdef _WIN32
  (void)name;
  shortcuts::Shortcut s;
  ASSERT_TRUE(loadThroughShell(file, s));
  EXPECT_EQ(s.target, exe);
  EXPECT_EQ(s.arguments, arguments);
  EXPECT_EQ(s.workingFolder, folder);
  EXPECT_EQ(s.iconPath, exe) << "the shortcut shows the launcher's own icon";
  EXPECT_EQ(s.iconIndex, 0);
  EXPECT_EQ(s.description, "Ostrevan");
#else
  auto e = entryOf(file);
  EXPECT_EQ(e["Type"], "Application");
  EXPECT_EQ(e["Name"], name);
  EXPECT_EQ(e["Comment"], "Ostrevan");
  EXPECT_EQ(e["Exec"], "\"" + exe + "\"" + (arguments.empty() ? "" : " \"" + arguments + "\""));
  EXPECT_EQ(e["Path"], folder);
  EXPECT_EQ(e["Icon"], folder + "/ostrevan-256.png");
#endif
}

// Puts a stand-in for an installed launcher at `path`: started, it writes
// down beside itself its argument count and arguments (PATH.args), its
// working folder (PATH.cwd) and, last, its argument count (PATH.started).
void plantStandIn(const std::string& path) {
#ifdef _WIN32
  ASSERT_TRUE(::CopyFileW(win::widen(testing::builtTool("tests/launcher/ost_stand_in_launcher")).c_str(),
                          win::widen(path).c_str(), FALSE))
      << path;
#else
  ASSERT_FALSE(files::writeFile(path,
                                "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\npwd > \"$0.cwd\"\n"
                                "echo \"$#\" > \"$0.started\"\n",
                                0755));
  ::chmod(path.c_str(), 0755);
#endif
}

// Makes `link` a link to the folder `target` (a junction on Windows); false
// where the system cannot.
bool linkFolder(const std::string& target, const std::string& link) {
#ifdef _WIN32
  return testing::makeJunction(win::widen(link), win::widen(target));
#else
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
#endif
}

// Why a Windows run shows nothing of a case that needs a link.
constexpr const char* kNoJunction =
    "this system cannot make a junction (Wine 8 answers FSCTL_SET_REPARSE_POINT with ERROR_NOT_SUPPORTED), so a "
    "root reached through one cannot be shown here";

// Waits up to `limit` for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class SetupTest : public testing::LauncherEnv {
 protected:
  void SetUp() override {
    LauncherEnv::SetUp();
    set("PUBLIC", tmp / "public");
    set("ProgramFiles", tmp / "programs");
    set("DISPLAY", "");
    set("WAYLAND_DISPLAY", "");
    EXPECT_FALSE(files::mkdirAll(desktop()));
    // On Windows the uninstall entry is the machine's (these tests hold its lock).
    EXPECT_FALSE(registry::deleteKey(kUninstallKey));
  }
  void TearDown() override {
    EXPECT_FALSE(registry::deleteKey(kUninstallKey));
    LauncherEnv::TearDown();
  }
  // A path in the test's folder as the launcher names it.
  std::string at(const std::string& rel) const { return native(tmp / rel); }
  std::string startMenuDir() const { return at("programdata/Microsoft/Windows/Start Menu/Programs"); }
  std::string desktop() const { return at("public/Desktop"); }
  std::string menuEntry() const { return join({startMenuDir(), kShortcutName}); }
  std::string uninstallEntry() const { return join({startMenuDir(), kUninstallShortcutName}); }
  std::string desktopEntry() const { return join({desktop(), kShortcutName}); }
  static std::string exeIn(const std::string& root) { return join({root, "Launcher", kExeName}); }

  // An application with a window and the real administrator step.
  std::unique_ptr<App> appWithShell(std::shared_ptr<TestElevator>& elevator) {
    auto app = newApp();
    app->startup(&shell, Context::Background());
    elevator = std::make_shared<TestElevator>(realStep);
    app->setElevator(elevator);
    return app;
  }

  // Installs into `root` through the real administrator step.
  void installInto(const std::string& root, bool desktopEntry) {
    std::shared_ptr<TestElevator> elevator;
    auto app = appWithShell(elevator);
    Error err = app->Install(root, desktopEntry);
    ASSERT_FALSE(err) << err.text();
  }

  // One root the uninstall step must refuse, and what stays of it.
  struct RefusedRoot {
    std::string root;
    std::string home;  // the player's home folder for the step, when set
    std::string kept;  // still there after the step
  };
  // Each root stops the step with code 1 after the entries are gone, and the
  // folder itself stays; the real install beside them still goes.
  void expectRefused(const std::vector<RefusedRoot>& cases) {
    const std::string real = at("games/Ostrevan");
    for (const RefusedRoot& c : cases) {
      SCOPED_TRACE(c.root);
      installInto(real, true);
      std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY="};
      if (!c.home.empty()) env.push_back(std::string(kHomeVariable) + "=" + c.home);
      ToolResult r = testing::runTool({launcherExe(), "--uninstall-elevated", c.root}, env);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.err.find("refusing to delete \""), std::string::npos) << r.err;
      for (const std::string& f : {menuEntry(), uninstallEntry(), desktopEntry()}) EXPECT_FALSE(fs::exists(P(f))) << f;
      EXPECT_FALSE(registered());
    }
    installInto(real, true);
    ToolResult r = runLauncher({"--uninstall-elevated", real});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Past the moment a removal would have run.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    for (const RefusedRoot& c : cases) EXPECT_TRUE(fs::exists(P(c.kept))) << c.root;
    EXPECT_TRUE(eventually([&] { return !fs::exists(P(real)); }, std::chrono::seconds(60)));
  }

  bool quitAsked() const {
    auto log = shell.log();
    return std::find(log.begin(), log.end(), "quit") != log.end();
  }

  RecordingShell shell;
};

TEST_F(SetupTest, InstallPutsEverythingInPlaceAndHandsOverToTheInstalledCopy) {
  const std::string root = at("machine/Ostrevan");
  const std::string exe = exeIn(root);
  const std::string folder = join({root, "Launcher"});
  // Versions of the old per-user layout, to be adopted.
  installGame(home() + "/game", "1.0");
  installGame(home() + "/test", "2.0");

  std::shared_ptr<TestElevator> elevator;
  auto app = appWithShell(elevator);
  ASSERT_FALSE(app->Install(root, true));

  ASSERT_EQ(elevator->calls.size(), 1u);
  EXPECT_EQ(elevator->calls[0], (std::vector<std::string>{"--install-elevated", root, "1", selfPath()}));

  // The launcher, a program of the administrators' that every player runs, and its marker.
  EXPECT_EQ(slurp(exe), slurp(launcherExe()));
  EXPECT_EQ(fs::directory_iterator(P(folder)) == fs::directory_iterator(), false);
  for (const auto& e : fs::directory_iterator(P(folder)))
    EXPECT_FALSE(e.path().extension() == ".new" || e.path().extension() == ".tmp") << e.path();
  EXPECT_EQ(slurp(join({folder, "installed.json"})), nlohmann::json({{"root", root}}).dump());
#ifndef _WIN32
  // The entries' icons (a shortcut shows the launcher's own).
  for (const char* size : {"16", "32", "48", "64", "128", "256"})
    EXPECT_TRUE(fs::exists(root + "/Launcher/ostrevan-" + size + ".png")) << size;
#endif

  // The three entries start the installed launcher from its folder.
  for (const std::string& file : {menuEntry(), desktopEntry()}) expectEntry(file, exe, "", "Ostrevan");
  expectEntry(uninstallEntry(), exe, "--uninstall", "Uninstall Ostrevan");

  // The uninstall entry, every value.
  nlohmann::json values = registryValues();
  std::error_code ec;
  const auto size = fs::file_size(P(exe), ec);
  ASSERT_FALSE(ec) << exe;
  EXPECT_EQ(values, nlohmann::json({{"DisplayName", "Ostrevan"},
                                    {"Publisher", "Vantorel, Inc."},
                                    {"URLInfoAbout", ""},
                                    {"DisplayIcon", exe},
                                    {"InstallLocation", root},
                                    {"UninstallString", "\"" + exe + "\" --uninstall"},
                                    {"NoModify", 1},
                                    {"NoRepair", 1},
                                    {"EstimatedSize", size / 1024}}));
  EXPECT_EQ(registeredRoot(), root);

  // Back in the setup copy: the old versions adopted, the root saved, the installed copy started.
  EXPECT_EQ(installedVersion(root + "/_live_"), "1.0");
  EXPECT_EQ(installedVersion(root + "/_test_"), "2.0");
  EXPECT_FALSE(fs::exists(P(home() + "/game")));
  EXPECT_EQ(app->settingsCopy().InstallRoot, root);
  EXPECT_NE(slurp(settingsFile()).find("\"install_root\":" + nlohmann::json(root).dump()), std::string::npos);
  EXPECT_TRUE(quitAsked());
}

// Who may change what the install step wrote: every player the game
// folders, administrators alone the rest.
TEST_F(SetupTest, InstallOpensOnlyTheGameFoldersToEveryUser) {
  const std::string root = at("machine/Ostrevan");
  const std::string exe = exeIn(root);
  const std::string folder = join({root, "Launcher"});
  // Versions of the old per-user layout, adopted into the game folders: they keep the grant.
  installGame(home() + "/game", "1.0");
  installGame(home() + "/test", "2.0");
  installInto(root, false);
  ASSERT_EQ(installedVersion(join({root, "_live_"})), "1.0");
#ifdef _WIN32
  if (!keepsAccessLists(tmp.path())) GTEST_SKIP() << kNoAccessLists;
  // Every user may change the game folders and whatever is made in them
  // later (modify rights that pass on); the root, the launcher's folder
  // and its files stay the administrators'.
  for (const char* game : {"_live_", "_test_", "_dev_"}) {
    const UsersRights users = usersRights(join({root, game}));
    EXPECT_EQ(users.held & kModify, kModify) << game;
    EXPECT_EQ(users.passedOn & kModify, kModify) << game;
  }
  constexpr ACCESS_MASK kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
  for (const std::string& path : {root, folder, exe, join({folder, "installed.json"})}) {
    const UsersRights users = usersRights(path);
    EXPECT_EQ(users.held & kChange, 0u) << path << " can be changed by every user";
    EXPECT_EQ(users.passedOn & kChange, 0u) << path << " passes a right to change on to every user";
  }
#else
  EXPECT_EQ(modeOf(exe) & 07777, 0755u);
  EXPECT_EQ(modeOf(root + "/Launcher/installed.json") & 07777, 0644u);

  // Every user may change the game folders and whatever is made in them
  // later; the root and the launcher's folder stay the administrators'.
  for (const char* game : {"_live_", "_test_", "_dev_"}) {
    std::set<std::string> acl = testing::aclOf(root + "/" + game);
    EXPECT_TRUE(acl.count("group:users:rwx")) << game;
    EXPECT_TRUE(acl.count("default:group:users:rwx")) << game;
  }
  for (const std::string& path : {root, root + "/Launcher", exe, root + "/Launcher/installed.json"})
    EXPECT_EQ(testing::aclOf(path).size(), 3u) << path << " has more than the owner, group and other entries";
#endif
}

TEST_F(SetupTest, InstallWithoutARootUsesTheProposedOne) {
  std::shared_ptr<TestElevator> elevator;
  auto app = appWithShell(elevator);
  const std::string proposed = app->Root();
  EXPECT_EQ(proposed, at("programs/Ostrevan"));
  ASSERT_FALSE(app->Install("", false));
  ASSERT_EQ(elevator->calls.size(), 1u);
  EXPECT_EQ(elevator->calls[0][1], proposed);
  EXPECT_EQ(elevator->calls[0][2], "0");
  EXPECT_TRUE(fs::exists(P(exeIn(proposed))));
  EXPECT_FALSE(fs::exists(P(desktopEntry())));
}

// A refused prompt or a failed step changes nothing on this side.
TEST_F(SetupTest, InstallFailuresLeaveTheSettingsAndOldVersionsAlone) {
  struct Case {
    const char* name;
    TestElevator::Answer answer;
    std::string want;
  };
  const Case cases[] = {
      {"refused", [](auto&, int&) { return errElevationRefused; }, kRefused},
      {"no prompt", [](auto&, int&) { return Error::New("no agent"); }, "administrator prompt: no agent"},
      {"the step fails",
       // A root the step cannot make: its parent is a file.
       [&](const std::vector<std::string>& args, int& code) {
         std::vector<std::string> a = args;
         a[1] = at("blocker/Ostrevan");
         return realStep(a, code);
       },
       "the administrator step failed (code 1)"},
  };
  EXPECT_FALSE(files::writeFile(tmp / "blocker", "a file"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installGame(home() + "/game", "1.0");
    auto app = newApp();
    app->startup(&shell, Context::Background());
    auto elevator = std::make_shared<TestElevator>(c.answer);
    app->setElevator(elevator);
    const std::string before = slurp(settingsFile());
    Error err = app->Install(at("machine/Ostrevan"), true);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(app->settingsCopy().InstallRoot, home()) << "the old layout's root stays";
    EXPECT_EQ(slurp(settingsFile()), before);
    EXPECT_EQ(installedVersion(home() + "/game"), "1.0");
    EXPECT_FALSE(quitAsked());
  }
}

// The administrator step itself: the desktop flag, installing from the
// installed copy, and which failures stop it.
TEST_F(SetupTest, ElevatedStepDesktopFlagAndSelfInstall) {
  const std::string root = at("machine/Ostrevan");
  const std::string exe = exeIn(root);
  for (const char* flag : {"0", "yes", "", "11", "true"}) {
    SCOPED_TRACE(flag);
    ToolResult r = runLauncher({"--install-elevated", root, flag, launcherExe()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(P(menuEntry())));
    EXPECT_FALSE(fs::exists(P(desktopEntry())));
  }
  ASSERT_EQ(runLauncher({"--install-elevated", root, "1", launcherExe()}).exitCode, 0);
  EXPECT_TRUE(fs::exists(P(desktopEntry())));

  // From the installed copy itself (named in other letter cases), nothing is
  // copied, and the rest is written again.
  const std::uint64_t before = fileId(exe);
  ASSERT_NE(before, 0u);
  fs::remove(P(join({root, "Launcher", "installed.json"})));
  fs::remove(P(menuEntry()));
  EXPECT_FALSE(registry::deleteKey(kUninstallKey));
  std::string lower = kExeName;
  for (char& c : lower) c = char(std::tolower((unsigned char)c));
  std::string shouted = root + "/LAUNCHER/" + lower;
  ToolResult r = testing::runTool({exe, "--install-elevated", root, "0", shouted}, {"DISPLAY="});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fileId(exe), before) << "the launcher was copied over itself";
  EXPECT_TRUE(fs::exists(P(join({root, "Launcher", "installed.json"}))));
  EXPECT_TRUE(fs::exists(P(menuEntry())));
  EXPECT_EQ(registryValues()["InstallLocation"], root);
}

TEST_F(SetupTest, ElevatedStepFailureRules) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> arrange;
    std::string source;
    int code;
    std::string stderrHas;
    bool markerWritten;
    bool registered;
    std::string root = "machine/Ostrevan";
  };
  const std::string menuParent = at("programdata/Microsoft");
  const Case cases[] = {
      {"missing source", [](auto&) {}, at("nowhere/OstrevanLauncher"), 1, "copy the launcher: open ", false, false},
      {"no Start menu",
       [&](auto&) {
         EXPECT_FALSE(files::mkdirAll(at("programdata")));
         EXPECT_FALSE(files::writeFile(menuParent, "a file where the menu folders go"));
       },
       launcherExe(), 1, "Start menu shortcut: ", false, false},
      // Neither of these two entries is needed for the install to work.
      {"uninstall entry blocked",
       [&](auto&) { EXPECT_FALSE(files::mkdirAll(uninstallEntry() + "/in-the-way")); },
       launcherExe(), 0, "", true, true},
      {"no desktop", [&](auto&) { fs::remove_all(P(at("public"))); }, launcherExe(), 0, "", true, true},
#ifdef _WIN32
      // The shell would read "%NAME%" in the entries' target as a variable.
      {"percent", [](auto&) {}, launcherExe(), 1, "refusing to install into ", false, false, "machine %PATH%/Ostrevan"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P(at("machine")));
    fs::remove_all(P(at("machine %PATH%")));
    fs::remove_all(P(at("programdata")));
    EXPECT_FALSE(registry::deleteKey(kUninstallKey));
    EXPECT_FALSE(files::mkdirAll(desktop()));
    const std::string root = at(c.root);
    c.arrange(root);
    ToolResult r = runLauncher({"--install-elevated", root, "1", c.source});
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    if (!c.stderrHas.empty()) {
      EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    }
    EXPECT_EQ(fs::exists(P(join({root, "Launcher", "installed.json"}))), c.markerWritten);
    EXPECT_EQ(registered(), c.registered);
  }
}

// A step that fails takes back what it made (the launcher, its folders, the
// entries), so the machine holds the whole install or none of it, and the
// next run, once the cause is gone, installs as if it were the first.
TEST_F(SetupTest, AFailedInstallLeavesNothingAndTheNextRunWorks) {
  const std::string menuParent = at("programdata/Microsoft");
  struct Case {
    const char* name;
    std::function<void()> block, unblock;
    std::string stderrHas;
  };
  std::vector<Case> cases = {
      {"no Start menu",
       [&] {
         EXPECT_FALSE(files::mkdirAll(at("programdata")));
         EXPECT_FALSE(files::writeFile(menuParent, "a file where the menu folders go"));
       },
       [&] { fs::remove(P(menuParent)); }, "Start menu shortcut: "},
  };
#ifndef _WIN32
  // The uninstall entry, the last step: the entries made before it go again.
  const std::string keyFolder = dirOf(registry::keyFile(kUninstallKey));
  cases.push_back({"no uninstall entry",
                   [&] {
                     EXPECT_FALSE(files::mkdirAll(dirOf(keyFolder)));
                     EXPECT_FALSE(files::writeFile(keyFolder, "a file where the keys go"));
                   },
                   [&] { fs::remove(P(keyFolder)); }, ""});
#endif
  const std::string root = at("machine/Ostrevan");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P(at("machine")));
    fs::remove_all(P(at("programdata")));
    fs::remove_all(P(desktop()));
    EXPECT_FALSE(registry::deleteKey(kUninstallKey));
    EXPECT_FALSE(files::mkdirAll(desktop()));
    c.block();
    ToolResult r = runLauncher({"--install-elevated", root, "1", launcherExe()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P(at("machine"))));
    for (const std::string& f : {menuEntry(), uninstallEntry(), desktopEntry()}) EXPECT_FALSE(fs::exists(P(f))) << f;
    EXPECT_FALSE(registered());

    c.unblock();
    r = runLauncher({"--install-elevated", root, "1", launcherExe()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(P(exeIn(root))));
    EXPECT_EQ(markedRoot(root), clean(root));
    for (const std::string& f : {menuEntry(), uninstallEntry(), desktopEntry()}) EXPECT_TRUE(fs::exists(P(f))) << f;
    EXPECT_TRUE(registered());
  }
}

TEST_F(SetupTest, UninstallEntrySizeAndCommand) {
  const std::string exe = exeIn(at("Games/Ostrevan"));
  EXPECT_FALSE(files::mkdirAll(at("Games/Ostrevan/Launcher")));
  EXPECT_FALSE(files::writeFile(exe, ""));
  fs::resize_file(P(exe), 10'000'000);
  ASSERT_FALSE(register_(at("Games/Ostrevan"), exe));
  nlohmann::json values = registryValues();
  EXPECT_EQ(values["EstimatedSize"], 9765);
  EXPECT_EQ(values["UninstallString"], "\"" + exe + "\" --uninstall");
  // Without a file to measure there is no size, and still no error.
  EXPECT_FALSE(registry::deleteKey(kUninstallKey));
  ASSERT_FALSE(register_(at("Games/Ostrevan"), exe + "-gone"));
  EXPECT_FALSE(registryValues().contains("EstimatedSize"));
}

// An entry whose folder holds every character an Exec line treats specially
// starts exactly that program, with its argument, in its folder.
TEST_F(SetupTest, EntriesStartTheirTargetWhateverItsPathHolds) {
#ifdef _WIN32
  // A Windows name holds no double quote or backslash; these are what the
  // command interpreter and the shell's own parsing of a command line treat
  // specially. ("%", which the shell expands in a shortcut's target, no root may hold.)
  const std::string folder = at("Spiele 'Ostrevan' \xc3\xa9t\xc3\xa9 $HOME `id` & ^& (x) !x! ;,=");
#else
  const std::string folder = tmp / "Spiele 'Ostrevan' \xc3\xa9t\xc3\xa9 $HOME `id` \\\"q\\\" back\\slash";
#endif
  EXPECT_FALSE(files::mkdirAll(folder));
  const std::string target = join({folder, kExeName});
  plantStandIn(target);
  const std::string entry = join({tmp.path(), kUninstallShortcutName});
  ASSERT_FALSE(shortcut(entry, target, "--uninstall"));

#ifdef _WIN32
  // Opened as Explorer opens it: the shell reads the shortcut and starts its target.
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = win::widen(entry);
  SHELLEXECUTEINFOW open{};
  open.cbSize = sizeof open;
  open.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  open.lpVerb = L"open";
  open.lpFile = file.c_str();
  open.nShow = SW_HIDE;
  const bool started = ::ShellExecuteExW(&open);
  const DWORD why = ::GetLastError();
  if (SUCCEEDED(init)) ::CoUninitialize();
  ASSERT_TRUE(started) << win::systemMessage(why);
#else
  ToolResult r = testing::runTool({"/usr/bin/gio", "launch", entry});
  ASSERT_EQ(r.exitCode, 0) << r.err;
#endif
  ASSERT_TRUE(eventually([&] { return fs::exists(P(target + ".started")); }));
  EXPECT_EQ(slurp(target + ".args"), "1\n--uninstall\n");
  EXPECT_EQ(slurp(target + ".cwd"), folder + "\n");

#ifndef _WIN32
  // A value can never start a line of its own. (A shortcut keeps each value
  // as a counted string of its own: there are no lines to start.)
  ASSERT_FALSE(shortcut(tmp / "x.desktop", tmp / "a\nExec=/bin/false\n50%/OstrevanLauncher", ""));
  auto e = entryOf(tmp / "x.desktop");
  EXPECT_EQ(e["Exec"], "\"" + tmp / "a\\nExec=/bin/false\\n50%%/OstrevanLauncher\"");
  EXPECT_EQ(e["Path"], tmp / "a\\nExec=/bin/false\\n50%");
#endif
}

TEST_F(SetupTest, ChooseInstallFolder) {
  auto app = newApp();
  const std::string proposed = app->Root();
  EXPECT_EQ(app->ChooseInstallFolder(), proposed) << "before the window there is nothing to ask";

  app->startup(&shell, Context::Background());
  struct Case {
    std::string chosen;
    std::string want;
  };
  const Case cases[] = {
      {"", proposed},  // cancelled
      {systemPath("/srv/games"), systemPath("/srv/games/Ostrevan")},
      {systemPath("/srv/games/"), systemPath("/srv/games/Ostrevan")},
      {systemPath("/srv/OSTREVAN"), systemPath("/srv/OSTREVAN")},
      {systemPath("/srv/Ostrevan Beta"), systemPath("/srv/Ostrevan Beta/Ostrevan")},
  };
  for (const Case& c : cases) {
    shell.queueFolder(c.chosen);
    EXPECT_EQ(app->ChooseInstallFolder(), c.want) << c.chosen;
  }
  auto requests = shell.folderRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].start, at("programs"));
  EXPECT_EQ(requests[0].title, "Where should Ostrevan be installed?");
  EXPECT_EQ(app->settingsCopy().InstallRoot, "") << "choosing changes nothing";
}

TEST_F(SetupTest, OpenInstalledStartsTheInstalledCopyOrSaysWhy) {
  auto app = newApp();
  app->startup(&shell, Context::Background());
  // Nothing installed or registered.
  EXPECT_TRUE(app->OpenInstalled(""));
  EXPECT_TRUE(app->OpenInstalled(at("nothing/Ostrevan")));
  EXPECT_FALSE(quitAsked());

  // A stand-in for the installed launcher that says it was started.
  const std::string root = at("machine/Ostrevan");
  const std::string exe = exeIn(root);
  EXPECT_FALSE(files::mkdirAll(join({root, "Launcher"})));
  plantStandIn(exe);
  ASSERT_FALSE(register_(root, exe));
  ASSERT_FALSE(app->OpenInstalled(""));
  ASSERT_TRUE(eventually([&] { return !slurp(exe + ".started").empty(); }));
  EXPECT_EQ(slurp(exe + ".started"), "0\n") << "started without arguments";
  EXPECT_TRUE(quitAsked());
}

// ---- uninstalling ----

struct ScriptedDialogs {
  bool answer = true;
  std::vector<std::string> asked;  // title, then text
  std::vector<std::string> told;

  UninstallDialogs dialogs() {
    return {[this](const std::string& title, const std::string& text) {
              asked.push_back(title);
              asked.push_back(text);
              return answer;
            },
            [this](const std::string& title, const std::string& text) {
              told.push_back(title);
              told.push_back(text);
            }};
  }
};

std::string question(const std::string& root) {
  return "Remove Ostrevan from this PC?\n\n" + root +
         "\n\nThe launcher and every installed game version are deleted. Your account and characters stay on the "
         "servers.";
}

TEST_F(SetupTest, UninstallRemovesEverythingAfterYes) {
  // A root with a quote, blanks and letters beyond ASCII.
  const std::string root = at("Jeux d'\xc3\xa9t\xc3\xa9/Ostrevan");
  installInto(root, true);
  ASSERT_EQ(registeredRoot(), root);
  // The player's data at its default place, and a home that the variable points elsewhere.
  const std::string cacheHome = at("cache/Ostrevan");
  installGame(cacheHome + "/game", "1.0");
  EXPECT_FALSE(files::writeFile(home() + "/launcher.json", "{}"));

  ScriptedDialogs d;
  TestElevator elevator(realStep);
  uninstall(d.dialogs(), elevator);

  EXPECT_EQ(d.asked, (std::vector<std::string>{"Uninstall Ostrevan", question(root)}));
  EXPECT_EQ(elevator.calls, (std::vector<std::vector<std::string>>{{"--uninstall-elevated", root}}));
  EXPECT_EQ(d.told, (std::vector<std::string>{"Ostrevan", "Ostrevan was removed."}));
  for (const std::string& f : {menuEntry(), uninstallEntry(), desktopEntry()}) EXPECT_FALSE(fs::exists(P(f))) << f;
  EXPECT_FALSE(registered());
  EXPECT_FALSE(fs::exists(P(cacheHome)));
  EXPECT_TRUE(fs::exists(P(home() + "/launcher.json"))) << "a home placed by OSTREVAN_LAUNCHER_HOME stays";
  // Gone when the player is told so, and nothing beside it.
  EXPECT_FALSE(fs::exists(P(root)));
  EXPECT_TRUE(fs::exists(P(at("Jeux d'\xc3\xa9t\xc3\xa9"))));
}

#ifdef _WIN32
// Windows deletes no file that another program holds open without delete
// sharing (the launcher that asked, while it ends; the game): the step tries
// again for a while, and what stays is named, never reported as removed.
TEST_F(SetupTest, UninstallWaitsForFilesInUseAndSaysWhatStayed) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released after a moment" : "held throughout");
    const std::string root = at(released ? "a/Ostrevan" : "b/Ostrevan");
    installInto(root, false);
    const std::string held = root + "\\_live_\\game.pak";
    ASSERT_FALSE(files::writeFile(held, "data"));
    HANDLE h = ::CreateFileW(win::widen(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::seconds(released ? 1 : 15));
      ::CloseHandle(h);
    });
    ScriptedDialogs d;
    TestElevator elevator(realStep);
    uninstall(d.dialogs(), elevator);
    if (released) {
      EXPECT_EQ(d.told, (std::vector<std::string>{"Ostrevan", "Ostrevan was removed."}));
      EXPECT_FALSE(fs::exists(P(root)));
    } else {
      ASSERT_EQ(d.told.size(), 2u);
      EXPECT_EQ(d.told[1], "Ostrevan was removed, but files that another program is using stayed in " + root +
                               ". Close that program and delete the folder.");
      EXPECT_TRUE(fs::exists(P(held)));
      EXPECT_FALSE(fs::exists(P(root + "\\Launcher")));
      EXPECT_FALSE(registered());
    }
    release.join();
  }
}
#endif

TEST_F(SetupTest, UninstallThatStopsChangesNothingOfTheRootOrHome) {
  const std::string root = at("machine/Ostrevan");
  installInto(root, false);
  const std::string cacheHome = at("cache/Ostrevan");
  EXPECT_FALSE(files::mkdirAll(cacheHome));

  struct Case {
    const char* name;
    bool answer;
    TestElevator::Answer elevate;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"No", false, realStep, {}},
      {"refused", true, [](auto&, int&) { return errElevationRefused; },
       {"Ostrevan", "Uninstall stopped: administrator permission was not given"}},
      {"no prompt", true, [](auto&, int&) { return Error::New("no agent"); },
       {"Ostrevan", "Uninstall stopped: administrator prompt: no agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDialogs d;
    d.answer = c.answer;
    TestElevator elevator(c.elevate);
    uninstall(d.dialogs(), elevator);
    EXPECT_EQ(d.told, c.told);
    EXPECT_EQ(elevator.calls.size(), c.answer ? 1u : 0u);
    for (const std::string& f : {menuEntry(), uninstallEntry(), root, cacheHome}) EXPECT_TRUE(fs::exists(P(f))) << f;
    EXPECT_TRUE(registered());
  }
}

TEST_F(SetupTest, UninstallWithNothingInstalledSaysSo) {
  ScriptedDialogs d;
  TestElevator elevator(realStep);
  // A registered root whose launcher is gone does not count.
  ASSERT_FALSE(registry::setString(kUninstallKey, "InstallLocation", at("gone/Ostrevan")));
  uninstall(d.dialogs(), elevator);
  EXPECT_TRUE(d.asked.empty());
  EXPECT_TRUE(elevator.calls.empty());
  EXPECT_EQ(d.told, (std::vector<std::string>{"Ostrevan", "Ostrevan is not installed on this PC."}));
}

TEST(RootSafety, OnlyCleanedRootsNamingTheProductAreDeleted) {
  struct Case {
    std::string root;
    bool accepted;
    std::string cleaned;
  };
  const Case cases[] = {
      {"", false, ""},
      {"/", false, "/"},
      {"/a/", false, "/a"},
      {"/ab", false, "/ab"},
      {"/srv/games", false, "/srv/games"},
      {"/srv/games/Ostrevan/..", false, "/srv/games"},
      {"/srv/Ostrevan/../../Ostrevan-x/..", false, "/"},
      {"/srv/games/Ostrevan\"", false, "/srv/games/Ostrevan\""},
      {"/srv/games/Ostrevan", true, "/srv/games/Ostrevan"},
      {"/srv//games/./Ostrevan/", true, "/srv/games/Ostrevan"},
      {"/OSTREVAN-old", true, "/OSTREVAN-old"},
      {"/srv/my ostrevan stuff", true, "/srv/my ostrevan stuff"},
      {"/srv/Jeux d'\xc3\xa9t\xc3\xa9/Ostrevan", true, "/srv/Jeux d'\xc3\xa9t\xc3\xa9/Ostrevan"},
  };
  for (const Case& c : cases) {
    // The same paths on a Windows drive ("C:\\srv\\games").
    const std::string root = c.root.empty() ? "" : systemPath(c.root);
    std::string cleaned;
    EXPECT_EQ(deletableRoot(root, cleaned), c.accepted) << root;
    EXPECT_EQ(cleaned, c.cleaned.empty() ? "" : systemPath(c.cleaned)) << root;
  }
}

// A folder marked as an install of Ostrevan at `named`.
void plantInstall(const std::string& folder, const std::string& named) {
  ASSERT_FALSE(files::mkdirAll(folder + "/Launcher"));
  ASSERT_FALSE(files::writeFile(folder + "/Launcher/installed.json", nlohmann::json({{"root", named}}).dump()));
}

// What the check says of a link (on Windows also a junction) on a root's way.
#ifdef _WIN32
constexpr const char* kIsALink = " is a symbolic link or junction";
#else
constexpr const char* kIsALink = " is a symbolic link";
#endif

// Makes `link` a link to the folder `target`, or, on Windows where the
// system cannot make one, skips the test saying why.
#ifdef _WIN32
#define LINK_FOLDER_OR_SKIP(target, link) \
  if (!linkFolder(target, link)) GTEST_SKIP() << kNoJunction
#else
#define LINK_FOLDER_OR_SKIP(target, link) ASSERT_TRUE(linkFolder(target, link)) << (link)
#endif

// Each of these passes every rule but one.
TEST_F(SetupTest, ElevatedUninstallRefusesUnsafeRoots) {
  EXPECT_FALSE(files::mkdirAll(at("games")));
  EXPECT_FALSE(files::writeFile(at("games/notes.txt"), "not ours"));
  plantInstall(at("ann-ostrevan"), at("ann-ostrevan"));
#ifdef _WIN32
  // The step runs in this process's folder: the test's own, on the drive of the roots.
  struct Cwd {
    fs::path before = fs::current_path();
    ~Cwd() { fs::current_path(before); }
  } cwd;
  fs::current_path(P(tmp.path()));
#endif
  // Relative to the folder the step runs in, which is this process's.
  const std::string relative = fs::relative(P(at("rel/Ostrevan")), fs::current_path()).string();
  ASSERT_FALSE(relative.empty());
  plantInstall(at("rel/Ostrevan"), relative);
  plantInstall(at("other/Ostrevan"), at("games/Ostrevan"));
  EXPECT_FALSE(files::mkdirAll(at("plain/Ostrevan")));

  expectRefused({
      {at("games"), "", at("games/notes.txt")},
      {at("games/Ostrevan/.."), "", at("games/notes.txt")},
      {at("games/Ostrevan\"x"), "", at("games/notes.txt")},
      {systemPath("/"), "", at("games/notes.txt")},
      {at("ann-ostrevan"), at("ann-ostrevan"), at("ann-ostrevan/Launcher/installed.json")},
      {relative, "", at("rel/Ostrevan/Launcher/installed.json")},
      {at("other/Ostrevan"), "", at("other/Ostrevan/Launcher/installed.json")},
      {at("plain/Ostrevan"), "", at("plain/Ostrevan")},
  });
}

// Reached through a linked parent, deleting a root would delete what the
// link points into; reached through a link itself, what the link names.
TEST_F(SetupTest, ElevatedUninstallRefusesRootsReachedThroughLinks) {
  plantInstall(at("elsewhere/sub"), at("ostrevan-link/sub"));
  LINK_FOLDER_OR_SKIP(at("elsewhere"), at("ostrevan-link"));
  plantInstall(at("aliased"), at("ostrevan-alias"));
  LINK_FOLDER_OR_SKIP(at("aliased"), at("ostrevan-alias"));
  expectRefused({
      {at("ostrevan-link/sub"), "", at("elsewhere/sub/Launcher/installed.json")},
      {at("ostrevan-alias"), "", at("ostrevan-alias/Launcher/installed.json")},
  });
}

struct SafeRootCase {
  std::string root;
  std::string why;  // empty: accepted
  bool whyStarts = false;  // `why` is only the start of what the check says
};

void expectSafeRoots(const std::vector<SafeRootCase>& cases) {
  for (const SafeRootCase& c : cases) {
    std::string why;
    EXPECT_EQ(safeRootToDelete(c.root, why), c.why.empty()) << c.root;
    EXPECT_EQ(c.whyStarts ? why.substr(0, c.why.size()) : why, c.why) << c.root << ": " << why;
  }
}

// Which rule keeps which root beyond the text rule: each refused root would
// pass every other rule; an install marked by itself or registered passes.
TEST_F(SetupTest, SafeRootToDeleteWantsARealMarkedInstallAwayFromHomesAndTheSystem) {
  const std::string home = at("ann-ostrevan");
  set(kHomeVariable, home);
  plantInstall(home, home);
  EXPECT_FALSE(files::writeFile(at("file-ostrevan"), ""));
  plantInstall(at("other/Ostrevan"), at("marked/Ostrevan"));
  EXPECT_FALSE(files::mkdirAll(at("plain/Ostrevan")));
  // Named as the install step writes it: uncleaned.
  plantInstall(at("marked/Ostrevan"), tmp / "marked//./Ostrevan/");
  // Registered, without a marker.
  EXPECT_FALSE(files::mkdirAll(at("registered/Ostrevan/Launcher")));
  EXPECT_FALSE(files::writeFile(exeIn(at("registered/Ostrevan")), ""));
  ASSERT_FALSE(registry::setString(kUninstallKey, "InstallLocation", tmp / "registered/Ostrevan/"));

  const std::string unmarked = "no install of Ostrevan is marked there";
  std::vector<SafeRootCase> cases = {
      {"", "not an absolute path"},
      {native("games/Ostrevan"), "not an absolute path"},
      {at("gone/Ostrevan"), at("gone") + " does not exist"},
      {at("file-ostrevan"), at("file-ostrevan") + " is not a folder"},
      {at("other/Ostrevan"), unmarked},
      {at("plain/Ostrevan"), unmarked},
      {at("marked/Ostrevan"), ""},
      {at("registered/Ostrevan"), ""},
  };
#ifdef _WIN32
  // The system's folders as Windows has them, and the player's profile.
  auto ofTheSystem = [](const std::string& folder) { return "a folder of the system or of a user (" + folder + ")"; };
  cases.push_back({"C:\\", "the root of a drive or share"});
  for (const GUID* id : {&FOLDERID_Windows, &FOLDERID_System, &FOLDERID_UserProfiles}) {
    const std::string folder = clean(knownFolder(*id));
    ASSERT_FALSE(rootOf(folder).empty());
    cases.push_back({folder, ofTheSystem(folder)});
  }
  cases.push_back({home, ofTheSystem(home)});
  // The test's folder holds the profile and the other folders of the machine set to be in it.
  cases.push_back({tmp.path(), "holds " + tmp.path() + "\\", true});
#else
  for (const char* system : {"/usr", "/usr/share", "/var/lib", "/etc"}) cases.push_back({system, "a folder of the system"});
  cases.push_back({"/", "the file system's root"});
  cases.push_back({home, "a home folder"});
  cases.push_back({tmp.path(), "holds the home folder " + home});
#endif
  expectSafeRoots(cases);

  // Every home the system knows is kept, wherever it is. Listed first: the
  // check walks the same user list (on Windows, the profiles' folder).
  std::vector<std::string> homes;
#ifdef _WIN32
  const std::string profiles = clean(knownFolder(FOLDERID_UserProfiles));
  for (const auto& e : fs::directory_iterator(P(profiles))) {
    const std::u8string name = e.path().filename().u8string();
    if (e.is_directory()) homes.push_back(join({profiles, std::string(name.begin(), name.end())}));
  }
#else
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    const std::string dir = pw->pw_dir ? pw->pw_dir : "";
    if (dir.size() >= 2 && dir[0] == '/' && dir.back() != '/') homes.push_back(dir);
  }
  ::endpwent();
#endif
  ASSERT_FALSE(homes.empty());
  for (const std::string& dir : homes) {
    std::string why;
    EXPECT_FALSE(safeRootToDelete(dir, why)) << dir;
#ifdef _WIN32
    EXPECT_TRUE(why.starts_with("a folder of the system or of a user (")) << dir << ": " << why;
#else
    EXPECT_TRUE(why == "a home folder" || why == "a folder of the system") << dir << ": " << why;
#endif
  }
}

// A root reached through a link, or whose marker or launcher folder is one,
// is not the install it claims to be.
TEST_F(SetupTest, SafeRootToDeleteRefusesWhatLinksReach) {
  plantInstall(at("elsewhere/sub"), at("ostrevan-link/sub"));
  LINK_FOLDER_OR_SKIP(at("elsewhere"), at("ostrevan-link"));
  plantInstall(at("aliased"), at("ostrevan-alias"));
  LINK_FOLDER_OR_SKIP(at("aliased"), at("ostrevan-alias"));
  EXPECT_FALSE(files::mkdirAll(at("linked-launcher/Ostrevan")));
  plantInstall(at("launcher-target"), at("linked-launcher/Ostrevan"));
  LINK_FOLDER_OR_SKIP(at("launcher-target/Launcher"), at("linked-launcher/Ostrevan/Launcher"));
  // A marker reached through a link counts for nothing.
  plantInstall(at("marker-target"), at("linked-marker/Ostrevan"));
  EXPECT_FALSE(files::mkdirAll(at("linked-marker/Ostrevan/Launcher")));
  const std::string marker = at("linked-marker/Ostrevan/Launcher/installed.json");
  const std::string markerTarget = at("marker-target/Launcher/installed.json");
#ifdef _WIN32
  if (!::CreateSymbolicLinkW(win::widen(marker).c_str(), win::widen(markerTarget).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "this account cannot make a symbolic link to a file here, so a marker reached through one "
                    "cannot be shown";
#else
  fs::create_symlink(markerTarget, marker);
#endif

  const std::string unmarked = "no install of Ostrevan is marked there";
  expectSafeRoots({
      {at("ostrevan-link/sub"), at("ostrevan-link") + kIsALink},
      {at("ostrevan-alias"), at("ostrevan-alias") + kIsALink},
      {at("linked-marker/Ostrevan"), unmarked},
      {at("linked-launcher/Ostrevan"), unmarked},
  });
}

// Without PUBLIC the desktop entry is in the player's own desktop: the
// administrator step leaves it, and the player's side removes it once that
// step has succeeded; a link there goes, never what it points to.
TEST_F(SetupTest, UninstallRemovesThePlayersOwnDesktopEntryAsThePlayer) {
#ifdef _WIN32
  GTEST_SKIP() << "every Windows has a desktop of all users, where the administrator step writes the entry and "
                  "removes it again: a player's own desktop entry is never written";
#else
  unset("PUBLIC");
  const std::string desk = tmp / "user/Bureau";
  EXPECT_FALSE(files::mkdirAll(tmp / "user/.config"));
  EXPECT_FALSE(files::writeFile(tmp / "user/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"));
  EXPECT_FALSE(files::mkdirAll(desk));
  const std::string entry = desk + "/Ostrevan.desktop";
  EXPECT_FALSE(files::writeFile(tmp / "keep.txt", "the player's"));
  auto present = [](const std::string& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; };

  struct Case {
    std::string name;
    bool linked;  // the entry is a link to keep.txt rather than the installed entry
    bool allowed;  // the administrator step may run
  };
  const Case cases[] = {
      {"installed entry", false, true},
      {"linked entry", true, true},
      {"step refused", false, false},
  };
  std::vector<std::string> roots;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = tmp / (c.name + "/Ostrevan");
    installInto(root, !c.linked);
    if (c.linked) fs::create_symlink(tmp / "keep.txt", entry);
    ASSERT_TRUE(present(entry));

    bool leftByStep = false;
    TestElevator elevator([&](const std::vector<std::string>& args, int& code) -> Error {
      if (!c.allowed) return errElevationRefused;
      Error err = realStep(args, code);
      leftByStep = present(entry);
      return err;
    });
    ScriptedDialogs d;
    uninstall(d.dialogs(), elevator);
    ASSERT_EQ(elevator.calls.size(), 1u);
    if (c.allowed) {
      EXPECT_TRUE(leftByStep) << "the administrator step changed the player's desktop";
      EXPECT_EQ(d.told, (std::vector<std::string>{"Ostrevan", "Ostrevan was removed."}));
      roots.push_back(root);
    }
    EXPECT_EQ(present(entry), !c.allowed);
    EXPECT_EQ(slurp(tmp / "keep.txt"), "the player's");
    fs::remove(entry);
  }
  for (const std::string& root : roots) EXPECT_TRUE(eventually([&] { return !fs::exists(root); })) << root;
#endif
}

}  // namespace
}  // namespace ost::launcher
