// The few POSIX calls the patcher module makes on open folders and files,
// for Windows: each acts relative to a folder's open handle through the NT
// file calls (the way openat does), so a name is never resolved again through
// a path someone may have changed. Descriptors are the C runtime's, binary and
// not inherited by child processes. Included through platform/files.h.
#pragma once

#ifdef _WIN32

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <string_view>

// Every descriptor opened here is binary (no newline translation) and stays
// out of child processes, which is what O_CLOEXEC asks for on Linux.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#define O_NOFOLLOW 0x10000000
#define O_DIRECTORY 0x20000000
#define O_NONBLOCK 0
#define AT_FDCWD -100
#define AT_REMOVEDIR 0x200
#define AT_SYMLINK_NOFOLLOW 0x100
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define POSIX_FADV_SEQUENTIAL 2
// A symbolic link or junction (a name reparsed elsewhere) stats as a link.
#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif

typedef unsigned uid_t;

// Names are UTF-8 and relative to dirfd (a folder's descriptor, or AT_FDCWD
// for a path as it stands); "/" and "\" both separate. With O_NOFOLLOW, a
// link or junction as the last element fails with ELOOP.
int openat(int dirfd, const char* name, int flags, ...);
int mkdirat(int dirfd, const char* name, unsigned mode);
// Never follows a link: at most the link itself goes.
int unlinkat(int dirfd, const char* name, int flags);
int renameat(int fromdirfd, const char* from, int todirfd, const char* to);
// Only AT_SYMLINK_NOFOLLOW is supported (and always applied).
int fstatat(int dirfd, const char* name, struct stat* st, int flags);
// A file's lock is a byte-range lock of all of it; a folder's, see
// dropFolderLock. Both go when the process ends.
int flock(int fd, int op);
// Windows files carry no mode bits beyond read-only: nothing to set.
int fchmod(int fd, unsigned mode);
int fsync(int fd);
// Reads at a 64-bit offset (off_t is 32 bits here); unlike POSIX's, it
// moves the descriptor's position too.
ssize_t pread(int fd, void* buf, size_t n, long long offset);
// Windows has no flush of a whole file system for an ordinary account: a
// no-op; what must reach the disk is flushed file by file (fsync).
int syncfs(int fd);
inline int posix_fadvise(int, off_t, off_t, int) { return 0; }
inline int lstat(const char* path, struct stat* st) { return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }

namespace ost::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's sentence for an error code (GetLastError, LSTATUS, HRESULT),
// without its final full stop; "Windows error N" when it has none.
std::string systemMessage(unsigned long code);
// A well-known SID of the NT authority (S-1-5-parts...), kept in place.
struct Sid {
  alignas(4) unsigned char bytes[68] = {};  // SECURITY_MAX_SID_SIZE
  void* get() { return bytes; }
};
Sid ntSid(std::initializer_list<unsigned long> parts);
// A name as Windows compares it: two names with the same fold are one file.
std::string foldCase(std::string_view utf8);
// Releases the flock of a folder's descriptor, which its closing does not.
void dropFolderLock(int fd);

}  // namespace ost::win

#endif  // _WIN32
