// Administrator steps and folder permissions on Windows: the folders an
// administrator step may write into, and the write probe.
//
// An administrator step writes only into folders that nobody but
// administrators (or the player who asked for the step) can change, and
// reaches them without passing a link or junction. Windows says who may
// change a folder through its owner and access list: each folder on the way
// is opened relative to the one before it (no reparse point followed) and
// its own security read from the open handle, so what is checked is what is
// then written into.
#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/grant.h"

namespace ost::launcher {

namespace {

// Rights that let their holder replace, rename or remove what a folder
// holds, or change who may: never granted to anyone untrusted on the way.
constexpr ACCESS_MASK kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES |
                                       FILE_WRITE_EA | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// Rights that only add new names (files, folders) beside the existing ones,
// as every signed-in user may at a drive's root: such a folder may be passed
// through, like a sticky folder on Linux, for its other names stay as they are.
constexpr ACCESS_MASK kAddRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

HANDLE handleOf(int fd) {
  intptr_t h = fd < 0 ? -1 : ::_get_osfhandle(fd);
  return h == -1 ? nullptr : reinterpret_cast<HANDLE>(h);
}

using win::ntSid;
using win::Sid;

// The account this step runs as: the player who asked, when the player is
// an administrator (a standard user types an administrator's name instead).
const std::vector<BYTE>& tokenUser() {
  static const std::vector<BYTE> user = [] {
    std::vector<BYTE> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
      out.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + ::GetLengthSid(sid));
    }
    ::CloseHandle(token);
    return out;
  }();
  return user;
}

// Those who may change what an administrator step writes: the system, the
// Administrators group, the installer service that owns system files, and
// the account of the step itself.
bool trusted(PSID sid) {
  static Sid system = ntSid({SECURITY_LOCAL_SYSTEM_RID});
  static Sid admins = ntSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  static Sid installer = ntSid({80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464});
  if (::EqualSid(sid, system.get()) || ::EqualSid(sid, admins.get()) || ::EqualSid(sid, installer.get())) return true;
  const std::vector<BYTE>& user = tokenUser();
  return !user.empty() && ::EqualSid(sid, const_cast<BYTE*>(user.data()));
}

// What accounts other than the trusted ones may do in a folder.
enum class Others { nothing, add, change };

struct Security {
  bool ownerTrusted = false;
  Others others = Others::nothing;
};

// The owner and access list of the open folder itself.
Error inspect(const files::Folder& folder, Security& out) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  HANDLE h = handleOf(folder.fd());
  DWORD rc = h ? ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd)
               : DWORD(ERROR_INVALID_HANDLE);
  if (rc != ERROR_SUCCESS)
    return Error::New(format("read the owner and rights of %s: %s", folder.path(), win::systemMessage(rc)));
  out = Security();
  out.ownerTrusted = owner && trusted(owner);
  if (!dacl) out.others = Others::change;  // no list at all: everyone may do everything
  for (DWORD i = 0; dacl && i < dacl->AceCount && out.others != Others::change; i++) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      out.others = Others::change;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what is created below, not for the folder
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.others = Others::change;  // a kind of entry not read here counts as the worst
      break;
    }
    const auto* allow = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (trusted(const_cast<DWORD*>(&allow->SidStart))) continue;
    if (allow->Mask & kReplaceRights) out.others = Others::change;
    else if (allow->Mask & kAddRights) out.others = Others::add;
  }
  ::LocalFree(sd);
  return {};
}

// A folder an administrator step may pass through, or write into when it
// is not its own: held by the trusted, others may at most add names.
Error passable(const files::Folder& folder) {
  Security s;
  if (Error err = inspect(folder, s)) return err;
  if (s.ownerTrusted && s.others != Others::change) return {};
  return Error::New(format("%s can be changed by other accounts: refusing to write there as administrator", folder.path()));
}

// Opens every folder of the absolute, cleaned `path` from its drive's root,
// each relative to the one before and checked by passable; the last one is
// left to the caller. Missing folders are made with `create`.
Error walk(const std::string& cleaned, bool create, files::Folder& out) {
  out = files::Folder();
  const std::string root = rootOf(cleaned);
  files::Folder cur;
  if (Error err = files::Folder::openStrict(root, nullptr, false, 0, cur)) return err;
  std::vector<std::string> parts;
  for (size_t start = root.size(); start < cleaned.size();) {
    size_t end = cleaned.find('\\', start);
    if (end == std::string::npos) end = cleaned.size();
    parts.push_back(cleaned.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& part : parts) {
    if (Error err = passable(cur)) return err;
    files::Folder next;
    if (Error err = cur.sub(part, create, 0755, next)) return err;
    cur = std::move(next);
  }
  out = std::move(cur);
  return {};
}

Error absoluteFolder(const std::string& path, std::string& cleaned) {
  if (rootOf(path).empty()) return Error::New(format("%s is not an absolute path", path));
  cleaned = clean(path);
  if (samePath(cleaned, clean(rootOf(cleaned))))
    return Error::New(format("refusing to use %s as a folder of the launcher", cleaned));
  return {};
}

}  // namespace

files::Trust adminTrust() {
  // Owners are SIDs on Windows, not numbers: the checks here read them
  // themselves (the administrators and this step's own account).
  return files::Trust{0};
}

Error openAdminFolder(const std::string& path, bool create, bool own, files::Folder& out) {
  out = files::Folder();
  std::string cleaned;
  if (Error err = absoluteFolder(path, cleaned)) return err;
  files::Folder folder;
  if (Error err = walk(cleaned, create, folder)) return err;
  // A shared folder (the Start menu, the desktop) is left as its owner keeps
  // it; if other accounts may replace what is written there, nothing is.
  if (!own) {
    if (Error err = passable(folder)) return err;
    out = std::move(folder);
    return {};
  }
  Security s;
  if (Error err = inspect(folder, s)) return err;
  if (!s.ownerTrusted)
    return Error::New(format("%s belongs to another account: refusing to write there as administrator", cleaned));
  // An older install opened it to every player; only administrators may change it now.
  if (s.others != Others::nothing) {
    if (Error err = files::dropGrants(folder.fd(), cleaned, 0755)) return err;
  }
  out = std::move(folder);
  return {};
}

Error openTrustedFolder(const std::string& path, files::Folder& out) {
  out = files::Folder();
  std::string cleaned;
  if (Error err = absoluteFolder(path, cleaned)) return err;
  files::Folder folder;
  if (Error err = walk(cleaned, false, folder)) return err;
  if (Error err = passable(folder)) return err;
  out = std::move(folder);
  return {};
}

bool writable(const std::string& folder) {
  if (files::mkdirAll(folder, 0777)) return false;
  files::Folder dir;
  if (files::Folder::open(folder, dir)) return false;
  files::Writer probe;
  std::string name;
  if (dir.createTemp(".write-test-", "", 0600, probe, name)) return false;
  probe.close();
  dir.removeFile(name);
  return true;
}

}  // namespace ost::launcher
