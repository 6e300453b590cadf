#include "platform/posix_windows.h"

#include "platform/error.h"

#include <windows.h>
#include <winternl.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace ost::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code),
      0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? ost::trimSpace(narrow(std::wstring_view(buf, n))) : std::string();
  if (buf) ::LocalFree(buf);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) text = ost::format("Windows error %d", code);
  return text;
}

Sid ntSid(std::initializer_list<unsigned long> parts) {
  Sid out;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  ::InitializeSid(out.get(), &nt, BYTE(parts.size()));
  BYTE i = 0;
  for (unsigned long p : parts) *::GetSidSubAuthority(out.get(), i++) = p;
  return out;
}

std::string foldCase(std::string_view utf8) {
  std::wstring w = widen(utf8);
  if (w.empty()) return {};
  // The invariant upper-case mapping, letter by letter: what NTFS's own table
  // does when it compares names.
  std::wstring out(w.size(), L'\0');
  int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), int(w.size()), out.data(), int(out.size()),
                          nullptr, nullptr, 0);
  if (n <= 0) return narrow(w);
  out.resize(size_t(n));
  return narrow(out);
}

}  // namespace ost::win

namespace {

using ost::win::widen;

// NT status values the calls below tell apart; the rest read as EIO.
constexpr NTSTATUS kNoSuchFile = NTSTATUS(0xC000000FL);
constexpr NTSTATUS kAccessDenied = NTSTATUS(0xC0000022L);
constexpr NTSTATUS kNameInvalid = NTSTATUS(0xC0000033L);
constexpr NTSTATUS kNameNotFound = NTSTATUS(0xC0000034L);
constexpr NTSTATUS kNameCollision = NTSTATUS(0xC0000035L);
constexpr NTSTATUS kPathNotFound = NTSTATUS(0xC000003AL);
constexpr NTSTATUS kSharingViolation = NTSTATUS(0xC0000043L);
constexpr NTSTATUS kDeletePending = NTSTATUS(0xC0000056L);
constexpr NTSTATUS kDiskFull = NTSTATUS(0xC000007FL);
constexpr NTSTATUS kFileIsDirectory = NTSTATUS(0xC00000BAL);
constexpr NTSTATUS kNotSameDevice = NTSTATUS(0xC00000D4L);
constexpr NTSTATUS kDirectoryNotEmpty = NTSTATUS(0xC0000101L);
constexpr NTSTATUS kNotADirectory = NTSTATUS(0xC0000103L);
constexpr NTSTATUS kCannotDelete = NTSTATUS(0xC0000121L);
constexpr NTSTATUS kInvalidParameter = NTSTATUS(0xC000000DL);
constexpr NTSTATUS kNotImplemented = NTSTATUS(0xC0000002L);
constexpr NTSTATUS kInvalidInfoClass = NTSTATUS(0xC0000003L);
constexpr NTSTATUS kNotSupported = NTSTATUS(0xC00000BBL);

int errnoOf(NTSTATUS st) {
  switch (st) {
    case kNoSuchFile:
    case kNameNotFound:
    case kPathNotFound:
    case kDeletePending: return ENOENT;
    case kAccessDenied: return EACCES;
    // Held open by another program, or a running program's own file.
    case kCannotDelete:
    case kSharingViolation: return EBUSY;
    case kNameInvalid: return EINVAL;
    case kNameCollision: return EEXIST;
    case kDiskFull: return ENOSPC;
    case kFileIsDirectory: return EISDIR;
    case kNotSameDevice: return EXDEV;
    case kDirectoryNotEmpty: return ENOTEMPTY;
    case kNotADirectory: return ENOTDIR;
    default: return EIO;
  }
}

int fail(int e) {
  errno = e;
  return -1;
}

int failNt(NTSTATUS st) { return fail(errnoOf(st)); }

HANDLE handleOf(int fd) {
  if (fd < 0) return nullptr;
  intptr_t h = ::_get_osfhandle(fd);
  return h == -1 ? nullptr : reinterpret_cast<HANDLE>(h);
}

// The NT form of a path as it stands: drive paths and \\?\ paths under
// \??\, shares under \??\UNC\; relative ones resolved first.
std::wstring ntPath(const std::wstring& path) {
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  if (n == 0 || (n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr)) == 0) return {};
  full.resize(n);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Opens `name` below the folder `dir` (or as a whole path when dir is null)
// through NtCreateFile: the name is resolved from the open folder, not again
// from a path.
NTSTATUS ntOpen(HANDLE dir, std::wstring name, ACCESS_MASK access, ULONG disposition, ULONG options,
                HANDLE& out) {
  out = nullptr;
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
  }
  if (!dir) {
    name = ntPath(name);
    if (name.empty()) return kNameInvalid;
  } else {
    // Below an open folder a name stays below it: no root, no "." or "..".
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); i++) {
      if (i < name.size() && name[i] != L'\\') continue;
      std::wstring_view e(name.data() + start, i - start);
      if (e.empty() || e == L"." || e == L"..") return kNameInvalid;
      start = i + 1;
    }
  }
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return kNameInvalid;
  UNICODE_STRING us;
  us.Buffer = name.data();
  us.Length = USHORT(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  return ::NtCreateFile(&out, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

NTSTATUS ntOpenAt(int dirfd, const char* name, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE& out) {
  HANDLE dir = nullptr;
  if (dirfd != AT_FDCWD) {
    dir = handleOf(dirfd);
    if (!dir) return kInvalidParameter;
  }
  return ntOpen(dir, widen(name), access, disposition, options, out);
}

bool isLink(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// NT's information classes used below (winternl.h names only the first).
constexpr int kFileRenameInformation = 10;
constexpr int kFileRenameInformationEx = 65;
constexpr int kFileDispositionInformation = 13;
constexpr int kFileDispositionInformationEx = 64;

struct DispositionEx {
  ULONG flags;
};
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;

NTSTATUS markDeleted(HANDLE h) {
  IO_STATUS_BLOCK io{};
  // POSIX semantics: the name goes at once even while others hold the file open.
  DispositionEx ex{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly};
  NTSTATUS st = ::NtSetInformationFile(h, &io, &ex, sizeof ex, FILE_INFORMATION_CLASS(kFileDispositionInformationEx));
  if (st >= 0) return st;
  // Systems (and file systems) before the Ex class: the name goes at the last close.
  BOOLEAN del = TRUE;
  return ::NtSetInformationFile(h, &io, &del, sizeof del, FILE_INFORMATION_CLASS(kFileDispositionInformation));
}

// The times Windows counts (100 ns since 1601) as Unix seconds.
time_t unixTime(FILETIME ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return time_t(v.QuadPart / 10000000ULL) - time_t(11644473600LL);
}

}  // namespace

int openat(int dirfd, const char* name, int flags, ...) {
  int acc = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  ACCESS_MASK access = FILE_READ_ATTRIBUTES;
  if (acc == O_RDONLY || acc == O_RDWR) access |= GENERIC_READ;
  if (acc == O_WRONLY || acc == O_RDWR) access |= GENERIC_WRITE;
  ULONG disposition = FILE_OPEN;
  if (flags & O_CREAT) {
    if (flags & O_EXCL) disposition = FILE_CREATE;
    else if (flags & O_TRUNC) disposition = FILE_OVERWRITE_IF;
    else disposition = FILE_OPEN_IF;
  } else if (flags & O_TRUNC) {
    disposition = FILE_OVERWRITE;
  }
  ULONG options = 0;
  if (flags & O_DIRECTORY) options |= FILE_DIRECTORY_FILE;
  if (flags & O_NOFOLLOW) options |= FILE_OPEN_REPARSE_POINT;
  HANDLE h;
  NTSTATUS st = ntOpenAt(dirfd, name, access, disposition, options, h);
  if (st == kFileIsDirectory && (flags & O_DIRECTORY) == 0) return fail(EISDIR);
  if (st < 0) return failNt(st);
  if (flags & O_NOFOLLOW) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || isLink(info)) {
      // A new file that turned out a link cannot happen: only an existing name is refused.
      ::CloseHandle(h);
      return fail(ELOOP);
    }
  }
  int crt = _O_BINARY | _O_NOINHERIT;
  if (acc == O_WRONLY) crt |= _O_WRONLY;
  else if (acc == O_RDWR) crt |= _O_RDWR;
  else crt |= _O_RDONLY;
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    ::CloseHandle(h);
    return fail(EMFILE);
  }
  return fd;
}

int mkdirat(int dirfd, const char* name, unsigned) {
  HANDLE h;
  NTSTATUS st = ntOpenAt(dirfd, name, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, h);
  if (st < 0) return failNt(st);
  ::CloseHandle(h);
  return 0;
}

int unlinkat(int dirfd, const char* name, int flags) {
  HANDLE h;
  NTSTATUS st = ntOpenAt(dirfd, name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, h);
  if (st < 0) return failNt(st);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    ::CloseHandle(h);
    return fail(EIO);
  }
  const bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink(info);
  // As rmdir and unlink: a folder only with AT_REMOVEDIR, a link (even one to a folder) only without.
  if ((flags & AT_REMOVEDIR) && !dir) {
    ::CloseHandle(h);
    return fail(ENOTDIR);
  }
  if (!(flags & AT_REMOVEDIR) && dir) {
    ::CloseHandle(h);
    return fail(EISDIR);
  }
  st = markDeleted(h);
  ::CloseHandle(h);
  return st < 0 ? failNt(st) : 0;
}

namespace {
// FILE_RENAME_INFORMATION and its Ex form share one layout: the first field
// is ReplaceIfExists in the one and the flags in the other.
struct RenameInfo {
  ULONG flags;
  HANDLE root;
  ULONG nameLength;
  WCHAR name[1];
};
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;
constexpr ULONG kRenameIgnoreReadOnly = 0x40;

int renameOnce(int fromdirfd, const char* from, int todirfd, const char* to) {
  HANDLE h;
  NTSTATUS st = ntOpenAt(fromdirfd, from, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, h);
  if (st < 0) return failNt(st);
  std::wstring target = widen(to);
  for (wchar_t& c : target) {
    if (c == L'/') c = L'\\';
  }
  HANDLE root = todirfd == AT_FDCWD ? nullptr : handleOf(todirfd);
  if (!root) target = ntPath(target);
  std::vector<char> buf(offsetof(RenameInfo, name) + (target.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInfo*>(buf.data());
  info->root = root;
  info->nameLength = ULONG(target.size() * sizeof(wchar_t));
  std::memcpy(info->name, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  // POSIX semantics replace a file that others hold open with delete
  // sharing (the game's reader, the indexer), where the classic rename
  // fails; file systems without them (FAT, systems before 1809) take the
  // classic one.
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly;
  IO_STATUS_BLOCK io{};
  st = ::NtSetInformationFile(h, &io, info, ULONG(buf.size()), FILE_INFORMATION_CLASS(kFileRenameInformationEx));
  if (st == kInvalidInfoClass || st == kNotImplemented || st == kNotSupported || st == kInvalidParameter) {
    info->flags = TRUE;  // ReplaceIfExists
    st = ::NtSetInformationFile(h, &io, info, ULONG(buf.size()), FILE_INFORMATION_CLASS(kFileRenameInformation));
  }
  ::CloseHandle(h);
  return st < 0 ? failNt(st) : 0;
}
}  // namespace

int renameat(int fromdirfd, const char* from, int todirfd, const char* to) {
  // A file another program has open without sharing its deletion (a virus
  // scanner, the indexer, Explorer's preview) can be neither moved nor
  // replaced until that program lets go, which such programs do within
  // moments: the rename is tried again for about two seconds.
  int waited = 0;
  for (int pause = 10;; pause *= 2) {
    const int r = renameOnce(fromdirfd, from, todirfd, to);
    if (r == 0 || (errno != EACCES && errno != EBUSY)) return r;
    if (waited >= 2000) break;
    ::Sleep(DWORD(pause));
    waited += pause;
  }
  // Still refused. A target this process may delete, yet cannot replace, is
  // held by another program (open without delete sharing, or running); the
  // player is told so rather than that access was denied.
  if (errno == EACCES) {
    HANDLE h;
    const NTSTATUS st = ntOpenAt(todirfd, to, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, h);
    if (st >= 0) ::CloseHandle(h);
    if (st >= 0 || st == kSharingViolation) return fail(EBUSY);
    errno = EACCES;
  }
  return -1;
}

int fstatat(int dirfd, const char* name, struct stat* out, int) {
  HANDLE h;
  NTSTATUS st = ntOpenAt(dirfd, name, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, h);
  if (st < 0) return failNt(st);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return fail(EIO);
  std::memset(out, 0, sizeof *out);
  unsigned perm = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (isLink(info)) out->st_mode = S_IFLNK | 0777;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) out->st_mode = S_IFDIR | 0777;
  else out->st_mode = S_IFREG | perm;
  out->st_nlink = decltype(out->st_nlink)(info.nNumberOfLinks);
  out->st_size = decltype(out->st_size)((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  out->st_dev = decltype(out->st_dev)(info.dwVolumeSerialNumber);
  out->st_mtime = unixTime(info.ftLastWriteTime);
  out->st_atime = unixTime(info.ftLastAccessTime);
  out->st_ctime = unixTime(info.ftCreationTime);
  return 0;
}

namespace {

// The lock handles of folders, by the folder's descriptor.
std::mutex folderLocksMu;
std::map<int, HANDLE> folderLocks;

// A folder cannot take a byte-range lock. Its lock is a second handle on it
// that asks for DELETE and does not share it: a second lock asks the same and
// is refused, while ordinary opens, which ask no DELETE, go on.
int lockFolder(int fd, HANDLE h, int op) {
  std::lock_guard lock(folderLocksMu);
  auto it = folderLocks.find(fd);
  if (op & LOCK_UN) {
    if (it != folderLocks.end()) {
      ::CloseHandle(it->second);
      folderLocks.erase(it);
    }
    return 0;
  }
  if (it != folderLocks.end()) return 0;  // as flock: this descriptor holds it already
  HANDLE l = ::ReOpenFile(h, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
  if (l == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    return fail(e == ERROR_SHARING_VIOLATION ? EWOULDBLOCK : e == ERROR_ACCESS_DENIED ? EACCES : EINVAL);
  }
  folderLocks[fd] = l;
  return 0;
}

}  // namespace

namespace ost::win {

void dropFolderLock(int fd) { lockFolder(fd, nullptr, LOCK_UN); }

}  // namespace ost::win

int flock(int fd, int op) {
  HANDLE h = handleOf(fd);
  if (!h) return fail(EBADF);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return lockFolder(fd, h, op);
  OVERLAPPED ov{};
  if (op & LOCK_UN) return ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov) ? 0 : fail(EINVAL);
  DWORD how = 0;
  if (op & LOCK_EX) how |= LOCKFILE_EXCLUSIVE_LOCK;
  if (op & LOCK_NB) how |= LOCKFILE_FAIL_IMMEDIATELY;
  if (::LockFileEx(h, how, 0, MAXDWORD, MAXDWORD, &ov)) return 0;
  DWORD e = ::GetLastError();
  return fail(e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? EWOULDBLOCK : EINVAL);
}

int fchmod(int fd, unsigned) { return handleOf(fd) ? 0 : fail(EBADF); }

int fsync(int fd) {
  HANDLE h = handleOf(fd);
  if (!h) return fail(EBADF);
  if (::FlushFileBuffers(h)) return 0;
  // A folder or a file open only for reading has nothing of ours to flush.
  DWORD e = ::GetLastError();
  return e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_HANDLE ? 0 : fail(EIO);
}

int syncfs(int fd) { return handleOf(fd) ? 0 : fail(EBADF); }

ssize_t pread(int fd, void* buf, size_t n, long long offset) {
  HANDLE h = handleOf(fd);
  if (!h) return fail(EBADF);
  OVERLAPPED ov{};
  ov.Offset = DWORD(std::uint64_t(offset));
  ov.OffsetHigh = DWORD(std::uint64_t(offset) >> 32);
  DWORD got = 0;
  const DWORD want = n > (1u << 30) ? DWORD(1u << 30) : DWORD(n);
  if (::ReadFile(h, buf, want, &got, &ov)) return ssize_t(got);
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : fail(EIO);
}
