#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>
#include <utility>

#include "platform/folder.h"

namespace ost::files {

namespace {

// Opens one element below `dirfd` as a folder, never through a link. ELOOP
// and ENOTDIR from O_NOFOLLOW | O_DIRECTORY both mean "not a plain folder".
int openElement(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string joinName(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// What stands where a folder was expected, as a sentence naming the place.
Error notAFolder(int dirfd, const std::string& name, const std::string& where, int errnum) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Error::New(format("%s is a symbolic link, not a folder: refusing to follow it", where));
    if (!S_ISDIR(st.st_mode)) return Error::New(format("%s is not a folder", where));
  }
  return pathError("open", where, errnum);
}

// One step down: opens (and when asked creates) `name` below `dirfd`.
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

// The elements of a relative path; false when one is empty, "." or "..".
bool elements(std::string_view rel, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); i++) {
    if (i < rel.size() && rel[i] != '/') continue;
    std::string_view e = rel.substr(start, i - start);
    if (e.empty() || e == "." || e == "..") return false;
    out.emplace_back(e);
    start = i + 1;
  }
  return true;
}

}  // namespace

bool trustedFolder(const struct stat& st, const Trust& trust) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != trust.owner) return false;
  // Writable by others only when sticky: they may add names but not replace ours.
  return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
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
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  out.fd_ = fd;
  out.path_ = path;
  return {};
}

Error Folder::openStrict(const std::string& path, const Trust* trust, bool create, unsigned mode, Folder& out) {
  out = Folder();
  if (path.empty() || path[0] != '/') return Error::New(format("%s is not an absolute path", path));
  std::vector<std::string> parts;
  if (!elements(std::string_view(path).substr(1), parts) && path != "/")
    return Error::New(format("%s is not a clean path", path));
  Folder cur;
  cur.fd_ = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur.fd_ < 0) return pathError("open", "/", errno);
  cur.path_ = "/";
  for (size_t i = 0; i <= parts.size(); i++) {
    if (trust) {
      struct stat st {};
      if (::fstat(cur.fd_, &st) != 0) return pathError("stat", cur.path_, errno);
      // Whoever may write into a folder may swap what lies below it, unless
      // it is sticky: then names of others' cannot be replaced.
      if (!trustedFolder(st, *trust))
        return Error::New(format("%s can be changed by other accounts: refusing to write there as administrator",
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
  cur.fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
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
  // A copy of the descriptor, read from its start: it shares its position with ours.
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    int e = errno;
    if (copy >= 0) ::close(copy);
    return pathError("list", path_, e);
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return {};
}

std::string Folder::pathOf(std::string_view name) const { return joinName(path_, name); }

int Folder::openRead(const std::string& name) const {
  // O_NONBLOCK: a fifo planted under the name must not hang the reader.
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return pathError("read", pathOf(name), e);
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > cap) {
      ::close(fd);
      return Error::New(format("%s is larger than %d bytes", pathOf(name), std::int64_t(cap)));
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return {};
}

Error Folder::writeAtomic(const std::string& name, std::string_view data, unsigned mode, bool sync) const {
  Writer w;
  std::string temp;
  if (Error err = createTemp("." + name + ".", ".tmp", mode, w, temp)) return err;
  Error err = w.write(data.data(), data.size());
  // The creation mask must not narrow the mode asked for.
  if (!err && ::fchmod(w.fd(), mode) != 0) err = pathError("chmod", pathOf(temp), errno);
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
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(fd_, name.c_str(), 0);
  ::close(fd);
}

}  // namespace ost::files
