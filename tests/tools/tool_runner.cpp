/*
 * Runs the built command-line tools as child processes for tests and keeps a devserver alive as
 * long as its owning object. A child gets a filtered copy of this process's environment with the
 * caller's settings laid over it, and writes its output to files. One-shot runs are spawned,
 * polled against a deadline, killed if late, then read back from those files. The server object
 * instead writes certificates and a token, starts the server, waits for its printed address, and
 * hands address, token and CA path to later runs as environment settings.
 */
#include "tests/tools/tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "tools/certs/certs.h"

extern char** environ;

namespace ost::testing {

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Variables that would point a child at another server or through a proxy.
bool dropped(const std::string& var) {
  // Entries ending in "=" match one exact variable; the first, without it, matches the whole
  // family of names.
  static const char* const prefixes[] = {"OSTREVAN_PATCHER_", "http_proxy=",  "https_proxy=", "all_proxy=",
                                         "HTTP_PROXY=",       "HTTPS_PROXY=", "ALL_PROXY="};
  for (const char* p : prefixes) {
    if (startsWith(var, p)) return true;
  }
  return false;
}

std::string readAllOf(const std::string& path) {
  std::string out;
  (void)files::readFile(path, out);
  return out;
}

// Waits for a child until `deadline`; false when it is still running then.
bool waitUntil(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return true;  // already reaped
    // Tested after waitpid, so a deadline that has already passed still gets one poll; a zero
    // limit makes this a non-blocking check.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string builtTool(const std::string& rel) {
  const char* dir = std::getenv("OST_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

std::string patcherTool() { return builtTool("tools/patcher/ostrevan-patcher"); }
std::string devserverTool() { return builtTool("tools/devserver/ostrevan-devserver"); }

pid_t spawnTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& outFile, const std::string& errFile) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; e++) {
    if (!dropped(*e)) vars.emplace_back(*e);
  }
  // A later setting of a name replaces the earlier one.
  for (const std::string& v : env) {
    // The name keeps its "=", so that setting "A=1" replaces "A=0" but leaves "AB=2" alone.
    std::string name = v.substr(0, v.find('=') + 1);
    std::erase_if(vars, [&](const std::string& old) { return startsWith(old, name.c_str()); });
    vars.push_back(v);
  }
  // These arrays only borrow the strings' buffers, so vars must be complete before its pointers
  // are taken: a later push_back could move them.
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& v : vars) cenv.push_back(const_cast<char*>(v.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error instead of setting errno. A child that did start belongs to the
  // caller, who must reap it.
  return rc == 0 ? pid : -1;
}

// False means the child still runs and exitCode is untouched; true means it is reaped and its pid
// must not be used again.
bool waitTool(pid_t pid, std::chrono::milliseconds limit, int& exitCode) {
  int status = 0;
  if (!waitUntil(pid, status, std::chrono::steady_clock::now() + limit)) return false;
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

int killTool(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that exited before the signal arrived still yields its own exit code; -1 means a
  // signal ended it. The crash test tells finished syncs from killed ones this way.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ToolResult runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::chrono::seconds timeout) {
  // With files instead of pipes, a child with much output cannot block while nobody reads during
  // the wait.
  TempDir out;
  ToolResult r;
  pid_t pid = spawnTool(argv, env, out / "stdout", out / "stderr");
  if (pid < 0) {
    r.err = "cannot start " + argv[0];
    return r;
  }
  int status = 0;
  if (!waitUntil(pid, status, std::chrono::steady_clock::now() + timeout)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    r.err = "timed out: ";
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = readAllOf(out / "stdout");
  r.err += readAllOf(out / "stderr");
  return r;
}

// Failures end up in failure_, so a test must check that before using the server. The initialisers
// read dir_, which must therefore be declared before caFile_ and dataDir_.
DevServerProcess::DevServerProcess()
    : caFile_(dir_ / "certs/ca.pem"), dataDir_(dir_ / "data"), token_("test-admin-token") {
  if (dir_.path().empty()) {
    failure_ = "no temporary folder";
    return;
  }
  if (Error err = certs::writeDevCA(dir_ / "certs")) {
    failure_ = err.text();
    return;
  }
  if (Error err = files::writeFile(dir_ / "token", token_, 0600)) {
    failure_ = err.text();
    return;
  }
  std::string outFile = dir_ / "serve.out";
  // Port 0 lets the system pick a free port, which is why the address has to be read from the
  // output.
  pid_ = spawnTool({devserverTool(), "serve", "--data", dir_ / "data", "--port", "0", "--tls-cert",
                    dir_ / "certs/server.pem", "--tls-key", dir_ / "certs/server-key.pem", "--admin-token-file",
                    dir_ / "token", "--ca-cert", dir_ / "certs/ca.pem"},
                   {}, outFile, dir_ / "serve.err");
  if (pid_ < 0) {
    failure_ = "cannot start " + devserverTool();
    return;
  }
  // The server prints its address once it accepts connections.
  const std::string prefix = "listening on ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = readAllOf(outFile);
    size_t at = out.find(prefix);
    // Without the newline the address may be half written, so the loop tries again. For "listening
    // on abc\n", at is 0 and eol 16, which leaves 16 - 0 - 13 = 3 characters.
    size_t eol = at == std::string::npos ? at : out.find('\n', at);
    if (eol != std::string::npos) {
      base_ = out.substr(at + prefix.size(), eol - at - prefix.size());
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped here, so the destructor must not signal this pid, which the system may
      // reuse.
      pid_ = -1;
      failure_ = "the devserver ended: " + readAllOf(dir_ / "serve.err");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  failure_ = "the devserver did not start listening";
}

DevServerProcess::~DevServerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!waitUntil(pid_, status, std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

ToolResult DevServerProcess::addAccount(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {devserverTool(), "add-account", "--data", dataDir_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv);
}

// spawnTool drops inherited variables with this prefix, so a child sees only the values given
// here.
std::vector<std::string> DevServerProcess::env() const {
  return {"OSTREVAN_PATCHER_URL=" + base_, "OSTREVAN_PATCHER_TOKEN=" + token_, "OSTREVAN_PATCHER_CA=" + caFile_};
}

}  // namespace ost::testing
