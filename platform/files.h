// Small file helpers over POSIX calls, with error texts in the style of
// "open PATH: reason".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#ifdef _WIN32
#include "platform/posix_windows.h"  // the POSIX calls on open folders, over NT's
#endif

namespace ost::files {

// An error for a failed system call: "OP PATH: strerror(errnum)".
Error pathError(std::string_view op, const std::string& path, int errnum);
// What an errno value says to a player; on Windows EBUSY stands for a file
// that another program holds open and reads so.
std::string errnoText(int errnum);

Error readFile(const std::string& path, std::string& out);
// Writes the whole file in place (created with `mode` when missing, emptied
// when present); no flush.
Error writeFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Flushes one open file or folder to the disk.
Error syncPath(const std::string& path);
// Flushes every file of the file system that holds `path`.
Error syncFileSystem(const std::string& path);

// Creates a folder and its missing parents with `mode`; fine when it exists.
Error mkdirAll(const std::string& path, unsigned mode = 0755);

// An open file for streaming writes.
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Opens for writing, created with `mode` when missing and emptied when present.
  Error create(const std::string& path, unsigned mode);
  // Takes over a descriptor opened elsewhere; `path` names it in messages.
  void adopt(int fd, std::string path);
  Error write(const char* data, size_t n);
  Error close();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace ost::files
