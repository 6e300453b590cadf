// The steps of a folder that read the same on every system: names inside an
// open folder, through the POSIX calls (on Windows those of posix_windows.cpp).
#ifndef _WIN32  // on Windows, platform/files.h brings posix_windows.h
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "platform/crypto.h"
#include "platform/folder.h"

namespace ost::files {

Error Folder::stat(const std::string& name, struct stat& st) const {
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return pathError("stat", pathOf(name), errno);
  return {};
}

Error Folder::removeFile(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return pathError("stat", pathOf(name), errno);
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return Error::New(format("%s is not a file: left in place", pathOf(name)));
  // unlinkat never follows a link: at most the link itself goes.
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return pathError("remove", pathOf(name), errno);
  return {};
}

Error Folder::createTemp(const std::string& prefix, const std::string& suffix, unsigned mode, Writer& out,
                         std::string& name) const {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string random;
    if (Error err = randomBytes(kTempLetters, random)) return err;
    name = prefix;
    for (unsigned char c : random) name += kLetters[c % 36];
    name += suffix;
    int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Locked while open: whoever clears leftovers can tell a file still
      // being written (locked) from one a stopped writer left behind.
      ::flock(fd, LOCK_EX | LOCK_NB);
      out.adopt(fd, pathOf(name));
      return {};
    }
    if (errno != EEXIST) return pathError("create", pathOf(name), errno);
  }
  return Error::New(format("create %s: no free temporary name", pathOf(prefix + "*" + suffix)));
}

Error Folder::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0)
    return Error::New(format("rename %s %s: %s", pathOf(from), pathOf(to), errnoText(errno)));
  return {};
}

Error Folder::moveTo(const std::string& from, const Folder& dest, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), dest.fd_, to.c_str()) != 0)
    return Error::New(format("rename %s %s: %s", pathOf(from), dest.pathOf(to), errnoText(errno)));
  return {};
}

Error Folder::sync() const {
  if (::fsync(fd_) != 0) return pathError("sync", path_, errno);
  return {};
}

}  // namespace ost::files
