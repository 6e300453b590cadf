// The Windows twins of the grant (an entry for the Users group in the access
// list of an open object), of the shortcuts (.lnk through the shell's link
// object) and of the message boxes, read back through the system's own calls.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/grant.h"
#include "platform/shortcut.h"
#include "platform/text_windows.h"
#include "tests/testing/tempdir.h"
#include "tests/windows/junction.h"

namespace ost {
namespace {

using files::Folder;
using testing::TempDir;

// The message boxes wait for a person: no test can answer them. Taking their
// addresses links them into this program, so a build whose boxes do not
// resolve (against user32) fails here.
[[gnu::used]] bool (*const kConfirmBox)(const std::string&, const std::string&) = &dialogs::confirmBox;
[[gnu::used]] void (*const kInfoBox)(const std::string&, const std::string&) = &dialogs::infoBox;

// icacls' "M".
constexpr ACCESS_MASK kModify = 0x1301BF;
constexpr BYTE kInheritBoth = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// One allowing or denying entry of an access list, as the system reports it.
struct Ace {
  bool allow;
  BYTE flags;
  ACCESS_MASK mask;  // generic rights mapped to the file rights they stand for
  std::string sid;
};

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = win::narrow(text);
  ::LocalFree(text);
  return out;
}

// The access list of a path, opened as itself (a junction's own list).
bool aclOf(const std::string& path, std::vector<Ace>& out, bool* protectedList = nullptr) {
  out.clear();
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  ::CloseHandle(h);
  if (rc != ERROR_SUCCESS) return false;
  if (protectedList) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    *protectedList = (control & SE_DACL_PROTECTED) != 0;
  }
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    void* p = nullptr;
    if (!::GetAce(dacl, i, &p)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE) continue;
    ACCESS_MASK mask = ace->Mask;
    ::MapGenericMask(&mask, &mapping);
    out.push_back({ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceFlags, mask, sidText(&ace->SidStart)});
  }
  ::LocalFree(sd);
  return true;
}

const char kUsers[] = "S-1-5-32-545";
const char kAdmins[] = "S-1-5-32-544";
const char kSystem[] = "S-1-5-18";

// The entries of `sid` that allow something.
std::vector<Ace> allowsFor(const std::vector<Ace>& acl, const std::string& sid) {
  std::vector<Ace> out;
  std::copy_if(acl.begin(), acl.end(), std::back_inserter(out), [&](const Ace& a) { return a.allow && a.sid == sid; });
  return out;
}

// Whether the Users group may modify `path`, and by which entry.
::testing::AssertionResult usersMayModify(const std::string& path, BYTE wantFlags) {
  std::vector<Ace> acl;
  if (!aclOf(path, acl)) return ::testing::AssertionFailure() << "cannot read the access list of " << path;
  std::string seen;
  for (const Ace& a : allowsFor(acl, kUsers)) {
    if ((a.mask & kModify) == kModify && a.flags == wantFlags) return ::testing::AssertionSuccess();
    seen += " flags=" + std::to_string(a.flags) + " mask=" + std::to_string(a.mask);
  }
  return ::testing::AssertionFailure() << path << ": no Users entry with modify rights and flags " << int(wantFlags)
                                     << "; Users entries:" << (seen.empty() ? " none" : seen);
}

bool usersMayWrite(const std::string& path) {
  std::vector<Ace> acl;
  aclOf(path, acl);
  for (const Ace& a : allowsFor(acl, kUsers)) {
    if (a.mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) return true;
  }
  return false;
}

bool operator==(const Ace& a, const Ace& b) {
  return a.allow == b.allow && a.flags == b.flags && a.mask == b.mask && a.sid == b.sid;
}

std::vector<Ace> withoutUsers(std::vector<Ace> acl) {
  std::erase_if(acl, [](const Ace& a) { return a.sid == kUsers; });
  return acl;
}

const char kNoAccessLists[] =
    "this system keeps no access list on files (Wine 8 turns a list into the Unix mode bits of the owner and "
    "Everyone and drops every other entry; its icacls is a stub that changes nothing), so an entry for Users "
    "cannot be read back here";

// Whether the system keeps an entry for Users that the system's own calls
// (not the code under test) write into a fresh folder below `dir`.
bool keepsAccessLists(const std::string& dir) {
  const std::wstring probe = win::widen(dir + "\\access-list-probe");
  if (!::CreateDirectoryW(probe.c_str(), nullptr)) return false;
  alignas(DWORD) BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  ::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size);
  PACL old = nullptr, updated = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  ea.grfAccessMode = GRANT_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
  if (::GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old,
                              nullptr, &sd) == ERROR_SUCCESS &&
      ::SetEntriesInAclW(1, &ea, old, &updated) == ERROR_SUCCESS) {
    ::SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, updated, nullptr);
  }
  if (updated) ::LocalFree(updated);
  if (sd) ::LocalFree(sd);
  const bool kept = usersMayWrite(win::narrow(probe));
  ::RemoveDirectoryW(probe.c_str());
  return kept;
}

TEST(WindowsGrant, FolderPassesModifyRightsToWhatIsCreatedLater) {
  TempDir d;
  ASSERT_FALSE(d.path().empty());
  Folder top, game;
  ASSERT_FALSE(Folder::open(d.path(), top));
  ASSERT_FALSE(top.sub("_live_", true, 0755, game));
  EXPECT_FALSE(files::inheritsGrant(game));
  std::vector<Ace> before, after;
  ASSERT_TRUE(aclOf(game.path(), before));

  Error err = files::grantUsers(game);
  ASSERT_FALSE(err) << err.text();
  // The grant takes nothing away: every other entry is still there as it was.
  ASSERT_TRUE(aclOf(game.path(), after));
  EXPECT_EQ(withoutUsers(after), withoutUsers(before));
  if (!keepsAccessLists(d.path())) GTEST_SKIP() << kNoAccessLists;

  EXPECT_TRUE(usersMayModify(game.path(), kInheritBoth));
  EXPECT_TRUE(files::inheritsGrant(game));
  // A second grant adds nothing.
  ASSERT_FALSE(files::grantUsers(game));
  ASSERT_TRUE(aclOf(game.path(), after));
  EXPECT_EQ(allowsFor(after, kUsers).size(), 1u);

  // Made afterwards, by the usual calls: each inherits the entry, a folder
  // passing it on again.
  ASSERT_FALSE(game.writeAtomic("after.pak", "data", 0644, false));
  Folder later;
  ASSERT_FALSE(game.sub("later", true, 0755, later));
  EXPECT_TRUE(usersMayModify(game.pathOf("after.pak"), INHERITED_ACE));
  EXPECT_TRUE(usersMayModify(later.path(), kInheritBoth | INHERITED_ACE));
  EXPECT_TRUE(files::inheritsGrant(later));
  // The folder above was not touched.
  EXPECT_FALSE(usersMayWrite(top.path()));
  EXPECT_FALSE(files::inheritsGrant(top));
}

TEST(WindowsGrant, TreeGrantsWhatThisProcessMadeAndSkipsSecondNames) {
  TempDir d;
  Folder top, deep;
  ASSERT_FALSE(Folder::open(d.path(), top));
  ASSERT_FALSE(top.sub("game/bin", true, 0755, deep));
  ASSERT_FALSE(deep.writeAtomic("game.exe", "MZ", 0755, false));
  ASSERT_FALSE(top.writeAtomic("shared.dat", "x", 0644, false));
  // A second name for a file: that file may be someone else's under it.
  ASSERT_TRUE(::CreateHardLinkW(win::widen(top.pathOf("second.dat")).c_str(),
                                win::widen(top.pathOf("shared.dat")).c_str(), nullptr));

  Error err = files::grantTree(top);
  ASSERT_FALSE(err) << err.text();
  if (!keepsAccessLists(d.path())) GTEST_SKIP() << kNoAccessLists;
  // Folders pass the entry on; a file keeps it to itself.
  EXPECT_TRUE(usersMayModify(top.pathOf("game"), kInheritBoth));
  EXPECT_TRUE(usersMayModify(deep.path(), kInheritBoth));
  EXPECT_TRUE(usersMayModify(deep.pathOf("game.exe"), 0));
  EXPECT_FALSE(usersMayWrite(top.pathOf("shared.dat")));
  EXPECT_FALSE(usersMayWrite(top.pathOf("second.dat")));
  // The walk starts below the folder it is given.
  EXPECT_FALSE(usersMayWrite(top.path()));
}

TEST(WindowsGrant, TreeNeverEntersAJunction) {
  TempDir d;
  Folder top, outside, game;
  ASSERT_FALSE(Folder::open(d.path(), top));
  ASSERT_FALSE(top.sub("outside", true, 0755, outside));
  ASSERT_FALSE(outside.writeAtomic("system.dll", "MZ", 0644, false));
  ASSERT_FALSE(top.sub("game", true, 0755, game));
  if (!testing::makeJunction(win::widen(game.pathOf("link")), win::widen(outside.path())))
    GTEST_SKIP() << "this system cannot make a junction (Wine 8 answers FSCTL_SET_REPARSE_POINT with "
                    "ERROR_NOT_SUPPORTED), so a walk through one cannot be shown here";
  ASSERT_FALSE(files::grantTree(game));
  EXPECT_FALSE(usersMayWrite(game.pathOf("link")));
  EXPECT_FALSE(usersMayWrite(outside.path()));
  EXPECT_FALSE(usersMayWrite(outside.pathOf("system.dll")));
  // No folder to grant on is ever reached through the junction.
  Folder through;
  Error err = game.sub("link", false, 0755, through);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("is a symbolic link or junction"), std::string::npos) << err.text();
  EXPECT_FALSE(through.isOpen());
  EXPECT_FALSE(usersMayWrite(game.pathOf("link")));
  EXPECT_FALSE(usersMayWrite(outside.path()));
}

TEST(WindowsGrant, DroppingLeavesPlayersReadingAndAdministratorsWriting) {
  TempDir d;
  Folder top, root;
  ASSERT_FALSE(Folder::open(d.path(), top));
  ASSERT_FALSE(top.sub("Ostrevan", true, 0755, root));
  ASSERT_FALSE(files::grantUsers(root));

  Error err = files::dropGrants(root, 0755);
  ASSERT_FALSE(err) << err.text();
  // Wine also folds the Administrators' entry into the Unix owner's rights.
  const bool kept = keepsAccessLists(d.path());
  // The owner (this test's account, unless it runs as administrator) may
  // still rewrite the list: it takes what the parent gives again, so that
  // the temporary folder can go.
  struct Restore {
    std::wstring path;
    bool kept;
    ~Restore() {
      if (!kept) return;
      ACL empty;
      ::InitializeAcl(&empty, sizeof empty, ACL_REVISION);
      ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &empty, nullptr);
    }
  } restore{win::widen(root.path()), kept};
  if (!kept) GTEST_SKIP() << kNoAccessLists;
  std::vector<Ace> acl;
  bool isProtected = false;
  ASSERT_TRUE(aclOf(root.path(), acl, &isProtected));
  constexpr ACCESS_MASK kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                  FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
  // Nobody but administrators and the system may change the folder or, by
  // inheritance, what is made in it; and nothing comes from the parent.
  bool usersRead = false, adminsAll = false, systemAll = false;
  for (const Ace& a : acl) {
    if (!a.allow) continue;
    EXPECT_FALSE(a.flags & INHERITED_ACE) << a.sid;
    if (a.sid == kAdmins || a.sid == kSystem) {
      (a.sid == kAdmins ? adminsAll : systemAll) |= a.mask == FILE_ALL_ACCESS && a.flags == kInheritBoth;
      continue;
    }
    EXPECT_EQ(a.mask & kChange, 0u) << a.sid << " may still change the folder";
    if (a.sid == kUsers && (a.mask & FILE_GENERIC_READ) == FILE_GENERIC_READ &&
        (a.mask & FILE_GENERIC_EXECUTE) == FILE_GENERIC_EXECUTE && a.flags == kInheritBoth)
      usersRead = true;
  }
  EXPECT_FALSE(files::inheritsGrant(root));
  EXPECT_TRUE(usersRead);
  EXPECT_TRUE(adminsAll);
  EXPECT_TRUE(systemAll);
  EXPECT_TRUE(isProtected);
}

// The shell's own reading of a .lnk file, by its name (IPersistFile::Load).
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

void expectSame(const shortcuts::Shortcut& got, const shortcuts::Shortcut& want, const std::string& where) {
  EXPECT_EQ(got.target, want.target) << where;
  EXPECT_EQ(got.arguments, want.arguments) << where;
  EXPECT_EQ(got.workingFolder, want.workingFolder) << where;
  EXPECT_EQ(got.iconPath, want.iconPath) << where;
  EXPECT_EQ(got.iconIndex, want.iconIndex) << where;
  EXPECT_EQ(got.description, want.description) << where;
}

// An install with blanks and letters beyond ASCII in every folder's name,
// as one on a French system has; `extra` goes into the install root's name.
struct Install {
  TempDir d;
  std::string launcher, exe, menu, desktop;
  explicit Install(const std::string& extra = "\xc3\x9c") {
    launcher = d.path() + "\\Jeux vid\xc3\xa9o\\Ostrevan " + extra + "\\Launcher";
    exe = launcher + "\\OstrevanLauncher.exe";
    menu = d.path() + "\\Menu D\xc3\xa9marrer\\Programmes";
    desktop = d.path() + "\\Public\\Bureau \xc3\x89t\xc3\xa9";
  }
  ::testing::AssertionResult make() {
    for (const std::string* dir : {&launcher, &menu, &desktop}) {
      if (Error err = files::mkdirAll(*dir)) return ::testing::AssertionFailure() << err.text();
    }
    if (Error err = files::writeFile(exe, "MZ")) return ::testing::AssertionFailure() << err.text();
    return ::testing::AssertionSuccess();
  }
  shortcuts::Shortcut shortcut(const std::string& arguments) const {
    return {exe, arguments, launcher, exe, 0, "Ostrevan"};
  }
};

// Whether the shell itself, saving and loading by name, keeps `target` of a
// shortcut whole. Wine 8 keeps a target only in the ANSI code page (its link
// data has no Unicode path), so letters outside it come back as "?".
bool shellKeepsTarget(const std::string& target, const std::string& lnk) {
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  bool kept = false;
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(link->SetPath(win::widen(target).c_str())) && SUCCEEDED(file->Save(win::widen(lnk).c_str(), TRUE))) {
    shortcuts::Shortcut back;
    kept = loadThroughShell(lnk, back) && back.target == target;
  }
  if (file) file->Release();
  if (link) link->Release();
  if (SUCCEEDED(init)) ::CoUninitialize();
  ::DeleteFileW(win::widen(lnk).c_str());
  return kept;
}

std::vector<std::string> namesIn(const std::string& dir) {
  Folder f;
  std::vector<std::string> names;
  if (!Folder::open(dir, f)) {
    EXPECT_FALSE(f.list(names));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WindowsShortcut, TheInstallsShortcutsReadBack) {
  Install in;
  ASSERT_TRUE(in.make());
  struct {
    std::string folder;
    const char* name;
    const char* arguments;
  } const cases[] = {
      {in.menu, "Ostrevan.lnk", ""},
      {in.menu, "Uninstall Ostrevan.lnk", "--uninstall"},
      {in.desktop, "Ostrevan.lnk", ""},
  };
  for (const auto& c : cases) {
    const std::string lnk = c.folder + "\\" + c.name;
    const shortcuts::Shortcut want = in.shortcut(c.arguments);
    Error err = shortcuts::writeShortcut(lnk, want);
    ASSERT_FALSE(err) << err.text();
    shortcuts::Shortcut ours, shells;
    err = shortcuts::readShortcut(lnk, ours);
    ASSERT_FALSE(err) << err.text();
    expectSame(ours, want, lnk);
    ASSERT_TRUE(loadThroughShell(lnk, shells));
    expectSame(shells, want, lnk + " (read by the shell)");
  }
  // Nothing but the shortcuts: no temporary file stays behind.
  EXPECT_EQ(namesIn(in.menu), (std::vector<std::string>{"Ostrevan.lnk", "Uninstall Ostrevan.lnk"}));
  EXPECT_EQ(namesIn(in.desktop), std::vector<std::string>{"Ostrevan.lnk"});
}

TEST(WindowsShortcut, WritingOverAShortcutReplacesIt) {
  Install in;
  ASSERT_TRUE(in.make());
  const std::string lnk = in.menu + "\\Ostrevan.lnk";
  const shortcuts::Shortcut old{in.d.path() + "\\old.exe", "--old", in.d.path(), in.d.path() + "\\old.ico", 3,
                                "an older install"};
  ASSERT_FALSE(shortcuts::writeShortcut(lnk, old));
  shortcuts::Shortcut got;
  ASSERT_FALSE(shortcuts::readShortcut(lnk, got));
  ASSERT_EQ(got.arguments, "--old");
  const shortcuts::Shortcut want = in.shortcut("--uninstall");
  Folder menu;
  ASSERT_FALSE(Folder::open(in.menu, menu));
  Error err = shortcuts::writeShortcut(menu, "Ostrevan.lnk", want);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(loadThroughShell(lnk, got));
  expectSame(got, want, lnk);
  EXPECT_EQ(namesIn(in.menu), std::vector<std::string>{"Ostrevan.lnk"});
}

TEST(WindowsShortcut, LettersOfAnyScriptReadBack) {
  Install in("\xe6\xb8\xb8\xe6\x88\x8f \xd0\x98\xd0\xb3\xd1\x80\xd0\xb0");  // Chinese and Cyrillic
  ASSERT_TRUE(in.make());
  const std::string lnk = in.desktop + "\\Ostrevan.lnk";
  const shortcuts::Shortcut want = in.shortcut("--uninstall");
  Error err = shortcuts::writeShortcut(lnk, want);
  ASSERT_FALSE(err) << err.text();
  shortcuts::Shortcut got;
  ASSERT_TRUE(loadThroughShell(lnk, got));
  // Kept as Unicode text everywhere.
  EXPECT_EQ(got.arguments, want.arguments);
  EXPECT_EQ(got.workingFolder, want.workingFolder);
  EXPECT_EQ(got.iconPath, want.iconPath);
  if (!shellKeepsTarget(want.target, in.d.path() + "\\probe.lnk"))
    GTEST_SKIP() << "the system's own shortcuts keep a target only in the ANSI code page here (Wine 8), so "
                    "a target beyond it cannot be read back";
  EXPECT_EQ(got.target, want.target);
}

TEST(WindowsShortcut, WhatTheShellWouldCutIsRefused) {
  Install in;
  ASSERT_TRUE(in.make());
  const std::string lnk = in.menu + "\\Ostrevan.lnk";
  shortcuts::Shortcut s = in.shortcut("");
  s.target = in.launcher + "\\" + std::string(MAX_PATH, 'a') + ".exe";
  Error err = shortcuts::writeShortcut(lnk, s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("target is longer than"), std::string::npos) << err.text();
  EXPECT_EQ(namesIn(in.menu), std::vector<std::string>{});
}

}  // namespace
}  // namespace ost
