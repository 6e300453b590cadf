// Starting programs with an explicit argument list (never a shell),
// environment and working folder, standard streams on the null device:
// posix_spawn on Linux, CreateProcessW on Windows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

namespace ost::process {

struct Command {
  std::vector<std::string> argv;  // argv[0] is the program's path, taken as given (no search path)
  // The whole environment ("NAME=value"); empty means this process's own.
  std::vector<std::string> env;
  bool inheritEnv = true;  // with env empty: inherit this process's environment
  std::string dir;         // working folder; empty: this process's own
  // In a session of its own, apart from this process's terminal and process
  // group (on Windows: a process group and a windowless console of its own).
  bool newSession = false;
};

// A started child process.
class Child {
 public:
  Child() = default;
#ifdef _WIN32
  // Owns the process HANDLE; closing it (detach, or the Child's end) leaves
  // the process running.
  explicit Child(void* process) : process_(process) {}
  Child(Child&& o) noexcept : process_(o.process_) { o.process_ = nullptr; }
#else
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
#endif
  Child& operator=(Child&& o) noexcept;
  ~Child();  // a child never waited for is left to run (and reaped by wait elsewhere)
#ifndef _WIN32
  pid_t pid() const { return pid_; }
#endif
  // Waits until it ends; its exit code, or 128 + the signal that ended it
  // (on Windows the code GetExitCodeProcess gives).
  Error wait(int& exitCode);
  // Waits at most `limit`; `ended` tells whether it ended, and then `exitCode` is set.
  Error waitFor(std::chrono::milliseconds limit, bool& ended, int& exitCode);
  // Ends it at once (SIGKILL, TerminateProcess) and waits for it.
  void kill();
  // Lets it run on its own; nothing will wait for it here.
#ifdef _WIN32
  void detach();
#else
  void detach() { pid_ = -1; }
#endif

 private:
#ifdef _WIN32
  void* process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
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
// inherited variable of the same name (on Windows, in any case) is replaced,
// not duplicated.
std::vector<std::string> environWith(const std::vector<std::string>& extra);

namespace detail {
// For the systems' own files: once `output` has read what it could by `end`,
// waits for the program until then (unless the time is already up) and kills
// it when it has not ended, which is then the error.
Error endOutput(Child& child, const Command& cmd, std::chrono::milliseconds limit,
                std::chrono::steady_clock::time_point end, bool timedOut, int& exitCode);
}  // namespace detail

#ifdef _WIN32
// The command-line text in which both the C runtime and CommandLineToArgvW
// find exactly `args`, one entry each: the part after the program's name.
std::string commandLineOf(const std::vector<std::string>& args);
#endif

}  // namespace ost::process
