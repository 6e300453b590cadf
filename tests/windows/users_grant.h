// The Users group's entries in the access list of a file or folder, read
// back through the system's own calls, and a folder whose list denies
// writing: the Windows side of the launcher's tests of folder rights.
#pragma once

#include <windows.h>
#include <aclapi.h>

#include <string>

#include "platform/text_windows.h"

namespace ost::testing {

inline const char kNoAccessLists[] =
    "this system keeps no access list on files (Wine 8 turns a list into the Unix mode bits of the owner and "
    "Everyone and drops every other entry), so an entry for Users cannot be read back here";

namespace users_grant_detail {

struct Sid {
  alignas(DWORD) BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
  explicit Sid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof bytes;
    ::CreateWellKnownSid(type, nullptr, bytes, &size);
  }
  PSID get() { return bytes; }
};

// icacls' "M".
constexpr ACCESS_MASK kModify = 0x1301BF;
constexpr BYTE kInheritBoth = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// Calls `each(allow, flags, mask)` for every allowing or denying entry of
// the Users group in the list of `path`, opened as itself; false when the
// list cannot be read.
template <typename F>
bool forUsersEntries(const std::string& path, F each) {
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  ::CloseHandle(h);
  if (rc != ERROR_SUCCESS) return false;
  Sid users(WinBuiltinUsersSid);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    void* p = nullptr;
    if (!::GetAce(dacl, i, &p)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE) continue;
    if (!::EqualSid(&ace->SidStart, users.get())) continue;
    ACCESS_MASK mask = ace->Mask;
    ::MapGenericMask(&mask, &mapping);
    each(ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceFlags, mask);
  }
  ::LocalFree(sd);
  return true;
}

}  // namespace users_grant_detail

// Whether the Users group may modify `path` itself; with `passesOn`, by an
// entry that what is created in the folder inherits.
inline ::testing::AssertionResult usersMayModify(const std::string& path, bool passesOn) {
  using namespace users_grant_detail;
  bool found = false;
  std::string seen;
  if (!forUsersEntries(path, [&](bool allow, BYTE flags, ACCESS_MASK mask) {
        if (!allow || (flags & INHERIT_ONLY_ACE)) return;
        if ((mask & kModify) == kModify && (!passesOn || (flags & kInheritBoth) == kInheritBoth)) found = true;
        seen += " flags=" + std::to_string(flags) + " mask=" + std::to_string(mask);
      }))
    return ::testing::AssertionFailure() << "cannot read the access list of " << path;
  if (found) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << ": no Users entry with modify rights"
                                       << (passesOn ? " that passes on" : "")
                                       << "; Users entries:" << (seen.empty() ? " none" : seen);
}

// Whether any entry lets the Users group write, append to or delete `path`.
inline bool usersMayWrite(const std::string& path) {
  bool may = false;
  users_grant_detail::forUsersEntries(path, [&](bool allow, BYTE flags, ACCESS_MASK mask) {
    if (allow && !(flags & INHERIT_ONLY_ACE) && (mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE))) may = true;
  });
  return may;
}

namespace users_grant_detail {

// Adds one entry for `sid` to the list of `path` by the system's own calls.
inline bool addEntry(const std::string& path, PSID sid, ACCESS_MODE mode, ACCESS_MASK rights) {
  const std::wstring w = win::widen(path);
  PACL old = nullptr, updated = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                              &sd) != ERROR_SUCCESS)
    return false;
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = rights;
  ea.grfAccessMode = mode;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  const bool ok = ::SetEntriesInAclW(1, &ea, old, &updated) == ERROR_SUCCESS &&
                  ::SetNamedSecurityInfoW(const_cast<wchar_t*>(w.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, updated, nullptr) == ERROR_SUCCESS;
  if (updated) ::LocalFree(updated);
  ::LocalFree(sd);
  return ok;
}

}  // namespace users_grant_detail

// Whether the system keeps an entry for Users that its own calls (not the
// code under test) write into a fresh folder below `dir`.
inline bool keepsAccessLists(const std::string& dir) {
  const std::string probe = dir + "\\access-list-probe";
  if (!::CreateDirectoryW(win::widen(probe).c_str(), nullptr)) return false;
  users_grant_detail::Sid users(WinBuiltinUsersSid);
  users_grant_detail::addEntry(probe, users.get(), GRANT_ACCESS, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
  const bool kept = usersMayWrite(probe);
  ::RemoveDirectoryW(win::widen(probe).c_str());
  return kept;
}

// Denies everyone adding names to the folder `path` (the folder itself, not
// what is below it); whether the system then refuses its own calls there.
inline bool denyWriting(const std::string& path) {
  users_grant_detail::Sid world(WinWorldSid);
  if (!users_grant_detail::addEntry(path, world.get(), DENY_ACCESS, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY))
    return false;
  const std::wstring probe = win::widen(path + "\\deny-probe");
  if (::CreateDirectoryW(probe.c_str(), nullptr)) {
    ::RemoveDirectoryW(probe.c_str());
    return false;
  }
  return ::GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace ost::testing
