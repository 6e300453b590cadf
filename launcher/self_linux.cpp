// The launcher's own file on Linux: where it runs from, what counts as a
// program of this machine (ELF), and the swap of a new build into its place.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher/app.h"
#include "platform/folder.h"

namespace ost::launcher {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
constexpr Elf64_Half kMachine = EM_AARCH64;
#else
#error "a launcher build needs to know its machine"
#endif

}  // namespace

std::string launcherPlatform() { return std::string("linux-") + kArch; }

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, size_t(n));
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

// A 64-bit little-endian ELF executable of this architecture.
bool nativeProgram(std::string_view head) {
  Elf64_Ehdr e{};
  if (head.size() < sizeof e) return false;
  std::memcpy(&e, head.data(), sizeof e);
  return std::memcmp(e.e_ident, ELFMAG, SELFMAG) == 0 && e.e_ident[EI_CLASS] == ELFCLASS64 &&
         e.e_ident[EI_DATA] == ELFDATA2LSB && (e.e_type == ET_EXEC || e.e_type == ET_DYN) && e.e_machine == kMachine;
}

bool stillRunning(const files::Folder& dir, const std::string& name) {
  // A program that runs cannot be opened for writing (ETXTBSY).
  int busy = ::openat(int(dir.native()), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool running = busy < 0 && errno == ETXTBSY;
  if (busy >= 0) ::close(busy);
  return running;
}

bool canWriteFolder(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

Error swapSelf(const files::Folder& dir, const std::string& running, const std::string& fresh) {
  const std::string old = running + ".old";
  ::unlinkat(int(dir.native()), old.c_str(), 0);
  // The old build takes its ".old" name as a second link first, so that the
  // running name never stands empty: the new file then replaces it in one
  // step, and a crash at any moment leaves a launcher that starts.
  if (::linkat(int(dir.native()), running.c_str(), int(dir.native()), old.c_str(), 0) == 0) {
    if (Error err = dir.rename(fresh, running)) {
      ::unlinkat(int(dir.native()), old.c_str(), 0);  // the running name never left
      return err;
    }
    (void)dir.sync();  // the swap is done; a lost flush only delays it at a crash
    return {};
  }
  // A file system without hard links: the two renames.
  if (Error err = dir.rename(running, old)) return err;
  if (Error err = dir.rename(fresh, running)) {
    (void)dir.rename(old, running);  // `err` is the failure to report; the old build still has both names then
    return err;
  }
  (void)dir.sync();  // the swap is done; a lost flush only delays it at a crash
  return {};
}

}  // namespace ost::launcher
