/*
 * Carries out folder operations relative to an open directory descriptor, so a path that is
 * renamed or swapped after opening does not redirect later calls. openStrict and sub split a path
 * into elements and walk down one at a time, opening each child below its parent's descriptor and
 * refusing links; open resolves the whole path at once and follows them. Operations on a single
 * name go through the *at calls on h_, while path_ serves only for messages. A Folder owns its
 * descriptor, with -1 for closed, and the opening calls reset their out parameter first, so a
 * failure leaves it closed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>
#include <utility>

#include "platform/files_linux.h"
#include "platform/folder.h"

namespace ost::files {

namespace {

// Opens one element below `dirfd` as a folder, never through a link. ELOOP
// and ENOTDIR from O_NOFOLLOW | O_DIRECTORY both mean "not a plain folder".
int openElement(int dirfd, const std::string& name) {
  // O_NOFOLLOW guards only the last element of a path, so `name` must be a single element;
  // elements() sees to that for both walks.
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Adds no second slash after the root: "/" and "tmp" give "/tmp", "/srv" and "a" give "/srv/a".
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
  // Reached when the name is gone or is a folder after all, for instance one we may not read: then
  // the error of the failed open is the useful one.
  return pathError("open", where, errnum);
}

// One step down: opens (and when asked creates) `name` below `dirfd`.
Error step(int dirfd, const std::string& name, const std::string& where, bool create, unsigned mode,
           std::intptr_t& out) {
  // A failed openat gives -1, the same value as Folder::kNone, so callers can pass a Folder's h_
  // directly and its destructor closes nothing after a failure.
  out = openElement(dirfd, name);
  if (out >= 0) return {};
  if (errno == ENOENT && create) {
    // EEXIST means that somebody else made the name since the failed open. The second open applies
    // the same link and folder checks to whatever stands there now.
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
  // Runs one past the end so that the last element is taken too: for "a/b", i = 1 yields "a" and i
  // = 3, the size, yields "b". An empty path, "a//b" and "a/" each produce an empty element and
  // are refused.
  for (size_t i = 0; i <= rel.size(); i++) {
    if (i < rel.size() && rel[i] != '/') continue;
    std::string_view e = rel.substr(start, i - start);
    // O_NOFOLLOW does not stop "..", which would climb out of the folder held open.
    if (e.empty() || e == "." || e == "..") return false;
    out.emplace_back(e);
    start = i + 1;
  }
  return true;
}

int fdOf(std::intptr_t h) { return int(h); }

}  // namespace

// Decides from owner and mode alone. The owner counts even without write bits, as an owner can
// change the mode. 0755 & 022 is 0 and passes; 0775 leaves 020 and is refused; 1777 leaves 022 but
// passes by its sticky bit.
bool trustedFolder(const Info& info, const Trust& trust) {
  if (!info.isFolder()) return false;
  if (info.owner != 0 && info.owner != trust.owner) return false;
  // Writable by others only when sticky: they may add names but not replace ours.
  return (info.mode & 022) == 0 || (info.mode & S_ISVTX) != 0;
}

Folder::~Folder() {
  if (h_ != kNone) ::close(fdOf(h_));
}

// The source is left at kNone, so only one of the two objects closes the descriptor.
Folder::Folder(Folder&& other) noexcept : h_(std::exchange(other.h_, kNone)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (h_ != kNone) ::close(fdOf(h_));
    h_ = std::exchange(other.h_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error Folder::open(const std::string& path, Folder& out, bool create, unsigned mode) {
  out = Folder();
  if (create) {
    if (Error err = mkdirAll(path, mode)) return err;
  }
  // Without O_NOFOLLOW, unlike the steps of a walk: links are followed here by design, so the path
  // must come from a caller who may choose it.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  out.h_ = fd;
  out.path_ = path;
  return {};
}

Error Folder::openStrict(const std::string& path, const Trust* trust, bool create, unsigned mode, Folder& out) {
  out = Folder();
  if (path.empty() || path[0] != '/') return Error::New(format("%s is not an absolute path", path));
  std::vector<std::string> parts;
  // "/" has no elements and fails the split, yet is a valid path: the loop below then makes no
  // step and returns the root itself.
  if (!elements(std::string_view(path).substr(1), parts) && path != "/")
    return Error::New(format("%s is not a clean path", path));
  Folder cur;
  cur.h_ = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur.h_ < 0) return pathError("open", "/", errno);
  cur.path_ = "/";
  // One turn more than there are elements, so the last folder is checked as well: "/a/b" checks
  // "/", "/a" and "/a/b". Each check comes before the step below it, so nothing is created inside
  // a folder that was refused.
  for (size_t i = 0; i <= parts.size(); i++) {
    if (trust) {
      struct stat st {};
      // Asks the open descriptor, not the path, so the answer holds for the very folder the next
      // step starts from.
      if (::fstat(fdOf(cur.h_), &st) != 0) return pathError("stat", cur.path_, errno);
      // Whoever may write into a folder may swap what lies below it, unless
      // it is sticky: then names of others' cannot be replaced.
      if (!trustedFolder(infoFrom(st), *trust))
        return Error::New(format("%s can be changed by other accounts: refusing to write there as administrator",
                                 cur.path_));
    }
    if (i == parts.size()) break;
    Folder next;
    next.path_ = joinName(cur.path_, parts[i]);
    if (Error err = step(fdOf(cur.h_), parts[i], next.path_, create, mode, next.h_)) return err;
    // Closes the parent only now, when the child is already open and no longer needs it.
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
  // A duplicate, because `cur` closes what it holds when the walk moves on, and this folder's own
  // descriptor must stay open. An empty `rel` is refused above, so at least one step follows and
  // the caller never receives the duplicate.
  cur.h_ = ::fcntl(fdOf(h_), F_DUPFD_CLOEXEC, 0);
  if (cur.h_ < 0) return pathError("open", path_, errno);
  cur.path_ = path_;
  for (const std::string& part : parts) {
    Folder next;
    next.path_ = joinName(cur.path_, part);
    if (Error err = step(fdOf(cur.h_), part, next.path_, create, mode, next.h_)) return err;
    cur = std::move(next);
  }
  out = std::move(cur);
  return {};
}

Error Folder::list(std::vector<std::string>& out) const {
  out.clear();
  // A copy of the descriptor, read from its start: it shares its position with ours.
  int copy = ::fcntl(fdOf(h_), F_DUPFD_CLOEXEC, 0);
  // On success the stream owns `copy` and closedir closes it; on failure it is still ours to
  // close, after errno is saved.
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

Error Folder::info(const std::string& name, Info& out) const {
  struct stat st {};
  if (::fstatat(fdOf(h_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return pathError("stat", pathOf(name), errno);
  out = infoFrom(st);
  return {};
}

Error Folder::info(Info& out) const {
  struct stat st {};
  if (::fstat(fdOf(h_), &st) != 0) return pathError("stat", path_, errno);
  out = infoFrom(st);
  return {};
}

Error Folder::openFile(const std::string& name, File& out) const {
  out = File();
  // O_NONBLOCK: a fifo planted under the name must not hang the reader.
  int fd = ::openat(fdOf(h_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, ELOOP is how the system reports a link as the last element.
    if (errno == ELOOP) return Error::New(format("%s is a symbolic link: refusing to follow it", pathOf(name)));
    return pathError("open", pathOf(name), errno);
  }
  return keepRegular(fd, pathOf(name), out);
}

Error Folder::removeFile(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fdOf(h_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return pathError("stat", pathOf(name), errno);
  }
  // Fifos, sockets, devices and folders stay. Should a folder take the name after this look,
  // unlinkat without AT_REMOVEDIR fails on it.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return Error::New(format("%s is not a file: left in place", pathOf(name)));
  // unlinkat never follows a link: at most the link itself goes.
  if (::unlinkat(fdOf(h_), name.c_str(), 0) != 0 && errno != ENOENT) return pathError("remove", pathOf(name), errno);
  return {};
}

Error Folder::removeFolder(const std::string& name) const {
  // AT_REMOVEDIR accepts only an empty folder: a file, a link or a folder with entries makes the
  // call fail and stays in place.
  if (::unlinkat(fdOf(h_), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return pathError("remove", pathOf(name), errno);
  return {};
}

Error Folder::makeFolder(const std::string& name, unsigned mode) const {
  if (::mkdirat(fdOf(h_), name.c_str(), mode) != 0) return pathError("mkdir", pathOf(name), errno);
  return {};
}

Error Folder::createNew(const std::string& name, unsigned mode, File& out) const {
  out = File();
  // O_EXCL makes the look and the creation one step, so two writers cannot both get the name.
  // createTemp counts on this when it tries another name after ErrExists.
  int fd = ::openat(fdOf(h_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return pathError("create", pathOf(name), errno);
  out.adopt(fd, pathOf(name));
  return {};
}

Error Folder::openOrCreate(const std::string& name, unsigned mode, File& out) const {
  out = File();
  // Neither O_EXCL nor O_TRUNC: an existing file keeps its content, and `mode` matters only when
  // the file is created.
  int fd = ::openat(fdOf(h_), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ELOOP) return Error::New(format("%s is a symbolic link: refusing to follow it", pathOf(name)));
    return pathError("open", pathOf(name), errno);
  }
  return keepRegular(fd, pathOf(name), out);
}

Error Folder::rename(const std::string& from, const std::string& to) const { return moveTo(from, *this, to); }

Error Folder::moveTo(const std::string& from, const Folder& dest, const std::string& to) const {
  if (::renameat(fdOf(h_), from.c_str(), fdOf(dest.h_), to.c_str()) != 0) {
    // Saved first, as building the message may change errno.
    const int e = errno;
    std::string text = format("rename %s %s: %s", pathOf(from), dest.pathOf(to), errnoText(e));
    return e == ENOENT ? Error::Wrap(std::move(text), ErrMissing) : Error::New(std::move(text));
  }
  return {};
}

Error Folder::sync() const {
  if (::fsync(fdOf(h_)) != 0) return pathError("sync", path_, errno);
  return {};
}

// flock belongs to the open file, not to the process: a second open of the same folder is refused
// even here, while asking again through this descriptor succeeds.
bool Folder::tryLock() const { return ::flock(fdOf(h_), LOCK_EX | LOCK_NB) == 0; }

}  // namespace ost::files
