// Starting programs: posix_spawn with an explicit argument list (never a
// shell), environment and working folder, standard streams on /dev/null.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

namespace ost::process {

struct Command {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The whole environment ("NAME=value"); empty means this process's own.
  std::vector<std::string> env;
  bool inheritEnv = true;  // with env empty: inherit this process's environment
  std::string dir;         // working folder; empty: this process's own
  // In a session of its own, apart from this process's terminal and process group.
  bool newSession = false;
};

// A started child process.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child();  // a child never waited for is left to run (and reaped by wait elsewhere)
  pid_t pid() const { return pid_; }
  // Waits until it ends; its exit code, or 128 + the signal that ended it.
  Error wait(int& exitCode);
  // Waits at most `limit`; `ended` tells whether it ended, and then `exitCode` is set.
  Error waitFor(std::chrono::milliseconds limit, bool& ended, int& exitCode);
  // Ends it at once (SIGKILL) and waits for it.
  void kill();
  // Lets it run on its own; nothing will wait for it here.
  void detach() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
};

// Starts the program; an error names it ("start PATH: reason").
Error start(const Command& cmd, Child& out);

// Runs the program to its end and gives its exit code.
Error run(const Command& cmd, int& exitCode);

// Runs the program to its end with its standard output read into `out`
// (at most `cap` bytes; the rest is dropped); a program still running after
// `limit` is killed and that is the error.
Error output(const Command& cmd, std::chrono::milliseconds limit, size_t cap, std::string& out, int& exitCode);

// This process's environment with `extra` ("NAME=value") appended; an
// inherited variable of the same name is replaced, not duplicated.
std::vector<std::string> environWith(const std::vector<std::string>& extra);

}  // namespace ost::process
