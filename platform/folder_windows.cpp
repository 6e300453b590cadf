// Folders on Windows: a folder is an open handle, and every name is opened
// relative to it by the NT file calls of nt_windows.cpp, with reparse points
// (symbolic links, junctions) opened as themselves and refused, never
// followed. Names compare as the file system compares them, ignoring case.
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/folder.h"
#include "platform/nt_windows.h"
#include "platform/text_windows.h"

namespace ost::files {

namespace {

// What a folder's handle may do: list, read its security, open names below it.
constexpr ACCESS_MASK kFolderAccess = GENERIC_READ | FILE_READ_ATTRIBUTES;

// Both separators count, so paths may mix them.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// Handles are kept as integers; Folder marks a closed one with -1, not with null.
std::intptr_t valueOf(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// A separator already at the end is kept, so a root gets no second one: "C:\" and "Games" give
// "C:\Games".
std::string joinName(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (isSeparator(folder.back())) return folder + std::string(name);
  return folder + "\\" + std::string(name);
}

// Returns 0 or an errno-style number, unlike its Linux namesake, which returns the descriptor. A
// success does not yet prove a plain folder: a junction is opened as itself, and step() has to
// look at what it got.
int openElement(HANDLE dir, const std::string& name, HANDLE& out) {
  return nt::openAt(dir, name, kFolderAccess, nt::Disposition::open, nt::kFolderOnly | nt::kNoFollow, out);
}

// What stands where a folder was expected, as a sentence naming the place.
Error notAFolder(HANDLE dir, const std::string& name, const std::string& where, int errnum) {
  HANDLE h;
  // Opened without kFolderOnly, so that a file standing there can be looked at and named too, and
  // with the right to read attributes only, which is all the look needs.
  if (nt::openAt(dir, name, FILE_READ_ATTRIBUTES, nt::Disposition::open, nt::kNoFollow, h) == 0) {
    Info info;
    const int e = nt::infoOf(h, info);
    ::CloseHandle(h);
    if (!e && info.isLink())
      return Error::New(format("%s is a symbolic link or junction, not a folder: refusing to follow it", where));
    if (!e && !info.isFolder()) return Error::New(format("%s is not a folder", where));
  }
  // Reached when the second look fails or finds a folder after all; `errnum`, from the first
  // attempt, then tells more than `e` would.
  return pathError("open", where, errnum);
}

// One step down: opens (and when asked creates) `name` below `dir`, refusing
// a junction or link (opened as itself, it is not a folder).
Error step(HANDLE dir, const std::string& name, const std::string& where, bool create, HANDLE& out) {
  int e = openElement(dir, name, out);
  if (!e) {
    Info info;
    // The check is made on the handle that is handed on, so what was examined and what the walk
    // continues from are the same object.
    if (nt::infoOf(out, info) == 0 && info.isFolder()) return {};
    ::CloseHandle(out);
    // Leaves the caller no closed handle that it could use or close a second time.
    out = nullptr;
    return notAFolder(dir, name, where, ENOTDIR);
  }
  if (e == ENOENT && create) {
    HANDLE made;
    // The create disposition fails with EEXIST when the name is taken, which is fine here:
    // somebody else may have made the folder meanwhile. The handle serves only to create and is
    // closed at once.
    const int m = nt::openAt(dir, name, FILE_LIST_DIRECTORY, nt::Disposition::create, nt::kFolderOnly, made);
    if (m == 0) ::CloseHandle(made);
    else if (m != EEXIST) return pathError("mkdir", where, m);
    // Opens the folder again with the access a walk needs and checks it like one that was there
    // before. `create` is false now, so this goes only one level deep, even if the folder vanishes
    // again.
    return step(dir, name, where, false, out);
  }
  return notAFolder(dir, name, where, e);
}

// The elements of a relative path ("/" or "\" between them); false when one
// is empty, "." or "..".
bool elements(std::string_view rel, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  // Runs one past the end to take the last element: "a\b/c" yields "a", "b" and "c". An empty path
  // or a doubled or trailing separator yields an empty element and is refused; openStrict trims
  // trailing ones beforehand.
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
  // "C:/Games" gives the root "C:\" and the rest "Games"; "\\?\C:\Games" gives "\\?\C:\" and the
  // same rest. `rest` is a view into `path` and must not outlive it.
  std::string_view p = path;
  std::string prefix;
  if (p.starts_with("\\\\?\\")) {
    prefix = "\\\\?\\";
    p.remove_prefix(4);
  }
  // A separator must follow the colon: "C:Games" depends on the drive's current folder and is not
  // absolute. Network paths such as "\\server\share" fail here as well. The cast is needed because
  // isalpha is undefined for negative char values.
  if (p.size() < 3 || !std::isalpha((unsigned char)p[0]) || p[1] != ':' || !isSeparator(p[2])) return false;
  root = prefix + std::string(p.substr(0, 2)) + "\\";
  rest = p.substr(3);
  return true;
}

// Shared by the destructor and move assignment, so a lock taken by tryLock is given up on both
// ways before the handle closes. The -1 is Folder::kNone, which is private and out of reach for a
// free function.
void closeFolder(std::intptr_t h) {
  if (h == -1) return;
  nt::unlockFolder(handleOf(h));
  ::CloseHandle(handleOf(h));
}

// Keeps two causes recognisable for callers, a missing name as ErrMissing and a busy one as
// ErrBusy; others survive only as text.
Error renameError(const std::string& from, const std::string& to, int e) {
  std::string text = format("rename %s %s: %s", from, to, errnoText(e));
  if (e == ENOENT) return Error::Wrap(std::move(text), ErrMissing);
  if (e == EBUSY) return Error::Wrap(std::move(text), ErrBusy);
  return Error::New(std::move(text));
}

// A regular file of `dir` opened as itself, refused with a sentence when it
// is anything else.
Error openRegular(HANDLE dir, const std::string& name, const std::string& where, ACCESS_MASK access,
                  nt::Disposition how, unsigned mode, File& out) {
  out = File();
  HANDLE h;
  // Of `mode` only the owner's write bit counts: 0644 & 0200 is not zero and passes false, 0444 &
  // 0200 is zero and passes true.
  if (int e = nt::openAt(dir, name, access, how, nt::kNoFollow, h, (mode & 0200) == 0))
    return pathError(how == nt::Disposition::create ? "create" : "open", where, e);
  out.adopt(valueOf(h), where);
  Info info;
  // Asks the open handle rather than the name, so the answer holds for the very file that will be
  // read or written, even if the name is swapped meanwhile.
  if (int e = nt::infoOf(h, info)) return pathError("stat", where, e);
  if (info.isFile()) return {};
  out = File();
  if (info.isLink()) return Error::New(format("%s is a symbolic link: refusing to follow it", where));
  return Error::New(format("%s is not a regular file", where));
}

}  // namespace

// Windows grants through access lists, not modes: the privileged steps read a
// folder's owner and list there (security_windows.h), and no mode is trusted.
bool trustedFolder(const Info&, const Trust&) { return false; }

Folder::~Folder() { closeFolder(h_); }

// The source is left at kNone, so the handle is unlocked and closed only once.
Folder::Folder(Folder&& other) noexcept : h_(std::exchange(other.h_, kNone)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // The folder held so far is let go first; the self-assignment test above keeps this from
    // closing the handle that is about to be taken over.
    closeFolder(h_);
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
  HANDLE h;
  // No kNoFollow here, unlike in the steps of a walk: this is the starting point, where links are
  // followed. `out` takes the handle only after success and otherwise stays closed.
  if (int e = nt::openAt(nullptr, path, kFolderAccess, nt::Disposition::open, nt::kFolderOnly, h))
    return pathError("open", path, e);
  out.h_ = valueOf(h);
  out.path_ = path;
  return {};
}

Error Folder::openStrict(const std::string& path, const Trust* trust, bool create, unsigned, Folder& out) {
  out = Folder();
  std::string root;
  std::string_view rest;
  if (!splitRoot(path, root, rest)) return Error::New(format("%s is not an absolute path", path));
  while (!rest.empty() && isSeparator(rest.back())) rest.remove_suffix(1);
  std::vector<std::string> parts;
  // An empty rest is the root itself, as in "C:\": elements() would refuse it, so it is let
  // through here and the loop makes no step.
  if (!rest.empty() && !elements(rest, parts)) return Error::New(format("%s is not a clean path", path));
  Folder cur;
  if (Error err = open(root, cur)) return err;
  for (size_t i = 0; i <= parts.size(); i++) {
    if (trust) {
      return Error::New(format("%s: a folder's owner and access list are not checked on Windows yet: refusing to "
                               "write there as administrator",
                               cur.path_));
    }
    if (i == parts.size()) break;
    Folder next;
    next.path_ = joinName(cur.path_, parts[i]);
    HANDLE h;
    // Goes through a local handle because step() may leave null after a failure, and a Folder
    // would take null for an open handle: only -1 means closed.
    if (Error err = step(handleOf(cur.h_), parts[i], next.path_, create, h)) return err;
    next.h_ = valueOf(h);
    // The parent's handle closes here, once the child is open and no longer depends on it.
    cur = std::move(next);
  }
  out = std::move(cur);
  return {};
}

Error Folder::sub(std::string_view rel, bool create, unsigned, Folder& out) const {
  out = Folder();
  std::vector<std::string> parts;
  if (!elements(rel, parts)) return Error::New(format("%s is not a path inside %s", rel, path_));
  Folder cur;
  // Borrowed from this folder and not closed here; `cur` owns only the handles opened during the
  // walk, so no duplicate is needed.
  HANDLE at = handleOf(h_);
  std::string where = path_;
  for (const std::string& part : parts) {
    Folder next;
    next.path_ = joinName(where, part);
    HANDLE h;
    if (Error err = step(at, part, next.path_, create, h)) return err;
    next.h_ = valueOf(h);
    cur = std::move(next);
    // Must follow the move: the handle now belongs to `cur`, and the parent that `at` named before
    // may just have been closed. As elements() refuses an empty path, at least one step is made
    // and `cur` is open at the end.
    at = handleOf(cur.h_);
    where = cur.path_;
  }
  out = std::move(cur);
  return {};
}

Error Folder::list(std::vector<std::string>& out) const {
  out.clear();
  // The folder's own handle, read from its start each time (the restart class).
  std::vector<unsigned char> buf(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    // Each call fills the buffer with as many entries as fit, so a large folder takes several
    // turns; running out of entries is reported as a failure with ERROR_NO_MORE_FILES, the normal
    // end.
    if (!::GetFileInformationByHandleEx(handleOf(h_), cls, buf.data(), DWORD(buf.size()))) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return pathError("list", path_, nt::errnoOfCode(code));
    }
    // Only the first call may restart. With the restart class kept, each turn would deliver the
    // first batch again and the loop would not end.
    cls = FileIdBothDirectoryInfo;
    for (size_t off = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      // The name has no terminator and its length is in bytes: 10 bytes are 5 wide characters.
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") out.push_back(win::narrow(name));
      if (e->NextEntryOffset == 0) break;
      // The offset counts from the current entry, not from the start of the buffer, hence the
      // addition; 0 marks the last entry of the batch.
      off += e->NextEntryOffset;
    }
  }
  return {};
}

std::string Folder::pathOf(std::string_view name) const { return joinName(path_, name); }

Error Folder::info(const std::string& name, Info& out) const {
  HANDLE h;
  if (int e = nt::openAt(handleOf(h_), name, FILE_READ_ATTRIBUTES, nt::Disposition::open, nt::kNoFollow, h))
    return pathError("stat", pathOf(name), e);
  // The result is kept so that the handle is closed on success and failure alike.
  const int e = nt::infoOf(h, out);
  ::CloseHandle(h);
  if (e) return pathError("stat", pathOf(name), e);
  return {};
}

Error Folder::info(Info& out) const {
  if (int e = nt::infoOf(handleOf(h_), out)) return pathError("stat", path_, e);
  return {};
}

Error Folder::openFile(const std::string& name, File& out) const {
  return openRegular(handleOf(h_), name, pathOf(name), GENERIC_READ | FILE_READ_ATTRIBUTES, nt::Disposition::open,
                     0644, out);
}

Error Folder::removeFile(const std::string& name) const {
  const int e = nt::remove(handleOf(h_), name, false);
  // EISDIR is turned into a refusal in words, while a missing name counts as done: the caller
  // wanted it gone.
  if (e == EISDIR) return Error::New(format("%s is not a file: left in place", pathOf(name)));
  if (e && e != ENOENT) return pathError("remove", pathOf(name), e);
  return {};
}

Error Folder::removeFolder(const std::string& name) const {
  const int e = nt::remove(handleOf(h_), name, true);
  if (e && e != ENOENT) return pathError("remove", pathOf(name), e);
  return {};
}

Error Folder::makeFolder(const std::string& name, unsigned) const {
  HANDLE h;
  // Creating a folder yields an open handle, which is not needed here and is closed at once. A
  // name already taken is an error, unlike in step(), which accepts a folder made by somebody
  // else.
  if (int e = nt::openAt(handleOf(h_), name, FILE_LIST_DIRECTORY, nt::Disposition::create, nt::kFolderOnly, h))
    return pathError("mkdir", pathOf(name), e);
  ::CloseHandle(h);
  return {};
}

Error Folder::createNew(const std::string& name, unsigned mode, File& out) const {
  return openRegular(handleOf(h_), name, pathOf(name), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                     nt::Disposition::create, mode, out);
}

// The name may already be taken by something else, so openRegular's check of what was opened
// matters here as much as for a plain open.
Error Folder::openOrCreate(const std::string& name, unsigned mode, File& out) const {
  return openRegular(handleOf(h_), name, pathOf(name), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                     nt::Disposition::openOrCreate, mode, out);
}

Error Folder::rename(const std::string& from, const std::string& to) const { return moveTo(from, *this, to); }

Error Folder::moveTo(const std::string& from, const Folder& dest, const std::string& to) const {
  // Both names are resolved below open handles, so renaming either folder's path meanwhile does
  // not change where the file goes.
  if (int e = nt::rename(handleOf(h_), from, handleOf(dest.h_), to))
    return renameError(pathOf(from), dest.pathOf(to), e);
  return {};
}

// Windows has no flush of a folder's entries; NTFS's journal keeps them.
Error Folder::sync() const { return {}; }

// A closed folder answers false without a system call. A lock that was taken lasts until
// closeFolder gives it up, so the Folder must be kept for as long as the lock is needed.
bool Folder::tryLock() const { return h_ != kNone && nt::lockFolder(handleOf(h_)); }

}  // namespace ost::files
