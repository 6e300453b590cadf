// Files: one interface for every file the launcher and the patcher touch,
// over POSIX calls on Linux and over the NT file calls on Windows. Error texts
// read "OP PATH: reason".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ost::files {

// An error for a failed system call: "OP PATH: reason", the reason read from
// an errno value (the Windows side maps its codes to these). ENOENT's carries
// ErrMissing, EBUSY's ErrBusy, EEXIST's ErrExists.
Error pathError(std::string_view op, const std::string& path, int errnum);
// A name that is not there.
extern const Error ErrMissing;
// A file that another program holds open in a way that forbids the change.
extern const Error ErrBusy;
// A name that is taken (EEXIST).
extern const Error ErrExists;
// What an errno value says to a player; EBUSY stands for a file that another
// program holds open (on Windows: a sharing violation) and reads so.
std::string errnoText(int errnum);

// What a name stands for, as seen without following a link (a junction or
// any other reparse point on Windows counts as a link).
enum class Kind { File, Folder, Link, Other };

struct Info {
  Kind kind = Kind::Other;
  std::uint64_t size = 0;
  // The last change of the content, in seconds since 1970.
  std::int64_t modified = 0;
  // The permission bits (07777). Windows keeps none: 0644, or 0444 for a
  // read-only file, and 0755 for a folder.
  unsigned mode = 0;
  // How many names the file has (hard links).
  unsigned links = 1;
  // The owning account's number on Linux; 0 on Windows (access lists say who
  // may do what there: platform/security.h).
  std::uint32_t owner = 0;

  bool isFile() const { return kind == Kind::File; }
  bool isFolder() const { return kind == Kind::Folder; }
  bool isLink() const { return kind == Kind::Link; }
};

// An open file. Movable; closed when it goes. Every file is opened so that
// child processes do not inherit it, and on Windows so that another program
// may read, write, rename or delete it meanwhile (as POSIX allows).
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens a regular file by its path for reading. Without `followLink` a
  // link as the last element is refused ("... is a symbolic link"), and so is
  // anything that is not a regular file (a fifo planted there never blocks).
  static Error openRead(const std::string& path, File& out, bool followLink = true);
  // Opens a file by its path for writing, created with `mode` when missing
  // and emptied when present.
  static Error create(const std::string& path, unsigned mode, File& out);

  // Reads up to `n` bytes at the current position; `got` is 0 at the end.
  Error read(char* buf, size_t n, size_t& got);
  // Reads up to `n` bytes at `offset` (the position is not used; on Windows
  // it may move). `got` is less than `n` only at the end of the file.
  // Safe to call from several threads at once.
  Error readAt(std::uint64_t offset, char* buf, size_t n, size_t& got) const;
  // Reads the rest of the file; a file of more than `cap` bytes is an error.
  Error readAll(std::string& out, size_t cap = SIZE_MAX);
  // Writes all of `data` at the current position.
  Error write(const char* data, size_t n);
  Error write(std::string_view data) { return write(data.data(), data.size()); }

  Error info(Info& out) const;
  // Sets the permission bits; Windows keeps only "read-only" (no owner write bit).
  Error setMode(unsigned mode);
  // Copies the read bits to the execute bits, as a program needs; nothing on Windows.
  Error makeExecutable();
  // Flushes the file's content and size to the disk (fsync, FlushFileBuffers).
  Error flush();
  // Takes an exclusive lock on the whole file without waiting; false when
  // another holder has it. Released when the file is closed.
  bool tryLock();
  // The same, waiting for it as long as it takes.
  Error lock();
  // Tells the system the file will be read from start to end.
  void adviseSequential();

  Error close();
  bool isOpen() const { return h_ != kNone; }
  // The path it was opened by, for messages.
  const std::string& path() const { return path_; }

  // The system's handle (a descriptor on Linux, a HANDLE on Windows): for
  // the platform layer only.
  std::intptr_t native() const { return h_; }
  // Takes over a handle opened by the platform layer; `path` names it.
  void adopt(std::intptr_t handle, std::string path);

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t h_ = kNone;
  std::string path_;
};

// Reads a whole file by its path (links followed).
Error readFile(const std::string& path, std::string& out);
// Writes the whole file in place (created with `mode` when missing, emptied
// when present); no flush.
Error writeFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Flushes one file or folder to the disk (a folder on Windows: nothing, it
// has no flush there).
Error syncPath(const std::string& path);
// Flushes every file of the file system that holds `path`. Windows has no
// such flush for an ordinary account: there, what must reach the disk is
// flushed file by file, and this only checks that the path is there.
Error syncFileSystem(const std::string& path);
// Whether syncFileSystem reaches every file written before it.
bool flushesFileSystem();
// Creates a folder and its missing parents with `mode`; fine when it exists.
Error mkdirAll(const std::string& path, unsigned mode = 0755);
// What a path stands for, without following a link as its last element.
Error infoOf(const std::string& path, Info& out);
// Gives the file or folder at `from` the name `to` (paths as they stand),
// replacing a file there.
Error renamePath(const std::string& from, const std::string& to);
// Removes a file or a link (never what it points to) at a path; a missing
// one is fine.
Error removePath(const std::string& path);
// Removes an empty folder at a path; a missing one is fine.
Error removeFolderPath(const std::string& path);

// A file's text read whole, with at least `padding` readable bytes after
// it (zeros), for decoders that read past the end. A large file of this
// account's own may be mapped from the page cache instead of copied.
class PaddedText {
 public:
  PaddedText() = default;
  ~PaddedText();
  PaddedText(const PaddedText&) = delete;
  PaddedText& operator=(const PaddedText&) = delete;
  // Reads all of `f`; more than `cap` bytes is an error.
  Error load(File& f, size_t cap, size_t padding);
  std::string_view text() const { return text_; }
  // How many readable bytes follow text().
  size_t spare() const { return spare_; }

 private:
  std::string_view text_;
  size_t spare_ = 0;
  std::string copy_;
  void* map_ = nullptr;
  size_t mapLen_ = 0;
};

}  // namespace ost::files
