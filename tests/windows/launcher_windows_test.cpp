// The launcher's Windows side: paths as Windows names them, which install
// roots the uninstaller may delete, the delayed removal by the command
// interpreter, the check of a published launcher build, and the swap of a
// running launcher's file.
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/paths_windows.h"
#include "launcher/setup.h"
#include "patcher/api/json_util.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/grant.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security_windows.h"
#include "platform/shortcut.h"
#include "platform/text_windows.h"
#include "tests/testing/tempdir.h"
#include "tests/windows/junction.h"

namespace ost::launcher {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The folder of this test program, with its final separator.
std::string programDir() {
  wchar_t buf[4 * MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 4 * MAX_PATH);
  std::wstring dir(buf, n);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  return win::narrow(dir);
}

std::string launcherExe() { return clean(programDir() + "..\\..\\launcher\\OstrevanLauncher.exe"); }
std::string patcherExe() { return clean(programDir() + "..\\..\\tools\\patcher\\ostrevan-patcher.exe"); }
std::string helperExe() { return programDir() + "ost_process_helper.exe"; }

void put(const std::string& path, std::string_view data) { ASSERT_FALSE(files::writeFile(path, data)) << path; }

void mkdirs(const std::string& path) { ASSERT_FALSE(files::mkdirAll(path)) << path; }

// A folder marked as an install of ours: Launcher\installed.json naming `named`.
void markInstall(const std::string& root, const std::string& named) {
  mkdirs(join({root, "Launcher"}));
  put(join({root, "Launcher", "installed.json"}), "{\"root\":" + patcher::Json(named).dump() + "}");
}

// Waits until `path` is gone, at most `limit`; whether it went.
bool goneWithin(const std::string& path, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The removal takes about two seconds to begin; much longer means it never will.
constexpr auto kRemovalLimit = std::chrono::seconds(60);

// Sets an environment variable for the test's length, then puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(win::widen(name)) {
    if (const wchar_t* old = ::_wgetenv(name_.c_str())) {
      had_ = true;
      old_ = old;
    }
    ::_wputenv_s(name_.c_str(), win::widen(value).c_str());
  }
  ~ScopedEnv() { ::_wputenv_s(name_.c_str(), had_ ? old_.c_str() : L""); }

 private:
  std::wstring name_, old_;
  bool had_ = false;
};

// ---- paths ------------------------------------------------------------------------------------------

TEST(WindowsPaths, CleanKeepsRootsAndResolvesDots) {
  struct Case {
    const char* in;
    const char* clean;
    const char* parent;
    const char* last;
  } cases[] = {
      {"C:\\", "C:\\", "C:\\", ""},
      {"c:/Games//Ostrevan/", "c:\\Games\\Ostrevan", "c:\\Games", "Ostrevan"},
      {"C:\\Games\\Ostrevan\\..", "C:\\Games", "C:\\", "Games"},
      {"C:\\..\\..\\Ostrevan", "C:\\Ostrevan", "C:\\", "Ostrevan"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\", "\\\\?\\C:\\", ""},
      {"\\\\?\\C:\\x\\.\\Ostrevan\\", "\\\\?\\C:\\x\\Ostrevan", "\\\\?\\C:\\x", "Ostrevan"},
      {"\\\\server\\share\\", "\\\\server\\share", "\\\\server\\share", ""},
      {"\\\\server\\share\\..\\Ostrevan", "\\\\server\\share\\Ostrevan", "\\\\server\\share\\", "Ostrevan"},
      {"Games\\..\\..\\Ostrevan", "..\\Ostrevan", "..", "Ostrevan"},
      {"D:\\Spiele \xc3\x9c\\Ostrevan", "D:\\Spiele \xc3\x9c\\Ostrevan", "D:\\Spiele \xc3\x9c", "Ostrevan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean(c.in), c.clean) << c.in;
    EXPECT_EQ(parentOf(c.in), c.parent) << c.in;
    EXPECT_EQ(lastElement(c.in), c.last) << c.in;
  }
  EXPECT_EQ(join({"C:\\Games", "Ostrevan", "Launcher", kExeName}), "C:\\Games\\Ostrevan\\Launcher\\OstrevanLauncher.exe");
  EXPECT_EQ(rootOf("relative\\Ostrevan"), "");
  EXPECT_EQ(rootOf("\\Ostrevan"), "");  // the current drive's: no fixed place
  EXPECT_EQ(rootOf("C:Ostrevan"), "");
}

TEST(WindowsPaths, NamesCompareIgnoringCase) {
  EXPECT_TRUE(equalFold("OSTREVAN", "ostrevan"));
  EXPECT_TRUE(equalFold("\xc3\x9c" "ber", "\xc3\xbc" "BER"));  // Über, über: beyond ASCII too
  EXPECT_FALSE(equalFold("Ostrevan", "Ostrevan2"));
  EXPECT_TRUE(samePath("C:\\Games\\Ostrevan", "c:\\GAMES\\ostrevan"));
}

// ---- which roots may be deleted ----------------------------------------------------------------------

TEST(WindowsRootSafety, DeletableRootTable) {
  struct Case {
    const char* root;
    bool accepted;
    const char* cleaned;
  } cases[] = {
      {"", false, ""},
      {"C:\\", false, "C:\\"},
      {"\\\\?\\C:\\", false, "\\\\?\\C:\\"},
      {"D:\\Games", false, "D:\\Games"},
      {"D:\\Games\\Ostrevan\\..", false, "D:\\Games"},
      {"D:\\Games\\Ostrevan\\", true, "D:\\Games\\Ostrevan"},
      {"d:/games/OSTREVAN-old", true, "d:\\games\\OSTREVAN-old"},
      {"\\\\server\\share\\Ostrevan", true, "\\\\server\\share\\Ostrevan"},
      {"D:\\Ostrevan\"\\x", false, "D:\\Ostrevan\"\\x"},
  };
  for (const Case& c : cases) {
    std::string cleaned;
    EXPECT_EQ(deletableRoot(c.root, cleaned), c.accepted) << c.root;
    EXPECT_EQ(cleaned, c.cleaned) << c.root;
  }
}

// Refused for what they are, whatever marks them.
TEST(WindowsRootSafety, RootsOfTheSystemAreNeverDeleted) {
  const std::string windows = knownFolder(FOLDERID_Windows);
  const std::string programFiles = knownFolder(FOLDERID_ProgramFiles);
  ASSERT_FALSE(windows.empty());
  ASSERT_FALSE(programFiles.empty());
  struct Case {
    std::string root;
    std::string why;
  } cases[] = {
      {"Ostrevan", "not an absolute path"},
      {"\\Ostrevan", "not an absolute path"},
      {"C:\\", "the root of a drive or share"},
      {"\\\\?\\C:\\", "the root of a drive or share"},
      {"\\\\server\\share", "the root of a drive or share"},
      {"\\\\?\\UNC\\server\\share", "the root of a drive or share"},
      {clean(windows), "a folder of the system or of a user"},
      {foldPath(clean(windows)), "a folder of the system or of a user"},  // in another case
      {join({windows, "System32"}), "a folder of the system or of a user"},
      {clean(programFiles), "a folder of the system or of a user"},
      {clean(knownFolder(FOLDERID_UserProfiles)), "a folder of the system or of a user"},
      {clean(knownFolder(FOLDERID_Profile)), "a folder of the system or of a user"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(safeRootToDelete(c.root, why)) << c.root;
    EXPECT_EQ(why.substr(0, c.why.size()), c.why) << c.root << ": " << why;
  }
}

TEST(WindowsRootSafety, OnlyAMarkedRealFolderIsDeleted) {
  TempDir d;
  ASSERT_FALSE(d.path().empty());
  // A Program Files of the test's own: being it or holding it is refused, a
  // marked install inside it is not.
  const std::string machine = join({d.path(), "machine"});
  const std::string programFiles = join({machine, "Program Files"});
  mkdirs(programFiles);
  ScopedEnv pf("ProgramFiles", programFiles);

  const std::string marked = join({programFiles, "Ostrevan"});
  markInstall(marked, marked);
  const std::string otherCase = join({d.path(), "Other Case \xc3\x9c", "Ostrevan"});
  markInstall(otherCase, foldPath(otherCase));
  const std::string elsewhere = join({d.path(), "elsewhere", "Ostrevan"});
  markInstall(elsewhere, join({d.path(), "another", "Ostrevan"}));
  const std::string unmarked = join({d.path(), "unmarked", "Ostrevan"});
  mkdirs(unmarked);
  const std::string file = join({d.path(), "file", "Ostrevan"});
  mkdirs(dirOf(file));
  put(file, "not a folder");

  struct Case {
    std::string root;
    std::string why;  // empty: accepted
  } cases[] = {
      {marked, ""},
      {otherCase, ""},
      {programFiles, "a folder of the system or of a user"},
      {machine, "holds " + programFiles},
      {elsewhere, "no install of Ostrevan is marked there"},
      {unmarked, "no install of Ostrevan is marked there"},
      {join({d.path(), "missing", "Ostrevan"}), join({d.path(), "missing"}) + " does not exist"},
      {file, file + " is not a folder"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(safeRootToDelete(c.root, why), c.why.empty()) << c.root << ": " << why;
    EXPECT_EQ(why.substr(0, c.why.size()), c.why) << c.root;
  }
}

TEST(WindowsRootSafety, AJunctionOnTheWayIsRefused) {
  TempDir d;
  const std::string real = join({d.path(), "real"});
  markInstall(join({real, "Ostrevan"}), join({d.path(), "link", "Ostrevan"}));
  if (!testing::makeJunction(win::widen(join({d.path(), "link"})), win::widen(real)))
    GTEST_SKIP() << "this system cannot make a junction (Wine 8 answers FSCTL_SET_REPARSE_POINT with "
                    "ERROR_NOT_SUPPORTED), so a root reached through one cannot be shown here";
  std::string why;
  EXPECT_FALSE(safeRootToDelete(join({d.path(), "link", "Ostrevan"}), why));
  EXPECT_EQ(why, join({d.path(), "link"}) + " is a symbolic link or junction");
}

// ---- the delayed removal ----------------------------------------------------------------------------

TEST(WindowsRemoval, RemovesARootWithBlanksAndLettersBeyondAscii) {
  TempDir d;
  const std::string root = join({d.path(), "Spiele \xc3\x9c\xce\xa9", "Ostrevan \xc5\xbd\xc3\xa9"});
  mkdirs(join({root, "_live_", "data dir"}));
  put(join({root, "_live_", "data dir", "f\xc3\xbc.bin"}), "x");
  markInstall(root, root);
  const std::string sibling = join({dirOf(root), "Ostrevan"});  // the root's first word alone
  mkdirs(sibling);
  put(join({sibling, "keep"}), "keep");

  ASSERT_FALSE(removeLater(root));
  EXPECT_TRUE(goneWithin(root, kRemovalLimit)) << root;
  EXPECT_EQ(testing::slurp(join({sibling, "keep"})), "keep");
  EXPECT_TRUE(exists(dirOf(root)));
}

// Characters that are syntax to cmd outside double quotes, and "!" that it
// expands when delayed expansion is on: the root is removed exactly. Read as
// syntax, the name would end at "&" ("Ostrevan ", which Windows takes as
// "Ostrevan"); expanded, it would name the folder with the variable's value.
TEST(WindowsRemoval, CommandSyntaxInTheRootIsPlainText) {
  TempDir d;
  ScopedEnv victim("OST_VICTIM", "victim");
  const std::string base = join({d.path(), "b"});
  const std::string root = join({base, "Ostrevan & rd victim ^& (x) !OST_VICTIM! ;,="});
  const char* const kept[] = {"Ostrevan", "Ostrevan & rd victim ^& (x) victim ;,="};
  for (const std::string& folder : {root, join({base, kept[0]}), join({base, kept[1]})}) {
    mkdirs(join({folder, "_live_"}));
    put(join({folder, "_live_", "keep"}), "keep");
  }
  ASSERT_FALSE(removeLater(root));
  EXPECT_TRUE(goneWithin(root, kRemovalLimit)) << root;
  std::vector<std::string> names;
  files::Folder b;
  ASSERT_FALSE(files::Folder::open(base, b));
  ASSERT_FALSE(b.list(names));
  EXPECT_EQ(names.size(), 2u);
  for (const char* keep : kept) EXPECT_EQ(testing::slurp(join({base, keep, "_live_", "keep"})), "keep") << keep;
}

// A root that could end the quotes or the line, or be expanded again (as
// Wine's cmd does with "%"), is refused before anything starts: its folder stays.
TEST(WindowsRemoval, RootsCmdCouldMisreadAreRefused) {
  TempDir d;
  ScopedEnv victim("OST_VICTIM", "victim");
  const std::string percent = join({d.path(), "Ostrevan %OST_VICTIM%"});
  mkdirs(percent);
  mkdirs(join({d.path(), "Ostrevan victim"}));
  for (const std::string& root : {join({d.path(), "Ostrevan\" & rd /s /q \"x"}), join({d.path(), "Ostrevan\r\nrd x"}),
                                  percent, std::string("Ostrevan")}) {
    Error err = removeLater(root);
    ASSERT_TRUE(err) << root;
    EXPECT_NE(err.text().find("refusing to delete"), std::string::npos) << err.text();
  }
  std::this_thread::sleep_for(3s);  // past the pause a removal would have taken
  EXPECT_TRUE(exists(percent));
  EXPECT_TRUE(exists(join({d.path(), "Ostrevan victim"})));
}

// ---- administrator steps ------------------------------------------------------------------------------

constexpr ACCESS_MASK kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE;

// Whether an entry of Everyone lets anyone change the folder.
bool everyoneMayChange(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(win::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  alignas(DWORD) BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof world;
  ::CreateWellKnownSid(WinWorldSid, nullptr, world, &size);
  bool may = false;
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* allow = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allow->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && ::EqualSid(const_cast<DWORD*>(&allow->SidStart), world) &&
        (allow->Mask & kChange))
      may = true;
  }
  ::LocalFree(sd);
  return may;
}

// Gives Everyone the right to change the folder, by the system's own calls;
// whether the system kept it.
bool letEveryoneChange(const std::string& path) {
  const std::wstring w = win::widen(path);
  PACL old = nullptr, updated = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                              &sd) != ERROR_SUCCESS)
    return false;
  alignas(DWORD) BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof world;
  ::CreateWellKnownSid(WinWorldSid, nullptr, world, &size);
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE | FILE_DELETE_CHILD;
  ea.grfAccessMode = GRANT_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(world);
  bool ok = ::SetEntriesInAclW(1, &ea, old, &updated) == ERROR_SUCCESS &&
            ::SetNamedSecurityInfoW(const_cast<wchar_t*>(w.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, updated, nullptr) == ERROR_SUCCESS;
  ::LocalFree(updated);
  ::LocalFree(sd);
  return ok && everyoneMayChange(path);
}

TEST(WindowsAdminFolders, OnlyFoldersOthersCannotChangeAreWrittenAsAdministrator) {
  TempDir d;
  files::Folder f;
  const std::string fresh = join({d.path(), "Spiele \xc3\x9c", "Ostrevan"});
  ASSERT_FALSE(openAdminFolder(fresh, true, true, f)) << fresh;
  EXPECT_EQ(f.path(), fresh);
  for (const char* bad : {"Ostrevan", "C:\\", "\\\\?\\C:\\"}) {
    EXPECT_TRUE(openAdminFolder(bad, true, true, f)) << bad;
    EXPECT_TRUE(openTrustedFolder(bad, f)) << bad;
  }

  const std::string open = join({d.path(), "open to everyone"});
  mkdirs(open);
  if (!letEveryoneChange(open))
    GTEST_SKIP() << "this system does not keep a change right for Everyone on a folder, so a folder others may "
                    "change cannot be shown here";
  // Passed through, written into as a shared folder, or opened as the
  // removal's parent: refused, and nothing is made in it.
  for (Error err : {openAdminFolder(join({open, "Ostrevan"}), true, true, f), openAdminFolder(open, false, false, f),
                    openTrustedFolder(open, f)}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), open + " can be changed by other accounts (Everyone may move or delete it): refusing to "
                                 "write there as administrator");
  }
  EXPECT_FALSE(exists(join({open, "Ostrevan"})));
  // The launcher's own folder is taken back: others keep no right to change it.
  ASSERT_FALSE(openAdminFolder(open, false, true, f));
  EXPECT_FALSE(everyoneMayChange(open));
  EXPECT_FALSE(openAdminFolder(join({open, "Ostrevan"}), true, true, f));
}

// The owner and access list of a folder, read from a handle on it.
security::Descriptor securityOf(const std::string& path) {
  security::Descriptor d;
  files::Folder f;
  if (files::Folder::open(path, f) || security::readSecurity(f, d)) ADD_FAILURE() << path;
  return d;
}

bool sameEntries(const std::vector<security::Ace>& a, const std::vector<security::Ace>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].type != b[i].type || a[i].flags != b[i].flags || a[i].mask != b[i].mask || a[i].sid != b[i].sid)
      return false;
  }
  return true;
}

// Sets a folder's access list from a descriptor string, by the system's own
// calls; whether the system kept it.
bool setAccessList(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  const bool ok = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(win::widen(path).c_str()), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr) == ERROR_SUCCESS;
  ::LocalFree(sd);
  security::Descriptor want;
  return ok && !security::parseSddl(sddl, want) && sameEntries(securityOf(path).dacl, want.dacl);
}

// Folders the step makes carry their own list from the start, so a new root
// works below a drive's root, whose inherited entries would let every
// signed-in user change it.
TEST(WindowsAdminFolders, FoldersTheStepMakesGetTheirOwnList) {
  TempDir d;
  const std::string games = join({d.path(), "Games"}), root = join({games, "Ostrevan"});
  ASSERT_FALSE(prepareFolder(root));
  security::Descriptor made = securityOf(games);
  if (!made.daclProtected)
    GTEST_SKIP() << "this system did not keep the access list a folder was made with";
  security::Descriptor want;
  ASSERT_FALSE(security::parseSddl(security::kStepFolderSddl, want));
  EXPECT_TRUE(sameEntries(made.dacl, want.dacl));
  EXPECT_TRUE(sameEntries(securityOf(root).dacl, want.dacl));
  ASSERT_FALSE(security::parseSddl(security::kGameFolderSddl, want));
  EXPECT_TRUE(sameEntries(securityOf(join({root, "_live_"})).dacl, want.dacl));
  EXPECT_TRUE(security::judgeFolder(made, games, security::processAccount(), security::Use::passThrough).allowed);
}

// A folder with ProgramData's stock list (Users may add names and write
// attributes on it) is passed through and written into; one whose Users
// entry also deletes what it holds is not.
TEST(WindowsAdminFolders, StockProgramDataListIsPassedThrough) {
  TempDir d;
  const std::string data = join({d.path(), "ProgramData"}), menu = join({data, "Microsoft", "Start Menu"});
  mkdirs(data);
  const std::string stock =
      "D:PAI(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)";
  if (!setAccessList(data, stock + "(A;OICI;FA;;;" + security::processAccount() + ")"))
    GTEST_SKIP() << "this system does not keep an access list set on a folder";
  files::Folder f;
  ASSERT_FALSE(openAdminFolder(menu, true, false, f));
  ASSERT_FALSE(files::writeFile(join({menu, "entry.lnk"}), "x"));
  ASSERT_TRUE(setAccessList(data, stock + "(A;OICI;FA;;;" + security::processAccount() + ")(A;CI;DT;;;BU)"));
  Error err = openAdminFolder(menu, false, false, f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), data + " can be changed by other accounts (BUILTIN\\Users may delete what it holds): refusing to "
                               "write there as administrator");
}

// The administrator steps of the installer and the uninstaller, run as the
// launcher runs them: the elevated copy with its mode's arguments.
TEST(WindowsAdminSteps, InstallForEveryUserThenUninstall) {
  TempDir d;
  const std::string root = join({d.path(), "Spiele \xc3\x9c", "Ostrevan"});
  const std::string exe = join({root, "Launcher", kExeName});
  const std::string menu = startMenu(), desktop = desktopFolder();
  ASSERT_FALSE(menu.empty());
  ASSERT_FALSE(desktop.empty());
  EXPECT_FALSE(registry::deleteKey(kUninstallKey));
  auto step = [](const std::vector<std::string>& args) {
    process::Command cmd;
    cmd.argv = {launcherExe()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    int code = -1;
    Error err = process::run(cmd, code);
    return err ? -1 : code;
  };

  ASSERT_EQ(step({"--install-elevated", root, "1", launcherExe()}), 0);
  std::string source, copied;
  ASSERT_FALSE(files::readFile(launcherExe(), source));
  ASSERT_FALSE(files::readFile(exe, copied));
  EXPECT_TRUE(copied == source);
  EXPECT_EQ(markedRoot(root), root);
  for (const char* game : {"_live_", "_test_", "_dev_"}) EXPECT_TRUE(exists(join({root, game}))) << game;
  struct Entry {
    std::string file, arguments;
  } entries[] = {
      {join({menu, "Ostrevan.lnk"}), ""},
      {join({menu, "Uninstall Ostrevan.lnk"}), "--uninstall"},
      {join({desktop, "Ostrevan.lnk"}), ""},
  };
  for (const Entry& e : entries) {
    shortcuts::Shortcut s;
    ASSERT_FALSE(shortcuts::readShortcut(e.file, s)) << e.file;
    EXPECT_TRUE(samePath(s.target, exe)) << s.target;
    EXPECT_EQ(s.arguments, e.arguments);
    EXPECT_TRUE(samePath(s.workingFolder, join({root, "Launcher"}))) << s.workingFolder;
    EXPECT_EQ(s.description, "Ostrevan");
  }
  std::string value;
  ASSERT_FALSE(registry::getString(kUninstallKey, "InstallLocation", value));
  EXPECT_EQ(value, root);
  ASSERT_FALSE(registry::getString(kUninstallKey, "UninstallString", value));
  EXPECT_EQ(value, "\"" + exe + "\" --uninstall");
  EXPECT_EQ(registeredRoot(), root);

  // Again without the desktop entry, from the installed copy itself: the
  // earlier desktop entry is not made again once gone.
  ::DeleteFileW(win::widen(join({desktop, "Ostrevan.lnk"})).c_str());
  ASSERT_EQ(step({"--install-elevated", root, "yes", exe}), 0);
  EXPECT_FALSE(exists(join({desktop, "Ostrevan.lnk"})));
  EXPECT_TRUE(exists(join({menu, "Ostrevan.lnk"})));

  // A root that is no install is refused (after the entries went), and stays.
  const std::string other = join({d.path(), "other", "Ostrevan"});
  mkdirs(other);
  EXPECT_EQ(step({"--uninstall-elevated", other}), 1);
  EXPECT_FALSE(exists(join({menu, "Ostrevan.lnk"})));
  EXPECT_TRUE(registeredRoot().empty());

  ASSERT_EQ(step({"--install-elevated", root, "1", exe}), 0);
  ASSERT_EQ(step({"--uninstall-elevated", root}), 0);
  for (const Entry& e : entries) EXPECT_FALSE(exists(e.file)) << e.file;
  EXPECT_TRUE(goneWithin(root, kRemovalLimit)) << root;
  EXPECT_TRUE(exists(dirOf(root)));
  EXPECT_TRUE(exists(other));
  std::string ignored;
  EXPECT_TRUE(registry::getString(kUninstallKey, "InstallLocation", ignored));
}

// ---- the self-update ----------------------------------------------------------------------------------

// A file of the given first bytes, padded so that the header check has all it reads.
std::string makeFile(const TempDir& d, const std::string& name, std::string head) {
  head.resize(std::max<size_t>(head.size(), 1024), '\0');
  const std::string path = join({d.path(), name});
  EXPECT_FALSE(files::writeFile(path, head));
  return path;
}

// A PE header: "MZ", the PE header's offset at 0x3C, then the signature,
// the machine, the characteristics and the optional header's magic.
std::string peHeader(std::uint16_t machine, std::uint16_t characteristics, std::uint16_t magic) {
  std::string h(0x80 + 26, '\0');
  h[0] = 'M';
  h[1] = 'Z';
  h[0x3C] = char(0x80);
  std::memcpy(&h[0x80], "PE\0\0", 4);
  auto put16 = [&](size_t at, std::uint16_t v) {
    h[at] = char(v & 0xFF);
    h[at + 1] = char(v >> 8);
  };
  put16(0x80 + 4, machine);
  put16(0x80 + 22, characteristics);
  put16(0x80 + 24, magic);
  return h;
}

TEST(WindowsSelfUpdate, OnlyA64BitProgramOfThisMachineIsALauncherBuild) {
  EXPECT_EQ(launcherPlatform(), "windows-x86_64");
  EXPECT_EQ(versionLine(), "OstrevanLauncher 1.0.0 windows-x86_64");
  TempDir d;
  std::string elf("\x7f" "ELF\x02\x01\x01", 7);
  elf.resize(64, '\0');
  elf[16] = 2;     // ET_EXEC
  elf[18] = 0x3E;  // EM_X86_64
  struct Case {
    const char* name;
    std::string head;
    bool native;
  } cases[] = {
      {"text.exe", "OstrevanLauncher 1.0.0 windows-x86_64\r\n", false},
      {"elf.exe", elf, false},
      {"pe32.exe", peHeader(0x14C, 0x0102, 0x10B), false},      // i386, PE32
      {"arm64.exe", peHeader(0xAA64, 0x0022, 0x20B), false},    // another machine
      {"dll.exe", peHeader(0x8664, 0x2022, 0x20B), false},      // a library
      {"pe32plus.exe", peHeader(0x8664, 0x0022, 0x20B), true},  // this machine's kind
      {"cut.exe", peHeader(0x8664, 0x0022, 0x20B).substr(0, 0x80 + 10), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nativeProgram(c.head), c.native) << c.name;
    if (c.native) continue;
    Error err = checkLauncherBuild(makeFile(d, c.name, c.head));
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.text().find("is not a program for windows-x86_64"), std::string::npos) << err.text();
  }
  std::string real;
  ASSERT_FALSE(files::readFile(launcherExe(), real)) << launcherExe();
  EXPECT_TRUE(nativeProgram(real.substr(0, kProgramHeadSize)));
}

TEST(WindowsSelfUpdate, TheRealLauncherPassesTheBuildCheckAndAnotherProgramDoesNot) {
  TempDir d;
  // A copy where a download would land, under a name with blanks and beyond ASCII.
  const std::string copy = join({d.path(), "Ostrevan \xc3\x9c", "OstrevanLauncher.exe.abc.new"});
  mkdirs(dirOf(copy));
  ASSERT_TRUE(::CopyFileW(win::widen(launcherExe()).c_str(), win::widen(copy).c_str(), TRUE)) << launcherExe();
  // Held as the self-update holds its download while the check runs it:
  // open for reading and locked, so that no other start takes it for a leftover.
  files::Folder folder;
  ASSERT_FALSE(files::Folder::open(dirOf(copy), folder));
  files::File held;
  ASSERT_FALSE(folder.openFile(lastElement(copy), held));
  ASSERT_TRUE(held.tryLock());
  EXPECT_FALSE(checkLauncherBuild(copy));
  (void)held.close();

  // A program of this machine that does not name itself as a launcher.
  Error err = checkLauncherBuild(patcherExe());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("does not start here"), std::string::npos) << err.text();
}

// The swap of a running launcher: its file is renamed aside (it cannot be
// deleted while it runs), the new one takes its name, and the old file goes
// once it no longer runs.
TEST(WindowsSelfUpdate, TheRunningFileIsMovedAsideAndRemovedOnceItEnds) {
  TempDir d;
  files::Folder dir;
  ASSERT_FALSE(files::Folder::open(d.path(), dir));
  const std::string running = join({d.path(), "OstrevanLauncher.exe"});
  ASSERT_TRUE(::CopyFileW(win::widen(helperExe()).c_str(), win::widen(running).c_str(), TRUE)) << helperExe();
  put(join({d.path(), "OstrevanLauncher.exe.x.new"}), "the new build");

  // The helper runs from the file until its event is set.
  const std::wstring go = L"ost-launcher-swap-go-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring done = L"ost-launcher-swap-done-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE goEvent = ::CreateEventW(nullptr, TRUE, FALSE, go.c_str());
  HANDLE doneEvent = ::CreateEventW(nullptr, TRUE, FALSE, done.c_str());
  ASSERT_TRUE(goEvent && doneEvent);
  process::Command cmd;
  cmd.argv = {running, "await", win::narrow(go), win::narrow(done)};
  process::Child child;
  ASSERT_FALSE(process::start(cmd, child));

  ASSERT_FALSE(swapSelf(dir, "OstrevanLauncher.exe", "OstrevanLauncher.exe.x.new"));
  EXPECT_EQ(testing::slurp(running), "the new build");
  EXPECT_FALSE(exists(join({d.path(), "OstrevanLauncher.exe.x.new"})));
  std::string helper, old;
  EXPECT_FALSE(files::readFile(helperExe(), helper));
  EXPECT_FALSE(files::readFile(running + ".old", old));
  EXPECT_TRUE(old == helper) << "the previous build is kept as .old";

  // While it runs, its file stays; a swap now fails and changes nothing.
  EXPECT_TRUE(dir.removeFile("OstrevanLauncher.exe.old")) << "a running build's file cannot be removed";
  EXPECT_TRUE(exists(running + ".old"));
  put(join({d.path(), "OstrevanLauncher.exe.y.new"}), "a third build");
  EXPECT_TRUE(swapSelf(dir, "OstrevanLauncher.exe", "OstrevanLauncher.exe.y.new"));
  EXPECT_EQ(testing::slurp(running), "the new build");

  ::SetEvent(goEvent);
  int code = -1;
  ASSERT_FALSE(child.wait(code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(dir.removeFile("OstrevanLauncher.exe.old"));
  EXPECT_FALSE(exists(running + ".old"));
  ::CloseHandle(goEvent);
  ::CloseHandle(doneEvent);
}

}  // namespace
}  // namespace ost::launcher
