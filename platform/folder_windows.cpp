// Folders on Windows: a folder is an open handle (behind a C runtime
// descriptor), and every name is opened relative to it by the NT file calls
// of posix_windows.cpp, with reparse points (symbolic links, junctions) opened
// as themselves and refused, never followed.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/folder.h"

namespace ost::files {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

HANDLE handleOf(int fd) {
  intptr_t h = fd < 0 ? -1 : ::_get_osfhandle(fd);
  return h == -1 ? nullptr : reinterpret_cast<HANDLE>(h);
}

int openElement(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string joinName(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (isSeparator(folder.back())) return folder + std::string(name);
  return folder + "\\" + std::string(name);
}

Error notAFolder(int dirfd, const std::string& name, const std::string& where, int errnum) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return Error::New(format("%s is a symbolic link or junction, not a folder: refusing to follow it", where));
    if (!S_ISDIR(st.st_mode)) return Error::New(format("%s is not a folder", where));
  }
  return pathError("open", where, errnum);
}

Error step(int dirfd, const std::string& name, const std::string& where, bool create, unsigned mode, int& out) {
  out = openElement(dirfd, name);
  if (out >= 0) return {};
  if (errno == ENOENT && create) {
    if (::mkdirat(dirfd, name.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", where, errno);
    out = openElement(dirfd, name);
    if (out >= 0) return {};
  }
  return notAFolder(dirfd, name, where, errno);
}

// The elements of a relative path ("/" or "\" between them); false when one
// is empty, "." or "..".
bool elements(std::string_view rel, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); i++) {
    if (i < rel.size() && !isSeparator(rel[i])) continue;
    std::string_view e = rel.substr(start, i - start);
    if (e.empty() || e == "." || e == "..") return false;
    out.emplace_back(e);
    start = i + 1;
  }
  return true;
}

// The root of an absolute Windows path ("C:\", "\\?\C:\") and the rest; false
// for anything else.
bool splitRoot(const std::string& path, std::string& root, std::string_view& rest) {
  std::string_view p = path;
  std::string prefix;
  if (p.starts_with("\\\\?\\")) {
    prefix = "\\\\?\\";
    p.remove_prefix(4);
  }
  if (p.size() < 3 || !std::isalpha((unsigned char)p[0]) || p[1] != ':' || !isSeparator(p[2])) return false;
  root = prefix + std::string(p.substr(0, 2)) + "\\";
  rest = p.substr(3);
  return true;
}

bool isRegular(int fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE h = handleOf(fd);
  return h && ::GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         ::GetFileType(h) == FILE_TYPE_DISK;
}

}  // namespace

// Windows grants through access lists, not modes: until the privileged steps
// read a folder's owner and list there, no folder is trusted for them.
bool trustedFolder(const struct stat&, const Trust&) { return false; }

namespace {

void closeFolder(int fd) {
  if (fd < 0) return;
  win::dropFolderLock(fd);
  ::_close(fd);
}

}  // namespace

Folder::~Folder() { closeFolder(fd_); }

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    closeFolder(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error Folder::open(const std::string& path, Folder& out, bool create, unsigned mode) {
  out = Folder();
  if (create) {
    if (Error err = mkdirAll(path, mode)) return err;
  }
  int fd = ::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  out.fd_ = fd;
  out.path_ = path;
  return {};
}

Error Folder::openStrict(const std::string& path, const Trust* trust, bool create, unsigned mode, Folder& out) {
  out = Folder();
  std::string root;
  std::string_view rest;
  if (!splitRoot(path, root, rest)) return Error::New(format("%s is not an absolute path", path));
  while (!rest.empty() && isSeparator(rest.back())) rest.remove_suffix(1);
  std::vector<std::string> parts;
  if (!rest.empty() && !elements(rest, parts)) return Error::New(format("%s is not a clean path", path));
  Folder cur;
  cur.fd_ = ::openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur.fd_ < 0) return pathError("open", root, errno);
  cur.path_ = root;
  for (size_t i = 0; i <= parts.size(); i++) {
    if (trust) {
      return Error::New(format("%s: a folder's owner and access list are not checked on Windows yet: refusing to "
                               "write there as administrator",
                               cur.path_));
    }
    if (i == parts.size()) break;
    Folder next;
    next.path_ = joinName(cur.path_, parts[i]);
    if (Error err = step(cur.fd_, parts[i], next.path_, create, mode, next.fd_)) return err;
    cur = std::move(next);
  }
  out = std::move(cur);
  return {};
}

Error Folder::sub(std::string_view rel, bool create, unsigned mode, Folder& out) const {
  out = Folder();
  std::vector<std::string> parts;
  if (!elements(rel, parts)) return Error::New(format("%s is not a path inside %s", rel, path_));
  Folder cur;
  cur.fd_ = ::_dup(fd_);
  if (cur.fd_ < 0) return pathError("open", path_, errno);
  cur.path_ = path_;
  for (const std::string& part : parts) {
    Folder next;
    next.path_ = joinName(cur.path_, part);
    if (Error err = step(cur.fd_, part, next.path_, create, mode, next.fd_)) return err;
    cur = std::move(next);
  }
  out = std::move(cur);
  return {};
}

Error Folder::list(std::vector<std::string>& out) const {
  out.clear();
  // The folder's own handle, read from its start each time (the restart class).
  HANDLE h = handleOf(fd_);
  if (!h) return pathError("list", path_, EBADF);
  std::vector<unsigned char> buf(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h, cls, buf.data(), DWORD(buf.size()))) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) break;
      return pathError("list", path_, EIO);
    }
    cls = FileIdBothDirectoryInfo;
    for (size_t off = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") out.push_back(win::narrow(name));
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  return {};
}

std::string Folder::pathOf(std::string_view name) const { return joinName(path_, name); }

int Folder::openRead(const std::string& name) const {
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!isRegular(fd)) {
    ::_close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

Error Folder::read(const std::string& name, std::string& out, size_t cap) const {
  out.clear();
  int fd = openRead(name);
  if (fd < 0) {
    if (errno == ELOOP) return Error::New(format("%s is a symbolic link: refusing to follow it", pathOf(name)));
    if (errno == EINVAL) return Error::New(format("%s is not a regular file", pathOf(name)));
    return pathError("open", pathOf(name), errno);
  }
  char buf[65536];
  for (;;) {
    int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) {
      int e = errno;
      ::_close(fd);
      return pathError("read", pathOf(name), e);
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > cap) {
      ::_close(fd);
      return Error::New(format("%s is larger than %d bytes", pathOf(name), std::int64_t(cap)));
    }
    out.append(buf, size_t(n));
  }
  ::_close(fd);
  return {};
}

Error Folder::writeAtomic(const std::string& name, std::string_view data, unsigned mode, bool sync) const {
  Writer w;
  std::string temp;
  if (Error err = createTemp("." + name + ".", ".tmp", mode, w, temp)) return err;
  Error err = w.write(data.data(), data.size());
  if (!err && sync && ::fsync(w.fd()) != 0) err = pathError("sync", pathOf(temp), errno);
  Error cerr = w.close();
  if (!err) err = cerr;
  if (!err) err = rename(temp, name);
  if (err) {
    ::unlinkat(fd_, temp.c_str(), 0);
    return err;
  }
  return sync ? this->sync() : Error();
}

void Folder::removeAbandoned(const std::string& name) const {
  int fd = openRead(name);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    ::unlinkat(fd_, name.c_str(), 0);
  }
  ::_close(fd);
}

}  // namespace ost::files
