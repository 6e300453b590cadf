// Files on Windows, directly on the system's handles: every file is opened
// through the NT calls of nt_windows.cpp, not inherited by child processes,
// and shared with other programs for reading, writing and deletion.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/nt_windows.h"
#include "platform/text_windows.h"

namespace ost::files {

namespace {

using win::widen;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

int lastErrno() { return nt::errnoOfCode(::GetLastError()); }

// ReadFile and WriteFile take a 32-bit count.
DWORD chunk(size_t n) { return DWORD(std::min<size_t>(n, size_t(1) << 30)); }

// Opens a regular file by its path for reading; anything else under the
// name is refused with a sentence that says what it is.
Error openReadHandle(const std::string& path, bool followLink, HANDLE& out) {
  const unsigned options = followLink ? 0u : unsigned(nt::kNoFollow);
  if (int e = nt::openAt(nullptr, path, GENERIC_READ | FILE_READ_ATTRIBUTES, nt::Disposition::open, options, out))
    return pathError("open", path, e);
  Info info;
  const int e = nt::infoOf(out, info);
  if (!e && info.isFile()) return {};
  ::CloseHandle(out);
  out = nullptr;
  if (e) return pathError("stat", path, e);
  if (info.isLink()) return Error::New(format("%s is a symbolic link: refusing to follow it", path));
  return Error::New(format("%s is not a regular file", path));
}

}  // namespace

Error pathError(std::string_view op, const std::string& path, int errnum) {
  std::string text = format("%s %s: %s", op, path, errnoText(errnum));
  if (errnum == ENOENT) return Error::Wrap(std::move(text), ErrMissing);
  if (errnum == EBUSY) return Error::Wrap(std::move(text), ErrBusy);
  if (errnum == EEXIST) return Error::Wrap(std::move(text), ErrExists);
  return Error::New(std::move(text));
}

std::string errnoText(int errnum) {
  // The game, a virus scanner or the indexer holds the file: the player can act on that.
  if (errnum == EBUSY) return "another program is using it";
  return std::strerror(errnum);
}

// Closes a file's handle, releasing its lock first: Windows releases the
// locks of a closed handle only when it gets to it, and a lock taken next
// (another window's settings save) would wait for that meanwhile.
static BOOL closeFile(HANDLE h) {
  OVERLAPPED ov{};
  ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);  // fails when it holds no lock: nothing to release
  return ::CloseHandle(h);
}

File::~File() {
  if (h_ != kNone) closeFile(handleOf(h_));
}

File::File(File&& other) noexcept : h_(std::exchange(other.h_, kNone)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (h_ != kNone) closeFile(handleOf(h_));
    h_ = std::exchange(other.h_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

void File::adopt(std::intptr_t handle, std::string path) {
  if (h_ != kNone) ::CloseHandle(handleOf(h_));
  h_ = handle;
  path_ = std::move(path);
}

Error File::openRead(const std::string& path, File& out, bool followLink) {
  out = File();
  HANDLE h;
  if (Error err = openReadHandle(path, followLink, h)) return err;
  out.adopt(reinterpret_cast<std::intptr_t>(h), path);
  return {};
}

Error File::create(const std::string& path, unsigned mode, File& out) {
  out = File();
  HANDLE h;
  // Windows keeps one mode bit: a file the owner may not write is read-only.
  if (int e = nt::openAt(nullptr, path, GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                         nt::Disposition::overwriteOrCreate, nt::kFileOnly, h, (mode & 0200) == 0))
    return pathError("open", path, e);
  out.adopt(reinterpret_cast<std::intptr_t>(h), path);
  return {};
}

Error File::read(char* buf, size_t n, size_t& got) {
  got = 0;
  DWORD r = 0;
  if (!::ReadFile(handleOf(h_), buf, chunk(n), &r, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return {};
    return pathError("read", path_, lastErrno());
  }
  got = r;
  return {};
}

Error File::readAt(std::uint64_t offset, char* buf, size_t n, size_t& got) const {
  got = 0;
  while (got < n) {
    // The offset travels with the call, so readers on other threads never
    // see each other's position (the system serializes the calls on one handle).
    OVERLAPPED ov{};
    const std::uint64_t at = offset + got;
    ov.Offset = DWORD(at);
    ov.OffsetHigh = DWORD(at >> 32);
    DWORD r = 0;
    if (!::ReadFile(handleOf(h_), buf + got, chunk(n - got), &r, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return pathError("read", path_, lastErrno());
    }
    if (r == 0) break;
    got += r;
  }
  return {};
}

Error File::write(const char* data, size_t n) {
  while (n > 0) {
    DWORD w = 0;
    if (!::WriteFile(handleOf(h_), data, chunk(n), &w, nullptr)) return pathError("write", path_, lastErrno());
    data += w;
    n -= w;
  }
  return {};
}

Error File::info(Info& out) const {
  if (int e = nt::infoOf(handleOf(h_), out)) return pathError("stat", path_, e);
  return {};
}

Error File::setMode(unsigned mode) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handleOf(h_), FileBasicInfo, &basic, sizeof basic))
    return pathError("chmod", path_, lastErrno());
  const DWORD before = basic.FileAttributes;
  if (mode & 0200) basic.FileAttributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
  else basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == before) return {};
  // Zero leaves an attribute as it is; a file with no other attribute is "normal".
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  // Times of zero are left as they are.
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart =
      basic.ChangeTime.QuadPart = 0;
  if (::SetFileInformationByHandle(handleOf(h_), FileBasicInfo, &basic, sizeof basic)) return {};
  // A file opened for reading only: a second handle on the same file carries the right.
  HANDLE h =
      ::ReOpenFile(handleOf(h_), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) return pathError("chmod", path_, lastErrno());
  const bool ok = ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  const int e = ok ? 0 : lastErrno();
  ::CloseHandle(h);
  if (!ok) return pathError("chmod", path_, e);
  return {};
}

// Windows runs any file whose name says so: nothing to set.
Error File::makeExecutable() { return {}; }

Error File::flush() {
  if (::FlushFileBuffers(handleOf(h_))) return {};
  // A file open only for reading has nothing of ours to flush.
  if (::GetLastError() == ERROR_ACCESS_DENIED) return {};
  return pathError("sync", path_, lastErrno());
}

bool File::tryLock() {
  OVERLAPPED ov{};
  return ::LockFileEx(handleOf(h_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov);
}

Error File::lock() {
  // A synchronous handle: the call returns once the lock is held.
  OVERLAPPED ov{};
  if (!::LockFileEx(handleOf(h_), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov))
    return pathError("lock", path_, lastErrno());
  return {};
}

// Windows reads ahead by itself.
void File::adviseSequential() {}

Error File::close() {
  if (h_ == kNone) return {};
  if (!closeFile(handleOf(std::exchange(h_, kNone)))) return pathError("close", path_, lastErrno());
  return {};
}

Error syncPath(const std::string& path) {
  // A folder opens only with backup semantics; flushing it is a no-op that succeeds.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return pathError("open", path, lastErrno());
    ::CloseHandle(h);
    return {};
  }
  const bool ok = ::FlushFileBuffers(h) || ::GetLastError() == ERROR_ACCESS_DENIED;
  const int e = ok ? 0 : lastErrno();
  ::CloseHandle(h);
  if (!ok) return pathError("sync", path, e);
  return {};
}

Error syncFileSystem(const std::string& path) {
  // Flushing a whole volume takes an administrator; what must reach the disk
  // is flushed file by file instead. The path must still be there.
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathError("open", path, lastErrno());
  return {};
}

bool flushesFileSystem() { return false; }

Error mkdirAll(const std::string& path, unsigned mode) {
  const std::wstring wide = widen(path);
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && isSeparator(parent.back())) parent.pop_back();
    // A drive ("C:") or the start of a share is there or not; it is never made.
    if (!parent.empty() && !(parent.size() == 2 && parent[1] == ':')) {
      if (Error err = mkdirAll(parent, mode)) return err;
    }
  }
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
    int e = lastErrno();
    attrs = ::GetFileAttributesW(wide.c_str());
    if (e == EEXIST && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return pathError("mkdir", path, e);
  }
  return {};
}

Error infoOf(const std::string& path, Info& out) {
  HANDLE h;
  if (int e = nt::openAt(nullptr, path, FILE_READ_ATTRIBUTES, nt::Disposition::open, nt::kNoFollow, h))
    return pathError("stat", path, e);
  const int e = nt::infoOf(h, out);
  ::CloseHandle(h);
  if (e) return pathError("stat", path, e);
  return {};
}

Error renamePath(const std::string& from, const std::string& to) {
  if (int e = nt::rename(nullptr, from, nullptr, to)) {
    std::string text = format("rename %s %s: %s", from, to, errnoText(e));
    if (e == ENOENT) return Error::Wrap(std::move(text), ErrMissing);
    if (e == EBUSY) return Error::Wrap(std::move(text), ErrBusy);
    return Error::New(std::move(text));
  }
  return {};
}

Error removePath(const std::string& path) {
  const int e = nt::remove(nullptr, path, false);
  if (e && e != ENOENT) return pathError("remove", path, e);
  return {};
}

Error removeFolderPath(const std::string& path) {
  const int e = nt::remove(nullptr, path, true);
  if (e && e != ENOENT) return pathError("remove", path, e);
  return {};
}

// Nothing is mapped on Windows: a mapped file would keep others from
// replacing or deleting it for as long as the view lives.
PaddedText::~PaddedText() = default;

Error PaddedText::load(File& f, size_t cap, size_t padding) {
  if (Error err = f.readAll(copy_, cap)) return err;
  const size_t len = copy_.size();
  copy_.resize(len + padding);
  text_ = std::string_view(copy_.data(), len);
  spare_ = copy_.size() - len;
  return {};
}

}  // namespace ost::files
