// Protection of the remembered sign-in on Windows: the system's data
// protection for the current user (CryptProtectData), which only the same
// user on the same machine can undo. No entropy and no description: the
// user's own keys are the whole secret. Never a dialog.
#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include <string>

#include "launcher/secret.h"
#include "platform/text_windows.h"

namespace ost::launcher {

namespace {

// The system's output buffer, released on every way out; what it held is
// wiped first, since it may be the token in the clear.
struct SystemBlob {
  DATA_BLOB b{0, nullptr};
  ~SystemBlob() {
    if (!b.pbData) return;
    ::SecureZeroMemory(b.pbData, b.cbData);
    ::LocalFree(b.pbData);
  }
};

DATA_BLOB input(std::string_view bytes) {
  return DATA_BLOB{DWORD(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string systemText(DWORD code) { return format("%s (0x%x)", win::systemMessage(code), std::uint64_t(code)); }

// Failures of the user's key store rather than of the value: the profile is
// not loaded, the local security service does not answer, memory ran out.
// The same value may open at the next start.
bool keyStoreFailure(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case DWORD(E_OUTOFMEMORY):
    case DWORD(NTE_NO_MEMORY):
    case ERROR_BUSY:
    case ERROR_TIMEOUT:
    case ERROR_NO_SUCH_LOGON_SESSION:
    case RPC_S_SERVER_UNAVAILABLE:
    case RPC_S_SERVER_TOO_BUSY:
    case RPC_S_CALL_FAILED:
    case RPC_S_CALL_FAILED_DNE: return true;
    default: return false;
  }
}

}  // namespace

const Error errKeyUnavailable = Error::New("the key of the remembered sign-in is not at hand");
const Error errSealedForeign = Error::New("the remembered sign-in cannot be opened with this user's key");

Error protect(std::string_view plain, std::string& sealed) {
  if (plain.size() > MAXDWORD) return Error::New("protect: the value is too large");
  DATA_BLOB in = input(plain);
  SystemBlob out;
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    return Error::New("protect: " + systemText(::GetLastError()));
  sealed.assign(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
  return {};
}

Error unprotect(std::string_view sealed, std::string& plain) {
  // Nothing the system made is empty or this large.
  if (sealed.empty() || sealed.size() > MAXDWORD)
    return Error::Wrap(format("unprotect: the value is damaged (%d bytes)", sealed.size()), errSealedForeign);
  DATA_BLOB in = input(sealed);
  SystemBlob out;
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b)) {
    const DWORD code = ::GetLastError();
    // Unless the key store failed, the value itself cannot open for this
    // user: damaged, another user's or another machine's ("key not valid for
    // use in specified state"), or never made by the system.
    return Error::Wrap("unprotect: " + systemText(code),
                       keyStoreFailure(code) ? errKeyUnavailable : errSealedForeign);
  }
  plain.assign(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
  return {};
}

}  // namespace ost::launcher
