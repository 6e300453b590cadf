/*
 * Starts programs with posix_spawn and collects their exit codes with waitpid. start and output
 * both go through spawn, which hands back a Child holding the new pid; output also gives it a
 * pipe's write end, reads the pipe up to the deadline and leaves the last wait or the kill to
 * detail::endOutput. A negative pid_ means there is nothing to wait for: wait and waitFor set it
 * once the process is reaped, since the system may then give the same number to another process.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace ost::process {

// A pid held here before is dropped without being waited for or killed.
Child& Child::operator=(Child&& o) noexcept {
  pid_ = o.pid_;
  o.pid_ = -1;
  return *this;
}

Child::~Child() = default;

Error Child::wait(int& exitCode) {
  exitCode = -1;
  if (pid_ < 0) return Error::New("wait: no process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::New(format("wait for process %d: %s", pid_, std::strerror(errno)));
  pid_ = -1;
  // Exit status 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return {};
}

Error Child::waitFor(std::chrono::milliseconds limit, bool& ended, int& exitCode) {
  ended = false;
  exitCode = -1;
  if (pid_ < 0) return Error::New("wait: no process");
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the process still runs. It is asked before the clock is looked at,
    // so a limit of 0 polls exactly once unless interrupted.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::New(format("wait for process %d: %s", pid_, std::strerror(errno)));
    if (r == pid_) {
      pid_ = -1;
      ended = true;
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
      return {};
    }
    if (std::chrono::steady_clock::now() >= end) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Child::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int code = 0;
  (void)wait(code);  // only reaped: a killed child's code says nothing
}

std::vector<std::string> environWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv.
  for (char** e = environ; e && *e; e++) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) {
      // Whole names are compared: PATH=/x replaces PATH=/bin but leaves PATH2=/y alone.
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

namespace {

// Starts the program with its standard output on `stdoutFd` (>= 0) or /dev/null.
Error spawn(const Command& cmd, int stdoutFd, Child& out) {
  if (cmd.argv.empty()) return Error::New("start: no program given");
  const std::string& path = cmd.argv[0];
  std::vector<char*> argv;
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // With env empty and inheritEnv false, envp holds just the null pointer, and the program starts
  // with no variables at all.
  if (!cmd.env.empty() || !cmd.inheritEnv) {
    for (const std::string& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these actions out in the order added: stdoutFd has to be copied to 1 before
  // the closing from 3 upwards, and the copy does not keep O_CLOEXEC.
  for (int fd = 0; fd <= 2; fd++) {
    if (fd == 1 && stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing else of this process (sockets, files) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The folder changes before the program is executed, so a relative argv[0] is looked up from
  // cmd.dir.
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever this process ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A signal mask survives exec; without this, signals blocked in the calling thread would stay
  // blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return Error::New(format("start %s: %s", path, std::strerror(rc)));
  out = Child(pid);
  return {};
}

}  // namespace

Error start(const Command& cmd, Child& out) { return spawn(cmd, -1, out); }

Error output(const Command& cmd, std::chrono::milliseconds limit, size_t cap, std::string& out, int& exitCode) {
  out.clear();
  exitCode = -1;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error::New(format("pipe: %s", std::strerror(errno)));
  Child child;
  Error err = spawn(cmd, pipeFds[1], child);
  ::close(pipeFds[1]);
  if (err) {
    ::close(pipeFds[0]);
    return err;
  }
  // Read until the program closes its output or the time is up; a program
  // that hands its output on to a child of its own is not waited for past it.
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      timedOut = true;
      break;
    }
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output beyond the cap is still read, or the program would block on a full pipe. With a cap
    // of 5000, reads of 4096 and 4096 bytes append 4096 and then 904.
    if (out.size() < cap) out.append(buf, std::min(size_t(n), cap - out.size()));
  }
  ::close(pipeFds[0]);
  // A closed output does not mean the program has ended, so its exit is still waited for here,
  // within the same deadline.
  return detail::endOutput(child, cmd, limit, end, timedOut, exitCode);
}

}  // namespace ost::process
