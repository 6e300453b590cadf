// Files over the POSIX calls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/files_linux.h"

namespace ost::files {

Info infoFrom(const struct stat& st) {
  Info out;
  if (S_ISREG(st.st_mode)) out.kind = Kind::File;
  else if (S_ISDIR(st.st_mode)) out.kind = Kind::Folder;
  else if (S_ISLNK(st.st_mode)) out.kind = Kind::Link;
  out.size = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
  out.modified = std::int64_t(st.st_mtime);
  out.mode = unsigned(st.st_mode & 07777);
  out.links = unsigned(st.st_nlink);
  out.owner = std::uint32_t(st.st_uid);
  return out;
}

namespace {

int fdOf(std::intptr_t h) { return int(h); }

}  // namespace

Error pathError(std::string_view op, const std::string& path, int errnum) {
  std::string text = format("%s %s: %s", op, path, errnoText(errnum));
  if (errnum == ENOENT) return Error::Wrap(std::move(text), ErrMissing);
  if (errnum == EBUSY || errnum == ETXTBSY) return Error::Wrap(std::move(text), ErrBusy);
  if (errnum == EEXIST) return Error::Wrap(std::move(text), ErrExists);
  return Error::New(std::move(text));
}

std::string errnoText(int errnum) { return std::strerror(errnum); }

// Takes a descriptor opened with O_NONBLOCK (a fifo planted under the name
// must not hang its opener) as `out` when it is a regular file, blocking again.
Error keepRegular(int fd, const std::string& path, File& out) {
  out.adopt(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    out = File();
    return Error::New(format("%s is not a regular file", path));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {};
}

File::~File() {
  if (h_ != kNone) ::close(fdOf(h_));
}

File::File(File&& other) noexcept : h_(std::exchange(other.h_, kNone)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (h_ != kNone) ::close(fdOf(h_));
    h_ = std::exchange(other.h_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

void File::adopt(std::intptr_t handle, std::string path) {
  if (h_ != kNone) ::close(fdOf(h_));
  h_ = handle;
  path_ = std::move(path);
}

Error File::openRead(const std::string& path, File& out, bool followLink) {
  out = File();
  // O_NONBLOCK: a fifo planted under the name must not hang the reader.
  const int flags = O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW | O_NONBLOCK);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && !followLink) return Error::New(format("%s is a symbolic link: refusing to follow it", path));
    return pathError("open", path, errno);
  }
  if (!followLink) return keepRegular(fd, path, out);
  out.adopt(fd, path);
  return {};
}

Error File::create(const std::string& path, unsigned mode, File& out) {
  out = File();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  out.adopt(fd, path);
  return {};
}

Error File::read(char* buf, size_t n, size_t& got) {
  got = 0;
  for (;;) {
    ssize_t r = ::read(fdOf(h_), buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return pathError("read", path_, errno);
    got = size_t(r);
    return {};
  }
}

Error File::readAt(std::uint64_t offset, char* buf, size_t n, size_t& got) const {
  got = 0;
  while (got < n) {
    ssize_t r = ::pread(fdOf(h_), buf + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return pathError("read", path_, errno);
    if (r == 0) break;
    got += size_t(r);
  }
  return {};
}

Error File::write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fdOf(h_), data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_, errno);
    }
    data += w;
    n -= size_t(w);
  }
  return {};
}

Error File::info(Info& out) const {
  struct stat st {};
  if (::fstat(fdOf(h_), &st) != 0) return pathError("stat", path_, errno);
  out = infoFrom(st);
  return {};
}

Error File::setMode(unsigned mode) {
  if (::fchmod(fdOf(h_), mode) != 0) return pathError("chmod", path_, errno);
  return {};
}

Error File::makeExecutable() {
  struct stat st {};
  if (::fstat(fdOf(h_), &st) != 0) return pathError("stat", path_, errno);
  const mode_t mode = (st.st_mode | ((st.st_mode & 0444) >> 2)) & 07777;
  if (mode != (st.st_mode & 07777) && ::fchmod(fdOf(h_), mode) != 0) return pathError("chmod", path_, errno);
  return {};
}

Error File::flush() {
  if (::fsync(fdOf(h_)) != 0) return pathError("sync", path_, errno);
  return {};
}

bool File::tryLock() { return ::flock(fdOf(h_), LOCK_EX | LOCK_NB) == 0; }

Error File::lock() {
  while (::flock(fdOf(h_), LOCK_EX) != 0) {
    if (errno != EINTR) return pathError("lock", path_, errno);
  }
  return {};
}

void File::adviseSequential() { ::posix_fadvise(fdOf(h_), 0, 0, POSIX_FADV_SEQUENTIAL); }

Error File::close() {
  if (h_ == kNone) return {};
  int rc = ::close(fdOf(std::exchange(h_, kNone)));
  if (rc != 0) return pathError("close", path_, errno);
  return {};
}

Error syncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return pathError("sync", path, e);
  return {};
}

Error syncFileSystem(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  int rc = ::syncfs(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return pathError("sync", path, e);
  return {};
}

bool flushesFileSystem() { return true; }

Error mkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) {
      if (Error err = mkdirAll(parent, mode)) return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, e);
  }
  return {};
}

Error infoOf(const std::string& path, Info& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  out = infoFrom(st);
  return {};
}

Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error::New(format("rename %s %s: %s", from, to, errnoText(errno)));
  return {};
}

Error removePath(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

Error removeFolderPath(const std::string& path) {
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

PaddedText::~PaddedText() {
  if (map_) ::munmap(map_, mapLen_);
}

Error PaddedText::load(File& f, size_t cap, size_t padding) {
  Info info;
  if (Error err = f.info(info)) return err;
  // A large file is mapped from the page cache rather than copied: a copy
  // costs a fault for every fresh 4 KiB of memory, mapped pages come a few
  // dozen per fault. A mapped file cut short under its reader kills the
  // reader, so only a file of this account's that nobody else may write is
  // mapped (the callers' files are replaced by a rename, never cut).
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0 && size_t(page) >= padding && info.owner == ::geteuid() && (info.mode & (S_IWGRP | S_IWOTH)) == 0 &&
      info.size > 0 && info.size <= cap) {
    const size_t size = size_t(info.size), filePart = (size + size_t(page) - 1) / size_t(page) * size_t(page);
    const size_t len = filePart + size_t(page);
    void* base = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base != MAP_FAILED) {
      if (::mmap(base, filePart, PROT_READ, MAP_PRIVATE | MAP_FIXED, fdOf(f.native()), 0) != MAP_FAILED) {
        map_ = base;
        mapLen_ = len;
        text_ = std::string_view(static_cast<const char*>(base), size);
        spare_ = len - size;
        return {};
      }
      ::munmap(base, len);
    }
  }
  // One byte more than the file holds, so that the read that finds its end
  // needs no room of its own.
  const size_t expect = std::min<std::uint64_t>(info.size, cap);
  copy_.reserve(expect + 1 + padding);
  copy_.resize(expect + 1);
  size_t len = 0;
  for (;;) {
    if (len == copy_.size()) copy_.resize(copy_.size() + 65536);  // it grew since it was measured
    size_t n = 0;
    if (Error err = f.read(copy_.data() + len, copy_.size() - len, n)) return err;
    if (n == 0) break;
    if (len + n > cap) return Error::New(format("%s is larger than %d bytes", f.path(), std::uint64_t(cap)));
    len += n;
  }
  copy_.resize(len);
  if (copy_.capacity() - copy_.size() < padding) copy_.reserve(len + padding);
  text_ = copy_;
  spare_ = copy_.capacity() - copy_.size();
  return {};
}

}  // namespace ost::files
