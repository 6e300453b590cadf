// Runs code in a child process stopped at every system call, so that a test
// can kill it with SIGKILL right before any one of its steps on a folder:
// opening, writing, flushing, renaming, linking or removing what is in it.
#pragma once

#if defined(__x86_64__) && !defined(_WIN32)  // ptrace is Linux's
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"

namespace ost::testing {


// ---- a child traced at its system calls ----------------------------------------------------------

// A string in the traced process's memory.
inline std::string peekString(pid_t tid, unsigned long long addr) {
  std::string out;
  char buf[256];
  while (out.size() < 4096) {
    iovec local{buf, sizeof buf};
    iovec remote{reinterpret_cast<void*>(addr + out.size()), sizeof buf};
    ssize_t n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    if (const void* end = std::memchr(buf, 0, size_t(n))) return out.append(buf, static_cast<const char*>(end) - buf);
    out.append(buf, size_t(n));
  }
  return out;
}

// The calls that can change a folder's entries or a file's content or mode,
// with the positions of their path arguments (-1: a file descriptor in the
// first argument; -2: none) and of the folder descriptors those paths are
// relative to (-2: the working folder).
struct Call {
  const char* name;
  int paths[2];
  int dirs[2] = {-2, -2};
};
inline const std::map<long, Call>& fileCalls() {
  static const std::map<long, Call> calls = {
      {SYS_open, {"open", {0, -2}}},          {SYS_openat, {"open", {1, -2}, {0, -2}}},
      {SYS_creat, {"open", {0, -2}}},         {SYS_write, {"write", {-1, -2}}},
      {SYS_pwrite64, {"write", {-1, -2}}},    {SYS_writev, {"write", {-1, -2}}},
      {SYS_fsync, {"fsync", {-1, -2}}},       {SYS_fdatasync, {"fsync", {-1, -2}}},
      {SYS_ftruncate, {"truncate", {-1, -2}}}, {SYS_truncate, {"truncate", {0, -2}}},
      {SYS_fchmod, {"chmod", {-1, -2}}},      {SYS_chmod, {"chmod", {0, -2}}},
      {SYS_fchmodat, {"chmod", {1, -2}, {0, -2}}}, {SYS_close, {"close", {-1, -2}}},
      {SYS_link, {"link", {0, 1}}},           {SYS_linkat, {"link", {1, 3}, {0, 2}}},
      {SYS_rename, {"rename", {0, 1}}},       {SYS_renameat, {"rename", {1, 3}, {0, 2}}},
      {SYS_renameat2, {"rename", {1, 3}, {0, 2}}}, {SYS_unlink, {"unlink", {0, -2}}},
      {SYS_unlinkat, {"unlink", {1, -2}, {0, -2}}},
  };
  return calls;
}

inline unsigned long long arg(const user_regs_struct& r, int i) {
  const unsigned long long args[] = {r.rdi, r.rsi, r.rdx, r.r10, r.r8, r.r9};
  return args[i];
}

// What a descriptor of the traced process names.
inline std::string fdPath(pid_t pid, int fd) {
  char buf[4096];
  ssize_t n = ::readlink(format("/proc/%d/fd/%d", pid, fd).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// The name of the step when the call at this system-call entry touches `dir` or something in it, else "".
inline std::string stepIn(pid_t pid, pid_t tid, const user_regs_struct& r, const std::string& dir) {
  auto it = fileCalls().find(long(r.orig_rax));
  if (it == fileCalls().end()) return "";
  const Call& c = it->second;
  for (int i = 0; i < 2; i++) {
    const int p = c.paths[i];
    std::string path;
    if (p == -1) {
      path = fdPath(pid, int(r.rdi));
    } else if (p >= 0) {
      path = peekString(tid, arg(r, p));
      const int at = c.dirs[i] >= 0 ? int(arg(r, c.dirs[i])) : AT_FDCWD;
      if (!path.empty() && path[0] != '/' && at != AT_FDCWD) path = fdPath(pid, at) + "/" + path;
    }
    if (path == dir || path.rfind(dir + "/", 0) == 0) return c.name;
  }
  return "";
}

struct Traced {
  std::vector<std::string> steps;  // the steps made (and the one killed before)
  bool killed = false;
  int exitCode = -1;
};

// Runs `body` in a child process, stopping it at every system call. Before
// each call, `killBefore` is asked with the steps on `dir` so far and this
// call's step name ("" for a call that is not one); when it says yes, the
// child is killed with SIGKILL before that call runs.
inline Traced traced(const std::string& dir, const std::function<int()>& body,
              const std::function<bool(const std::vector<std::string>&, const std::string&)>& killBefore) {
  Traced out;
  pid_t pid = ::fork();
  if (pid < 0) return out;
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL));
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  std::set<pid_t> inCall;  // threads between a call's entry and its exit
  for (;;) {
    pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid != pid) continue;
      out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    int deliver = 0;
    if (sig == (SIGTRAP | 0x80)) {
      if (!inCall.insert(tid).second) {
        inCall.erase(tid);
      } else if (!out.killed) {
        user_regs_struct regs{};
        ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
        std::string step = stepIn(pid, tid, regs, dir);
        if (killBefore(out.steps, step)) {
          ::kill(pid, SIGKILL);
          out.killed = true;
        }
        if (!step.empty()) out.steps.push_back(step);
      }
    } else if (sig != SIGTRAP && sig != SIGSTOP) {
      deliver = sig;  // a signal of the child's own
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(long(deliver)));
  }
  return out;
}

}  // namespace ost::testing

#endif  // __x86_64__ && !_WIN32
