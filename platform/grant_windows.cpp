// The grant on Windows: an access-control entry for the built-in Users group
// (S-1-5-32-545) with modify rights, written into the security descriptor of
// the object behind an open handle.
//
// Not icacls, and not SetSecurityInfo: both take the grant down the tree by
// names, resolved again after the caller checked them, with their own rules
// for junctions and links. SetKernelObjectSecurity writes the descriptor of
// the one object the handle holds and nothing else, so a name swapped
// meanwhile gets nothing; grantTree walks the tree itself, relative to open
// folders, and never enters a reparse point. What is created in a granted
// folder later inherits the entry from the file system itself.
#include <windows.h>
#include <aclapi.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/grant.h"
#include "platform/nt_windows.h"
#include "platform/text_windows.h"

namespace ost::files {

namespace {

// icacls' "M": read, write, run and delete, but no change of rights or owner.
constexpr ACCESS_MASK kModify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
// Every right that changes an object, its content or who may change it.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL | MAXIMUM_ALLOWED;
constexpr BYTE kInheritBoth = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

using win::ntSid;
using win::Sid;

Sid usersSid() { return ntSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}); }

// Those who may change what only administrators may change: the system, the
// Administrators group and the installer service that owns system files.
bool isAdministrative(PSID sid) {
  static Sid system = ntSid({SECURITY_LOCAL_SYSTEM_RID});
  static Sid admins = ntSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  static Sid installer = ntSid({80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464});
  return ::EqualSid(sid, system.get()) || ::EqualSid(sid, admins.get()) || ::EqualSid(sid, installer.get());
}

HANDLE handleOf(const Folder& folder) { return folder.isOpen() ? reinterpret_cast<HANDLE>(folder.native()) : nullptr; }

Error systemError(std::string_view op, const std::string& path, DWORD code) {
  return Error::New(format("%s %s: %s", op, path, win::systemMessage(code)));
}

bool isFolder(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What the open handle holds, refused when it is a link or junction itself:
// a grant on one would let players point it elsewhere.
Error inspect(HANDLE h, const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  if (!h) return pathError("grant", path, EBADF);
  if (!::GetFileInformationByHandle(h, &info)) return systemError("stat", path, ::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Error::New(format("%s is a symbolic link or junction: refusing to grant on it", path));
  return {};
}

// The DACL of an open object; `dacl` is null for a null DACL (everyone may
// do everything). `sd` owns the memory.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (sd) ::LocalFree(sd);
  }
};

Error readDacl(HANDLE h, const std::string& path, Descriptor& out) {
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &out.dacl, nullptr,
                               &out.sd);
  if (rc != ERROR_SUCCESS) return systemError("read the rights of", path, rc);
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(out.sd, &out.control, &revision);
  return {};
}

// The entries of an ACL, copied.
std::vector<std::vector<BYTE>> entriesOf(PACL acl) {
  std::vector<std::vector<BYTE>> out;
  if (!acl) return out;
  for (DWORD i = 0; i < acl->AceCount; i++) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    const BYTE* p = static_cast<const BYTE*>(ace);
    out.emplace_back(p, p + header->AceSize);
  }
  return out;
}

std::vector<BYTE> allowEntry(PSID sid, ACCESS_MASK mask, BYTE flags) {
  const DWORD sidLen = ::GetLengthSid(sid);
  std::vector<BYTE> out(offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLen);
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(out.data());
  ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
  ace->Header.AceFlags = flags;
  ace->Header.AceSize = WORD(out.size());
  ace->Mask = mask;
  ::CopySid(sidLen, &ace->SidStart, sid);
  return out;
}

bool isDeny(const std::vector<BYTE>& ace) {
  const BYTE type = reinterpret_cast<const ACE_HEADER*>(ace.data())->AceType;
  return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
         type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

bool isInherited(const std::vector<BYTE>& ace) {
  return (reinterpret_cast<const ACE_HEADER*>(ace.data())->AceFlags & INHERITED_ACE) != 0;
}

// Where a new explicit allow entry goes in the system's order: after the
// explicit denials, before every other entry.
size_t allowPosition(const std::vector<std::vector<BYTE>>& entries) {
  size_t at = 0;
  while (at < entries.size() && isDeny(entries[at]) && !isInherited(entries[at])) at++;
  return at;
}

// The flags of a list that say how it takes part in inheritance: whether
// its parent's entries reach it (SE_DACL_PROTECTED), and whether its
// inherited entries are marked as such (SE_DACL_AUTO_INHERITED).
constexpr SECURITY_DESCRIPTOR_CONTROL kInheritanceFlags = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;

// Writes `entries` as the DACL of the open object `object`, with `control`'s
// inheritance flags. A second handle on the same object (not on its name)
// carries the right to write it.
Error writeDacl(HANDLE object, const std::string& path, const std::vector<std::vector<BYTE>>& entries,
                SECURITY_DESCRIPTOR_CONTROL control) {
  size_t size = sizeof(ACL);
  BYTE revision = ACL_REVISION;
  for (const auto& e : entries) {
    size += e.size();
    const BYTE type = reinterpret_cast<const ACE_HEADER*>(e.data())->AceType;
    if (type >= ACCESS_MIN_MS_OBJECT_ACE_TYPE && type <= ACCESS_MAX_MS_OBJECT_ACE_TYPE) revision = ACL_REVISION_DS;
  }
  if (size > 0xFFFF) return Error::New(format("set the rights of %s: the access list would be too large", path));
  size = (size + sizeof(DWORD) - 1) & ~(sizeof(DWORD) - 1);
  std::vector<BYTE> buf(size);
  PACL acl = reinterpret_cast<PACL>(buf.data());
  if (!::InitializeAcl(acl, DWORD(size), revision)) return systemError("set the rights of", path, ::GetLastError());
  for (const auto& e : entries) {
    if (!::AddAce(acl, revision, MAXDWORD, const_cast<BYTE*>(e.data()), DWORD(e.size())))
      return systemError("set the rights of", path, ::GetLastError());
  }
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&sd, kInheritanceFlags, control & kInheritanceFlags))
    return systemError("set the rights of", path, ::GetLastError());

  HANDLE h = ::ReOpenFile(object, READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return systemError("open the rights of", path, ::GetLastError());
  const bool ok = ::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &sd);
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return systemError("set the rights of", path, code);
  return {};
}

const ACCESS_ALLOWED_ACE* asAllow(const std::vector<BYTE>& e) {
  const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(e.data());
  return ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? ace : nullptr;
}

ACCESS_MASK fileRights(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  ::MapGenericMask(&mask, &mapping);
  return mask;
}

// Whether an explicit entry of `entries` allows `sid` at least `mask`, with
// exactly the inheritance `flags`.
bool allowed(const std::vector<std::vector<BYTE>>& entries, Sid& sid, ACCESS_MASK mask, BYTE flags) {
  for (const auto& e : entries) {
    const ACCESS_ALLOWED_ACE* ace = asAllow(e);
    if (ace && ace->Header.AceFlags == flags && (fileRights(ace->Mask) & mask) == mask &&
        ::EqualSid(const_cast<DWORD*>(&ace->SidStart), sid.get()))
      return true;
  }
  return false;
}

// Adds an explicit entry allowing `sid` `mask` unless one is there already.
void ensureAllowed(std::vector<std::vector<BYTE>>& entries, Sid sid, ACCESS_MASK mask, BYTE flags) {
  if (allowed(entries, sid, mask, flags)) return;
  entries.insert(entries.begin() + std::ptrdiff_t(allowPosition(entries)), allowEntry(sid.get(), mask, flags));
}

// The token's user and its default owner of new objects (the Administrators
// group for an elevated administrator): what "this process owns" means.
bool ownedByMe(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  bool mine = false;
  HANDLE token = nullptr;
  if (owner && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    for (TOKEN_INFORMATION_CLASS cls : {TokenUser, TokenOwner}) {
      alignas(void*) BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
      DWORD n = 0;
      if (!::GetTokenInformation(token, cls, buf, sizeof buf, &n)) continue;
      // TOKEN_USER and TOKEN_OWNER both start with the SID's pointer.
      PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf)->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buf)->Owner;
      if (::EqualSid(owner, sid)) mine = true;
    }
    ::CloseHandle(token);
  }
  ::LocalFree(sd);
  return mine;
}

// The names in the open folder `h`, each with its attributes.
struct Entry {
  std::string name;
  DWORD attributes;
};

Error listFolder(HANDLE h, const std::string& path, std::vector<Entry>& out) {
  out.clear();
  std::vector<unsigned char> buf(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h, cls, buf.data(), DWORD(buf.size()))) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return systemError("list", path, code);
    }
    cls = FileIdBothDirectoryInfo;
    for (size_t off = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") out.push_back({win::narrow(name), e->FileAttributes});
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  return {};
}

// The grant on the open object `h`.
Error grantHandle(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (Error err = inspect(h, path, info)) return err;
  Descriptor current;
  if (Error err = readDacl(h, path, current)) return err;
  Sid users = usersSid();
  // Files and folders created in a folder inherit the entry; a file passes nothing on.
  const BYTE flags = isFolder(info) ? kInheritBoth : 0;
  std::vector<std::vector<BYTE>> entries = entriesOf(current.dacl);
  if (allowed(entries, users, kModify, flags)) return {};  // granted already
  if (!current.dacl) {
    // No list at all lets everyone do anything with this object: say so in
    // the new list, for the object alone, so the grant takes nothing away.
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    Sid everyone;
    ::InitializeSid(everyone.get(), &world, 1);
    *::GetSidSubAuthority(everyone.get(), 0) = SECURITY_WORLD_RID;
    entries.push_back(allowEntry(everyone.get(), FILE_ALL_ACCESS, 0));
  }
  ensureAllowed(entries, users, kModify, flags);
  // The list keeps its place in inheritance as it was.
  return writeDacl(h, path, entries, current.control);
}

// The grant on everything below the open folder `h`.
Error grantBelow(HANDLE h, const std::string& path) {
  std::vector<Entry> names;
  if (Error err = listFolder(h, path, names)) return err;
  Error first;
  for (const Entry& e : names) {
    if (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    const std::string where = path + "\\" + e.name;
    // Opened as itself, relative to the folder: a name turned into a link
    // or junction since the listing is seen as one here and left out. A file
    // is opened for its rights only, which no other program's sharing refuses.
    const bool folder = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    HANDLE child;
    if (nt::openAt(h, e.name, folder ? GENERIC_READ : READ_CONTROL | FILE_READ_ATTRIBUTES, nt::Disposition::open,
                   nt::kNoFollow | (folder ? nt::kFolderOnly : nt::kFileOnly), child))
      continue;
    BY_HANDLE_FILE_INFORMATION info{};
    Error err;
    if (::GetFileInformationByHandle(child, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        ownedByMe(child)) {
      if (isFolder(info)) {
        err = grantHandle(child, where);
        if (!err) err = grantBelow(child, where);
      } else if (info.nNumberOfLinks == 1) {
        // A file with a second name may be someone else's under that name.
        err = grantHandle(child, where);
      }
    }
    ::CloseHandle(child);
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace

Error grantUsers(const Folder& folder) { return grantHandle(handleOf(folder), folder.path()); }

bool inheritsGrant(const Folder& folder) {
  HANDLE h = handleOf(folder);
  Descriptor current;
  if (!h || readDacl(h, "", current)) return false;
  Sid users = usersSid();
  for (const auto& e : entriesOf(current.dacl)) {
    const ACCESS_ALLOWED_ACE* ace = asAllow(e);
    if (!ace || (ace->Header.AceFlags & kInheritBoth) != kInheritBoth ||
        (ace->Header.AceFlags & NO_PROPAGATE_INHERIT_ACE))
      continue;
    if ((fileRights(ace->Mask) & kModify) == kModify && ::EqualSid(const_cast<DWORD*>(&ace->SidStart), users.get()))
      return true;
  }
  return false;
}

Error grantTree(const Folder& folder) {
  if (!folder.isOpen()) return pathError("open", folder.path(), EBADF);
  return grantBelow(handleOf(folder), folder.path());
}

Error dropGrants(const Folder& folder, unsigned mode) {
  HANDLE h = handleOf(folder);
  const std::string& path = folder.path();
  BY_HANDLE_FILE_INFORMATION info{};
  if (Error err = inspect(h, path, info)) return err;
  Descriptor current;
  if (Error err = readDacl(h, path, current)) return err;
  // Every entry becomes the object's own (its parent passes nothing on any
  // more), and only administrators keep a right to change anything: the
  // Users grant goes, and so does any other that would let a player write,
  // such as the Authenticated Users entry that folders at a drive's root
  // inherit. Reading and running stay as they were.
  std::vector<std::vector<BYTE>> entries;
  for (std::vector<BYTE>& e : entriesOf(current.dacl)) {
    auto* header = reinterpret_cast<ACE_HEADER*>(e.data());
    header->AceFlags &= BYTE(~INHERITED_ACE);
    if (isDeny(e)) {
      entries.push_back(std::move(e));
      continue;
    }
    auto* ace = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? reinterpret_cast<ACCESS_ALLOWED_ACE*>(e.data()) : nullptr;
    if (!ace) continue;  // an allowing entry of a kind not read here: dropped, which only takes rights away
    if (!isAdministrative(&ace->SidStart)) {
      if (ace->Mask & GENERIC_ALL) ace->Mask |= GENERIC_READ | GENERIC_EXECUTE;
      ace->Mask &= ~kChangeRights;
      if (ace->Mask == 0) continue;
    }
    entries.push_back(std::move(e));
  }
  // Administrators and the system keep full control whatever the old list
  // said (a missing list gave it to everyone, and so to them).
  const BYTE flags = isFolder(info) ? kInheritBoth : 0;
  ensureAllowed(entries, ntSid({SECURITY_LOCAL_SYSTEM_RID}), FILE_ALL_ACCESS, flags);
  ensureAllowed(entries, ntSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), FILE_ALL_ACCESS, flags);
  // Every player may still read (and run) what the mode lets others read (and run).
  ACCESS_MASK others = 0;
  if (mode & 04) others |= FILE_GENERIC_READ;
  if (mode & 01) others |= FILE_GENERIC_EXECUTE;
  if (others) ensureAllowed(entries, usersSid(), others, flags);
  const SECURITY_DESCRIPTOR_CONTROL control = SE_DACL_PROTECTED | (current.control & SE_DACL_AUTO_INHERITED);
  return writeDacl(h, path, entries, control);
}

}  // namespace ost::files
