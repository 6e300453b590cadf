// Reading a security descriptor from an open handle into the portable model,
// and creating folders with their own descriptor.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/nt_windows.h"
#include "platform/security_windows.h"
#include "platform/text_windows.h"

namespace ost::security {

namespace {

std::string sidText(PSID sid) {
  if (!sid || !::IsValidSid(sid)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = win::narrow(text);
  ::LocalFree(text);
  return out;
}

// The one layout of the plain allowed and denied entries (and their
// callback forms): header, mask, SID.
bool hasPlainLayout(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE ||
         type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_ACE_TYPE;
}

}  // namespace

Error readSecurity(const files::Folder& folder, Descriptor& out) {
  out = Descriptor();
  const std::string& path = folder.path();
  HANDLE h = folder.isOpen() ? reinterpret_cast<HANDLE>(folder.native()) : nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = h ? ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd)
               : DWORD(ERROR_INVALID_HANDLE);
  if (rc != ERROR_SUCCESS)
    return Error::New(format("read the owner and rights of %s: %s", path, win::systemMessage(rc)));
  out.owner = sidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision)) out.daclProtected = (control & SE_DACL_PROTECTED) != 0;
  // Without a list (or with a null one) every account has every right.
  out.nullDacl = dacl == nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    void* raw = nullptr;
    Ace ace;
    if (!::GetAce(dacl, i, &raw)) {
      // An entry that cannot be read is taken for the worst kind.
      ace.type = 0xff;
      out.dacl.push_back(ace);
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    ace.type = header->AceType;
    ace.flags = header->AceFlags;
    // Every entry type keeps its mask right after the header.
    const auto* plain = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    ace.mask = plain->Mask;
    if (hasPlainLayout(header->AceType)) ace.sid = sidText(const_cast<DWORD*>(&plain->SidStart));
    out.dacl.push_back(std::move(ace));
  }
  ::LocalFree(sd);
  return {};
}

const std::string& processAccount() {
  static const std::string account = [] {
    std::string out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    alignas(void*) BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size))
      out = sidText(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
    ::CloseHandle(token);
    return out;
  }();
  return account;
}

Error makeFolder(const files::Folder& parent, const std::string& name, const char* sddl, bool& created) {
  created = false;
  const std::string where = parent.pathOf(name);
  if (!parent.isOpen()) return files::pathError("mkdir", where, EBADF);
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
    return Error::New(format("%q is not a folder name", name));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                               nullptr))
    return Error::New(format("mkdir %s: the access list %q: %s", where, sddl, win::systemMessage(::GetLastError())));
  // Created relative to the open folder, never through a path resolved again.
  HANDLE h;
  const int e = nt::openAt(reinterpret_cast<HANDLE>(parent.native()), name, FILE_LIST_DIRECTORY, nt::Disposition::create,
                           nt::kFolderOnly | nt::kNoFollow, h, false, sd);
  ::LocalFree(sd);
  if (e == EEXIST) return {};
  if (e) return files::pathError("mkdir", where, e);
  ::CloseHandle(h);
  created = true;
  return {};
}

}  // namespace ost::security
