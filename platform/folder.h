// Folders that other accounts may write into: every operation acts on names
// inside a folder that is held open, never through a symbolic link, and new
// files get unique names created exclusively. A link planted by someone else
// is never followed; at most the link itself is replaced or removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace ost::files {

// Who may own the folders on the way to a privileged write: root and one
// more account (the player who asked for the administrator step).
struct Trust {
  std::uint32_t owner = 0;
};

class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens a folder by its path as it stands (links in the path are followed):
  // the starting point the caller already trusts. With `create`, missing
  // folders of the path are made with `mode`.
  static Error open(const std::string& path, Folder& out, bool create = false, unsigned mode = 0777);
  // Opens an absolute path with no symbolic link anywhere in it. With a
  // trust, every folder on the way must belong to root or the trusted owner
  // and be writable by nobody else (a sticky folder such as /tmp may be
  // passed through); missing folders are created with `mode` when `create`.
  static Error openStrict(const std::string& path, const Trust* trust, bool create, unsigned mode, Folder& out);

  // The sub-folder at a relative path ("a/b"), reached without following
  // links; missing ones are made with `mode` when `create`.
  Error sub(std::string_view rel, bool create, unsigned mode, Folder& out) const;

  // The names in this folder, without "." and "..".
  Error list(std::vector<std::string>& out) const;
  // What a name in this folder stands for, not following a link.
  Error info(const std::string& name, Info& out) const;
  // What this folder itself is (its owner and mode, on Linux).
  Error info(Info& out) const;
  // Reads a regular file of this folder, at most `cap` bytes (a larger file is an error).
  Error read(const std::string& name, std::string& out, size_t cap) const;
  // Opens a regular file of this folder for reading; a link, a folder or
  // anything else that is not a regular file is refused with a sentence that
  // says so; a missing one is ErrMissing.
  Error openFile(const std::string& name, File& out) const;
  // Removes a name that is a regular file or a link (never what a link
  // points to); a missing name is fine. Other kinds are refused.
  Error removeFile(const std::string& name) const;
  // Removes an empty folder of this folder (not a link to one); a missing
  // name is fine.
  Error removeFolder(const std::string& name) const;
  // Makes the folder `name` here; ErrExists when the name is taken.
  Error makeFolder(const std::string& name, unsigned mode) const;
  // Creates the file `name` here for writing, exclusively (ErrExists when
  // the name is taken by anything, a link included), with `mode`.
  Error createNew(const std::string& name, unsigned mode, File& out) const;
  // Opens the regular file `name` here for reading and writing as it is,
  // created with `mode` when missing; never through a link.
  Error openOrCreate(const std::string& name, unsigned mode, File& out) const;
  // Creates a file named `prefix` + random + `suffix` exclusively with
  // `mode`, locked (flock) for as long as it is open; `name` receives the
  // name chosen. The random part is kTempLetters letters and digits.
  static constexpr size_t kTempLetters = 8;
  Error createTemp(const std::string& prefix, const std::string& suffix, unsigned mode, File& out,
                   std::string& name) const;
  // Gives `from` the name `to` in this folder, replacing what `to` was (a
  // link there is replaced, not followed). On Windows the replacement works
  // while another program holds `to` open with delete sharing; when a program
  // holds it without, the error says that another program is using it.
  Error rename(const std::string& from, const std::string& to) const;
  // The same into another folder of the same file system.
  Error moveTo(const std::string& from, const Folder& dest, const std::string& to) const;
  // Writes a whole file through a unique temporary name and a rename, so a
  // reader sees the old or the new content and a planted link is replaced.
  // `sync` flushes the file and the folder. `mode` is set on the descriptor.
  Error writeAtomic(const std::string& name, std::string_view data, unsigned mode, bool sync) const;
  // Removes a regular file that nobody holds open for writing through
  // createTemp (its lock is free): a leftover of a stopped writer.
  void removeAbandoned(const std::string& name) const;
  // Flushes this folder's entries to the disk. Windows has no flush of a
  // folder: there the entries of a rename are as durable as NTFS's journal
  // makes them, and this does nothing.
  Error sync() const;
  // Takes an exclusive lock on this folder without waiting; false when
  // another process (or another open of it) holds it. Released on close.
  bool tryLock() const;

  bool isOpen() const { return h_ != kNone; }
  // The path it was opened by, for messages.
  const std::string& path() const { return path_; }
  // The path of a name inside it, for messages.
  std::string pathOf(std::string_view name) const;

  // The system's handle (a descriptor on Linux, a HANDLE on Windows): for
  // the platform layer only.
  std::intptr_t native() const { return h_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t h_ = kNone;
  std::string path_;
};

// Whether a folder's owner and mode make it safe to pass through for a
// privileged step (Linux; on Windows the access list decides: security.h).
bool trustedFolder(const Info& info, const Trust& trust);

}  // namespace ost::files
