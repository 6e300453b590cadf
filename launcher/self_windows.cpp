// The launcher's own file on Windows: where it runs from, what counts as a
// program of this machine (a 64-bit PE for x86-64), and the swap of a new
// build into its place. A running program's file can be renamed but not
// deleted: the swap moves it aside, and the next start removes it.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/text_windows.h"

namespace ost::launcher {

namespace {

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "x86_64";
constexpr std::uint16_t kMachine = 0x8664;  // IMAGE_FILE_MACHINE_AMD64
#else
#error "a launcher build needs to know its machine"
#endif

std::uint16_t le16(std::string_view b, size_t at) {
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

std::uint32_t le32(std::string_view b, size_t at) { return std::uint32_t(le16(b, at)) | std::uint32_t(le16(b, at + 2)) << 16; }

Error moveError(const std::string& from, const std::string& to, DWORD code) {
  return Error::New(format("rename %s to %s: %s", from, to, win::systemMessage(code)));
}

}  // namespace

std::string launcherPlatform() { return std::string("windows-") + kArch; }

std::string selfPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
  // Links resolved: the file itself, as the system finally names it.
  HANDLE h = ::CreateFileW(buf.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::narrow(buf);
  std::wstring real(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, real.data(), DWORD(real.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  ::CloseHandle(h);
  if (n == 0 || n >= real.size()) return win::narrow(buf);
  real.resize(n);
  std::string out = win::narrow(real);
  if (out.starts_with("\\\\?\\UNC\\")) out = "\\\\" + out.substr(8);
  else if (out.starts_with("\\\\?\\")) out = out.substr(4);
  return out;
}

bool nativeProgram(std::string_view head) {
  // The DOS header ("MZ") names where the PE header starts.
  if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
  const std::uint32_t pe = le32(head, 0x3C);
  // Signature, file header (machine, ..., characteristics) and the optional header's magic.
  if (pe > head.size() || head.size() - pe < 26) return false;
  if (std::memcmp(head.data() + pe, "PE\0\0", 4) != 0) return false;
  const std::uint16_t characteristics = le16(head, pe + 22);
  return le16(head, pe + 4) == kMachine && (characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) != 0 &&
         (characteristics & IMAGE_FILE_DLL) == 0 && le16(head, pe + 24) == 0x20B;  // PE32+
}

// A build that still runs cannot be deleted at all: its removal fails, and
// the next start tries again.
bool stillRunning(const files::Folder&, const std::string&) { return false; }

// Folder rights on Windows are access lists: only making a file tells.
bool canWriteFolder(const std::string& folder) { return writable(folder); }

Error swapSelf(const files::Folder& dir, const std::string& running, const std::string& fresh) {
  const std::string old = running + ".old";
  const std::wstring runningPath = win::widen(dir.pathOf(running));
  const std::wstring oldPath = win::widen(dir.pathOf(old));
  const std::wstring freshPath = win::widen(dir.pathOf(fresh));
  // A previous build that still runs keeps its ".old" name, and the swap stops below.
  (void)dir.removeFile(old);  // one that stays makes the move below fail, with its reason
  // The running program moves aside (its file stays open and mapped under the new name).
  if (!::MoveFileExW(runningPath.c_str(), oldPath.c_str(), MOVEFILE_WRITE_THROUGH))
    return moveError(dir.pathOf(running), dir.pathOf(old), ::GetLastError());
  // The new build, flushed already, takes the name.
  if (!::MoveFileExW(freshPath.c_str(), runningPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    ::MoveFileExW(oldPath.c_str(), runningPath.c_str(), MOVEFILE_WRITE_THROUGH);
    return moveError(dir.pathOf(fresh), dir.pathOf(running), code);
  }
  return {};
}

}  // namespace ost::launcher
