// Other local accounts for tests of what they can do to each other: a
// neighbour that plants links where it may write, and players whose private
// files must stay theirs. Each account is a made-up uid in its own group and
// in group users, entered for good by a forked child.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "tests/launcher/game_folders.h"
#include "tests/testing/tempdir.h"
#include "tests/tools/tool_runner.h"

namespace ost::testing {

struct Account {
  uid_t uid;
  gid_t gid;
};
inline constexpr Account kNeighbour{4242, 4242};
inline constexpr Account kPlayer{4243, 4243};
inline constexpr Account kSecondPlayer{4244, 4244};

inline gid_t usersGid() {
  const group* g = ::getgrnam("users");
  return g ? g->gr_gid : 100;
}

// Becomes the account with no way back to root.
inline bool become(const Account& a) {
  const gid_t groups[] = {a.gid, usersGid()};
  return ::setgroups(2, groups) == 0 && ::setresgid(a.gid, a.gid, a.gid) == 0 &&
         ::setresuid(a.uid, a.uid, a.uid) == 0;
}

// Runs `body` in a forked child as the account; gives what `body` returned,
// or what went wrong with the child.
inline std::string asAccount(const Account& a, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    if (!become(a)) ::_exit(3);
    ::umask(022);
    const std::string out = body();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return format("child ended with status %d (3: could not become uid %d)", status, int(a.uid));
  return out;
}

// Runs a program as the account (umask 022) with only `env` for its environment.
inline ToolResult runAs(const Account& a, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::chrono::seconds timeout = std::chrono::seconds(60)) {
  TempDir out;
  const std::string outFile = out / "stdout", errFile = out / "stderr";
  std::vector<char*> cargv, cenv;
  for (const std::string& s : argv) cargv.push_back(const_cast<char*>(s.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& s : env) cenv.push_back(const_cast<char*>(s.c_str()));
  cenv.push_back(nullptr);
  ToolResult r;
  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    // The output files are opened while still root: the account cannot reach them.
    int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || !become(a)) ::_exit(120);
    ::umask(022);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(121);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.err = "timed out: ";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = slurp(outFile);
  r.err += slurp(errFile);
  return r;
}

// What the neighbour leaves at a name (relative to a folder of the case)
// before the launcher writes there: a symbolic or hard link to `to`, or a
// folder of its own. What was at the name before is moved aside.
struct Plant {
  enum Kind { Symlink, Hardlink, Folder } kind;
  std::string at;
  std::string to;
};

// Plants as `by`, making missing folders on the way as `by` (open to the
// others where a default ACL lets them in, as the launcher's own are). Hard links are
// made by root: fs.protected_hardlinks keeps the neighbour from linking to
// files of others here, but not on every system. "" when all went in.
inline std::string plant(const std::string& base, const std::vector<Plant>& plants, const Account& by = kNeighbour) {
  auto place = [&](const Plant& p) -> std::string {
    const std::string at = base + "/" + p.at;
    std::string dir = base;
    const std::string parent = std::filesystem::path(p.at).parent_path().string();
    for (const auto& part : std::filesystem::path(parent)) {
      dir += "/" + part.string();
      if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return "mkdir " + dir;
    }
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && ::rename(at.c_str(), (at + ".moved").c_str()) != 0) return "move " + at;
    if (p.kind == Plant::Symlink) return ::symlink(p.to.c_str(), at.c_str()) == 0 ? "" : "symlink " + at;
    if (p.kind == Plant::Folder) return ::mkdir(at.c_str(), 0777) == 0 ? "" : "mkdir " + at;
    return "";
  };
  std::string out = asAccount(by, [&] {
    std::string errs;
    for (const Plant& p : plants) errs += place(p);
    return errs;
  });
  for (const Plant& p : plants) {
    if (p.kind == Plant::Hardlink && ::link(p.to.c_str(), (base + "/" + p.at).c_str()) != 0) out += "link " + p.at;
  }
  return out;
}

// A file or folder's owner, mode, ACL and content (for a folder: its
// entries, each with the same), as one text.
inline std::string stateOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing\n";
  char head[64];
  std::snprintf(head, sizeof head, "owner %d:%d mode %o\n", int(st.st_uid), int(st.st_gid), unsigned(st.st_mode));
  std::string s = head;
  for (const std::string& line : aclOf(path)) s += line + "\n";
  if (S_ISREG(st.st_mode)) return s + "content " + slurp(path) + "\n";
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) s += "[" + n + "] " + stateOf(path + "/" + n);
  }
  return s;
}

// The files an attacker is after, remembered once the traps are laid and
// compared after the launcher's step.
class Victims {
 public:
  void add(const std::string& path) { paths_.push_back(path); }
  void snapshot() {
    before_.clear();
    for (const std::string& p : paths_) before_[p] = stateOf(p);
  }
  // The victims that changed, with their states before and after; "" when none.
  std::string changed() const {
    std::string out;
    for (const auto& [p, was] : before_) {
      const std::string now = stateOf(p);
      if (now != was) out += p + " was\n" + was + "and is now\n" + now;
    }
    return out;
  }

 private:
  std::vector<std::string> paths_;
  std::map<std::string, std::string> before_;
};

}  // namespace ost::testing
