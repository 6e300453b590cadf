#include "platform/nt_windows.h"

#include <winternl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text_windows.h"

namespace ost::nt {

namespace {

// NT status values told apart below; the rest read as EIO.
constexpr NTSTATUS kNotImplemented = NTSTATUS(0xC0000002L);
constexpr NTSTATUS kInvalidInfoClass = NTSTATUS(0xC0000003L);
constexpr NTSTATUS kInvalidHandle = NTSTATUS(0xC0000008L);
constexpr NTSTATUS kInvalidParameter = NTSTATUS(0xC000000DL);
constexpr NTSTATUS kNoSuchFile = NTSTATUS(0xC000000FL);
constexpr NTSTATUS kAccessDenied = NTSTATUS(0xC0000022L);
constexpr NTSTATUS kNameInvalid = NTSTATUS(0xC0000033L);
constexpr NTSTATUS kNameNotFound = NTSTATUS(0xC0000034L);
constexpr NTSTATUS kNameCollision = NTSTATUS(0xC0000035L);
constexpr NTSTATUS kPathNotFound = NTSTATUS(0xC000003AL);
constexpr NTSTATUS kPathSyntaxBad = NTSTATUS(0xC000003BL);
constexpr NTSTATUS kSharingViolation = NTSTATUS(0xC0000043L);
constexpr NTSTATUS kDeletePending = NTSTATUS(0xC0000056L);
constexpr NTSTATUS kDiskFull = NTSTATUS(0xC000007FL);
constexpr NTSTATUS kFileIsDirectory = NTSTATUS(0xC00000BAL);
constexpr NTSTATUS kNotSupported = NTSTATUS(0xC00000BBL);
constexpr NTSTATUS kNotSameDevice = NTSTATUS(0xC00000D4L);
constexpr NTSTATUS kDirectoryNotEmpty = NTSTATUS(0xC0000101L);
constexpr NTSTATUS kNotADirectory = NTSTATUS(0xC0000103L);
constexpr NTSTATUS kCannotDelete = NTSTATUS(0xC0000121L);
constexpr NTSTATUS kNameTooLong = NTSTATUS(0xC0000106L);

// NT's information classes used below (winternl.h names few of them).
constexpr int kFileRenameInformation = 10;
constexpr int kFileDispositionInformation = 13;
constexpr int kFileDispositionInformationEx = 64;
constexpr int kFileRenameInformationEx = 65;

// NtCreateFile's dispositions and options, as ntifs.h names them.
constexpr ULONG kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwriteIf = 5;
constexpr ULONG kDirectoryFile = 0x1, kSynchronousIo = 0x20, kNonDirectoryFile = 0x40, kOpenReparsePoint = 0x200000;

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

// `name` as NT takes it relative to `dir` (or whole, without one); false
// when a name below a folder would leave it.
bool ntName(HANDLE dir, std::string_view utf8, std::wstring& out) {
  out = win::widen(utf8);
  for (wchar_t& c : out) {
    if (c == L'/') c = L'\\';
  }
  if (!dir) {
    out = ntPath(out);
    return !out.empty();
  }
  size_t start = 0;
  for (size_t i = 0; i <= out.size(); i++) {
    if (i < out.size() && out[i] != L'\\') continue;
    std::wstring_view e(out.data() + start, i - start);
    if (e.empty() || e == L"." || e == L"..") return false;
    start = i + 1;
  }
  return true;
}

NTSTATUS ntOpen(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE& out,
                ULONG attributes = FILE_ATTRIBUTE_NORMAL, void* security = nullptr) {
  out = nullptr;
  std::wstring wide;
  if (!ntName(dir, name, wide)) return kNameInvalid;
  if (wide.size() * sizeof(wchar_t) > 0xFFFE) return kNameTooLong;
  UNICODE_STRING us;
  us.Buffer = wide.data();
  us.Length = USHORT(wide.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  // Without OBJ_INHERIT: no child process gets the handle.
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, security);
  IO_STATUS_BLOCK io{};
  return ::NtCreateFile(&out, access | SYNCHRONIZE, &oa, &io, nullptr, attributes,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition, options | kSynchronousIo,
                        nullptr, 0);
}

bool isReparsePoint(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool isFolder(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isReparsePoint(info);
}

// The times Windows counts (100 ns since 1601) as Unix seconds.
std::int64_t unixTime(FILETIME ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return std::int64_t(v.QuadPart / 10000000ULL) - 11644473600LL;
}

NTSTATUS markDeleted(HANDLE h) {
  IO_STATUS_BLOCK io{};
  // POSIX semantics: the name goes at once even while others hold the file
  // open; read-only files go too, as unlink removes them.
  constexpr ULONG kDelete = 0x1, kPosixSemantics = 0x2, kIgnoreReadOnly = 0x10;
  ULONG flags = kDelete | kPosixSemantics | kIgnoreReadOnly;
  NTSTATUS st =
      ::NtSetInformationFile(h, &io, &flags, sizeof flags, FILE_INFORMATION_CLASS(kFileDispositionInformationEx));
  if (st >= 0) return st;
  // Systems and file systems without the Ex class: the name goes at the last close.
  BOOLEAN del = TRUE;
  st = ::NtSetInformationFile(h, &io, &del, sizeof del, FILE_INFORMATION_CLASS(kFileDispositionInformation));
  if (st != kCannotDelete) return st;
  // That one refuses a read-only file, which unlink removes: the attribute
  // goes first, through a second handle on the same file.
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !(basic.FileAttributes & FILE_ATTRIBUTE_READONLY))
    return st;
  HANDLE w = ::ReOpenFile(h, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (w == INVALID_HANDLE_VALUE) return st;
  basic.FileAttributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart =
      basic.ChangeTime.QuadPart = 0;
  const bool cleared = ::SetFileInformationByHandle(w, FileBasicInfo, &basic, sizeof basic);
  ::CloseHandle(w);
  if (!cleared) return st;
  return ::NtSetInformationFile(h, &io, &del, sizeof del, FILE_INFORMATION_CLASS(kFileDispositionInformation));
}

// FILE_RENAME_INFORMATION and its Ex form share one layout: the first field
// is ReplaceIfExists in the one and the flags in the other.
struct RenameInfo {
  ULONG flags;
  HANDLE root;
  ULONG nameLength;
  WCHAR name[1];
};

NTSTATUS renameOnce(HANDLE fromDir, std::string_view from, HANDLE toDir, std::string_view to) {
  std::wstring target;
  if (!ntName(toDir, to, target)) return kNameInvalid;
  HANDLE h;
  NTSTATUS st = ntOpen(fromDir, from, DELETE | FILE_READ_ATTRIBUTES, kOpen, kOpenReparsePoint, h);
  if (st < 0) return st;
  std::vector<char> buf(offsetof(RenameInfo, name) + (target.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInfo*>(buf.data());
  info->root = toDir;
  info->nameLength = ULONG(target.size() * sizeof(wchar_t));
  std::memcpy(info->name, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  // POSIX semantics replace a file that others hold open with delete
  // sharing (the game's reader, the indexer), where the classic rename
  // fails; file systems without them (FAT, systems before 1809) take the
  // classic one.
  constexpr ULONG kReplaceIfExists = 0x1, kPosixSemantics = 0x2, kIgnoreReadOnly = 0x40;
  info->flags = kReplaceIfExists | kPosixSemantics | kIgnoreReadOnly;
  IO_STATUS_BLOCK io{};
  st = ::NtSetInformationFile(h, &io, info, ULONG(buf.size()), FILE_INFORMATION_CLASS(kFileRenameInformationEx));
  if (st == kInvalidInfoClass || st == kNotImplemented || st == kNotSupported || st == kInvalidParameter) {
    info->flags = TRUE;  // ReplaceIfExists
    st = ::NtSetInformationFile(h, &io, info, ULONG(buf.size()), FILE_INFORMATION_CLASS(kFileRenameInformation));
  }
  ::CloseHandle(h);
  return st;
}

// The lock handles of folders, by the folder's handle.
std::mutex folderLocksMu;
std::map<HANDLE, HANDLE> folderLocks;

}  // namespace

int errnoOfStatus(long status) {
  switch (NTSTATUS(status)) {
    case kNoSuchFile:
    case kNameNotFound:
    case kPathNotFound:
    case kDeletePending: return ENOENT;
    case kAccessDenied: return EACCES;
    // Held open by another program, or a running program's own file.
    case kCannotDelete:
    case kSharingViolation: return EBUSY;
    case kNameInvalid:
    case kPathSyntaxBad:
    case kInvalidParameter: return EINVAL;
    case kNameTooLong: return ENAMETOOLONG;
    case kNameCollision: return EEXIST;
    case kDiskFull: return ENOSPC;
    case kFileIsDirectory: return EISDIR;
    case kNotSameDevice: return EXDEV;
    case kDirectoryNotEmpty: return ENOTEMPTY;
    case kNotADirectory: return ENOTDIR;
    case kInvalidHandle: return EBADF;
    default: return EIO;
  }
}

int errnoOfCode(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
  }
}

int openAt(HANDLE dir, std::string_view name, ACCESS_MASK access, Disposition how, unsigned options, HANDLE& out,
           bool readOnly, void* security) {
  out = nullptr;
  const ULONG disposition = how == Disposition::create         ? kCreate
                            : how == Disposition::openOrCreate ? kOpenIf
                            : how == Disposition::overwriteOrCreate ? kOverwriteIf
                                                                    : kOpen;
  ULONG ntOptions = 0;
  if (options & kFolderOnly) ntOptions |= kDirectoryFile;
  if (options & kFileOnly) ntOptions |= kNonDirectoryFile;
  if (options & kNoFollow) ntOptions |= kOpenReparsePoint;
  const ULONG attributes = readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  const NTSTATUS st = ntOpen(dir, name, access, disposition, ntOptions, out, attributes, security);
  if (st < 0) {
    out = nullptr;
    return errnoOfStatus(st);
  }
  return 0;
}

int infoOf(HANDLE h, files::Info& out) {
  out = files::Info();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return errnoOfCode(::GetLastError());
  const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (isReparsePoint(info)) {
    out.kind = files::Kind::Link;
    out.mode = 0777;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.kind = files::Kind::Folder;
    out.mode = 0755;
  } else {
    // A file of a disk; a device or a pipe is something else.
    out.kind = ::GetFileType(h) == FILE_TYPE_DISK ? files::Kind::File : files::Kind::Other;
    out.mode = readOnly ? 0444 : 0644;
  }
  out.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.modified = unixTime(info.ftLastWriteTime);
  out.links = unsigned(info.nNumberOfLinks);
  return 0;
}

int rename(HANDLE fromDir, std::string_view from, HANDLE toDir, std::string_view to) {
  // A file another program has open without sharing its deletion (a virus
  // scanner, the indexer, Explorer's preview) can be neither moved nor
  // replaced until that program lets go, which such programs do within
  // moments: the rename is tried again for about two seconds.
  int e = 0;
  int waited = 0;
  for (int pause = 10;; pause *= 2) {
    const NTSTATUS st = renameOnce(fromDir, from, toDir, to);
    if (st >= 0) return 0;
    e = errnoOfStatus(st);
    if (e != EACCES && e != EBUSY) return e;
    if (waited >= 2000) break;
    ::Sleep(DWORD(pause));
    waited += pause;
  }
  // Still refused. A target this process may delete, yet cannot replace, is
  // held by another program (open without delete sharing, or running); the
  // player is told so rather than that access was denied.
  if (e == EACCES) {
    HANDLE h;
    const NTSTATUS st = ntOpen(toDir, to, DELETE | FILE_READ_ATTRIBUTES, kOpen, kOpenReparsePoint, h);
    if (st >= 0) ::CloseHandle(h);
    if (st >= 0 || st == kSharingViolation) return EBUSY;
  }
  return e;
}

int remove(HANDLE dir, std::string_view name, bool folder) {
  HANDLE h;
  NTSTATUS st = ntOpen(dir, name, DELETE | FILE_READ_ATTRIBUTES, kOpen, kOpenReparsePoint, h);
  if (st < 0) return errnoOfStatus(st);
  BY_HANDLE_FILE_INFORMATION info{};
  int e = 0;
  if (!::GetFileInformationByHandle(h, &info)) e = errnoOfCode(::GetLastError());
  // As rmdir and unlink: a folder only as one, a link (even one to a folder) only as a file.
  else if (folder && !isFolder(info)) e = ENOTDIR;
  else if (!folder && isFolder(info)) e = EISDIR;
  else if ((st = markDeleted(h)) < 0) e = errnoOfStatus(st);
  ::CloseHandle(h);
  return e;
}

// A folder takes no byte-range lock. Its lock is a second handle on it that
// asks for DELETE and does not share it: a second lock asks the same and is
// refused, while ordinary opens, which ask no DELETE, go on.
bool lockFolder(HANDLE folder) {
  std::lock_guard lock(folderLocksMu);
  if (folderLocks.contains(folder)) return true;  // as flock: held through this handle already
  HANDLE l = ::ReOpenFile(folder, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
  if (l == INVALID_HANDLE_VALUE) return false;
  folderLocks[folder] = l;
  return true;
}

void unlockFolder(HANDLE folder) {
  std::lock_guard lock(folderLocksMu);
  auto it = folderLocks.find(folder);
  if (it == folderLocks.end()) return;
  ::CloseHandle(it->second);
  folderLocks.erase(it);
}

}  // namespace ost::nt
