// Running the built tools as child processes: ostrevan-patcher with a chosen
// environment, and ostrevan-devserver serving a fresh data folder on a port
// the system picks, with certificates made for the test.
//
// On Windows the devserver is the Linux program: tests/windows/devservers.py
// (the ctest fixture DevServers, its folder in $OST_DEVSERVERS) starts one
// for each DevServerProcess, and the Windows side sees its files below Z:.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/testing/tempdir.h"

namespace ost::testing {

// The path of a built program below OST_BUILD_DIR, e.g. "tools/patcher/ostrevan-patcher"
// (on Windows with ".exe" added).
std::string builtTool(const std::string& rel);
std::string patcherTool();
#ifndef _WIN32
// On Windows the devserver runs on the Linux side only: see DevServerProcess.
std::string devserverTool();
#endif

struct ToolResult {
  int exitCode = -1;  // -1 when the program did not exit normally (killed)
  std::string out;
  std::string err;
};

// Starts a program with this process's environment, minus every
// OSTREVAN_PATCHER_* variable and proxy settings, plus `env` ("NAME=value").
// Its output goes to the given files ("" for the null device). Returns the
// pid (on Windows the process handle), or -1 when it could not be started;
// waitTool or killTool must reap it.
pid_t spawnTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& outFile = "", const std::string& errFile = "");

// Waits at most `limit` for a program spawnTool started. True when it ended
// (and is reaped), with its exit code, or -1 when it did not exit normally.
bool waitTool(pid_t pid, std::chrono::milliseconds limit, int& exitCode);

// Kills it at once (SIGKILL, TerminateProcess) and reaps it. Returns its exit
// code when it had ended on its own before the kill, else -1.
int killTool(pid_t pid);

// Runs a program to its end (killing it after `timeout`) and collects its
// output (on Windows with the C runtime's "\r\n" line ends read as "\n").
ToolResult runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   std::chrono::seconds timeout = std::chrono::seconds(60));

// ostrevan-devserver serving a new data folder over HTTPS on the loopback.
class DevServerProcess {
 public:
  DevServerProcess();
  ~DevServerProcess();  // SIGTERM, then waits (on Windows: ends the lease, which the broker answers once it is gone)
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // Empty when the server came up; otherwise what went wrong.
  const std::string& failure() const { return failure_; }
  // "https://127.0.0.1:PORT"; on Windows "https://localhost:PORT", as Wine's
  // certificate check fails on an IP address.
  const std::string& base() const { return base_; }
  const std::string& caFile() const { return caFile_; }
  // The server's data folder (its database, blobs and e-mail outbox).
  const std::string& dataDir() const { return dataDir_; }
  const std::string& token() const { return token_; }
  // The environment that points ostrevan-patcher at this server.
  std::vector<std::string> env() const;
  // Runs "ostrevan-devserver add-account --data DATA ARGS..." on this
  // server's data folder (NAME PASSWORD EMAIL [options]). On Windows the
  // broker runs it on the Linux side, on the lease's connection.
  ToolResult addAccount(const std::vector<std::string>& args);

 private:
#ifdef _WIN32
  std::uintptr_t lease_;  // the connection to the broker: the server lives as long as it
#else
  TempDir dir_;
  pid_t pid_ = -1;
#endif
  std::string base_;
  std::string caFile_;
  std::string dataDir_;
  std::string token_;
  std::string failure_;
};

}  // namespace ost::testing
