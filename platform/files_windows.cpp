#include <windows.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.h"

namespace ost::files {

namespace {

using win::widen;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The C runtime's descriptor for a UTF-8 path, opened through the UTF-16 call.
int openPath(const std::string& path, int flags, int mode = 0) {
  return ::_wopen(widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}

int errnoOfLastError() {
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_SHARING_VIOLATION: return EBUSY;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    default: return EIO;
  }
}

}  // namespace

Error pathError(std::string_view op, const std::string& path, int errnum) {
  return Error::New(format("%s %s: %s", op, path, errnoText(errnum)));
}

std::string errnoText(int errnum) {
  // The game, a virus scanner or the indexer holds the file: the player can act on that.
  if (errnum == EBUSY) return "another program is using it";
  return std::strerror(errnum);
}

Error readFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = openPath(path, _O_RDONLY);
  if (fd < 0) return pathError("open", path, errno);
  const long long size = ::_filelengthi64(fd);
  if (size > 0) out.reserve(size_t(size));
  char buf[65536];
  for (;;) {
    int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) {
      int e = errno;
      ::_close(fd);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::_close(fd);
  return {};
}

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  Writer w;
  if (Error err = w.create(path, mode)) return err;
  Error err = w.write(data.data(), data.size());
  Error cerr = w.close();
  return err ? err : cerr;
}

Error syncPath(const std::string& path) {
  // A folder opens only with backup semantics; flushing it is a no-op that succeeds.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return pathError("open", path, errnoOfLastError());
    ::CloseHandle(h);
    return {};
  }
  const bool ok = ::FlushFileBuffers(h) || ::GetLastError() == ERROR_ACCESS_DENIED;
  const int e = ok ? 0 : errnoOfLastError();
  ::CloseHandle(h);
  if (!ok) return pathError("sync", path, e);
  return {};
}

Error syncFileSystem(const std::string& path) {
  // Flushing a whole volume takes an administrator; what must reach the disk
  // is flushed file by file instead. The path must still be there.
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathError("open", path, errnoOfLastError());
  return {};
}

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
    int e = errnoOfLastError();
    attrs = ::GetFileAttributesW(wide.c_str());
    if (e == EEXIST && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return pathError("mkdir", path, e);
  }
  return {};
}

Writer::~Writer() {
  if (fd_ >= 0) ::_close(fd_);
}

Error Writer::create(const std::string& path, unsigned mode) {
  if (fd_ >= 0) ::_close(fd_);
  path_ = path;
  // Windows keeps one mode bit: a file the owner may not write is read-only.
  fd_ = openPath(path, _O_WRONLY | _O_CREAT | _O_TRUNC, (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
  if (fd_ < 0) return pathError("open", path, errno);
  return {};
}

void Writer::adopt(int fd, std::string path) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
  path_ = std::move(path);
}

Error Writer::write(const char* data, size_t n) {
  while (n > 0) {
    // The runtime's write takes an unsigned int count.
    const unsigned chunk = unsigned(n < (1u << 30) ? n : (1u << 30));
    int w = ::_write(fd_, data, chunk);
    if (w < 0) return pathError("write", path_, errno);
    data += w;
    n -= size_t(w);
  }
  return {};
}

Error Writer::close() {
  if (fd_ < 0) return {};
  int rc = ::_close(fd_);
  fd_ = -1;
  if (rc != 0) return pathError("close", path_, errno);
  return {};
}

}  // namespace ost::files
