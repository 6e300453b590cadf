// Names opened relative to an open folder's handle through the NT file calls,
// the way openat works on Linux: a name is resolved from the folder held
// open, never again through a path someone may have changed meanwhile, and a
// reparse point (symbolic link, junction) can be opened as itself instead of
// followed. Every handle made here is synchronous, not inherited by child
// processes, and lets other programs read, write, rename and delete the file
// meanwhile. The calls answer with an errno value (0 for success) that
// files::pathError turns into a sentence. For the platform layer only.
#pragma once

#include <windows.h>

#include <string_view>

#include "platform/files.h"

namespace ost::nt {

// What happens when the name is or is not there.
enum class Disposition {
  open,               // must be there
  create,             // must not be there: created
  openOrCreate,       // opened as it is, or created
  overwriteOrCreate,  // emptied, or created
};

// What the name may stand for; any of them together.
enum Options : unsigned {
  kFolderOnly = 1,  // a folder, else ENOTDIR
  kFileOnly = 2,    // anything but a folder, else EISDIR
  kNoFollow = 4,    // a link or junction is opened as itself
};

// Opens `name` below the open folder `dir`, or the path `name` as it stands
// when `dir` is null. "/" and "\" both separate; below a folder no element
// may be empty, "." or ".." (EINVAL). A file it creates is read-only with
// `readOnly`, and takes the security descriptor `security` when given.
int openAt(HANDLE dir, std::string_view name, ACCESS_MASK access, Disposition how, unsigned options, HANDLE& out,
           bool readOnly = false, void* security = nullptr);

// What an open handle stands for: a reparse point of any kind is a link.
int infoOf(HANDLE h, files::Info& out);

// Gives `from` below `fromDir` the name `to` below `toDir` (either null: a
// path as it stands), replacing a file there and never following a link at
// either end. A target another program holds open with delete sharing is
// replaced where the file system knows POSIX semantics; one held without is
// waited for a moment, then EBUSY.
int rename(HANDLE fromDir, std::string_view from, HANDLE toDir, std::string_view to);

// Removes a name below `dir` (null: a path as it stands) as itself, never
// what a link points to, gone at once even while others hold it open where
// the file system knows POSIX semantics. Without `folder` a file or a link
// (EISDIR for a folder), with it an empty folder (ENOTDIR for anything else).
int remove(HANDLE dir, std::string_view name, bool folder);

// The errno value for an NT status, and for a code of GetLastError.
int errnoOfStatus(long status);
int errnoOfCode(unsigned long code);

// A folder's exclusive lock, held by this process until unlockFolder (or
// its end); false when another holder has it. Ordinary opens of the folder
// go on meanwhile.
bool lockFolder(HANDLE folder);
void unlockFolder(HANDLE folder);

}  // namespace ost::nt
