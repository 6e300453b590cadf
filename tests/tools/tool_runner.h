// Running the built tools as child processes: ostrevan-patcher with a chosen
// environment, and ostrevan-devserver serving a fresh data folder on a port
// the system picks, with certificates made for the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/testing/tempdir.h"

namespace ost::testing {

// The path of a built program below OST_BUILD_DIR, e.g. "tools/patcher/ostrevan-patcher".
std::string builtTool(const std::string& rel);
std::string patcherTool();
std::string devserverTool();

struct ToolResult {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Starts a program with this process's environment, minus every
// OSTREVAN_PATCHER_* variable and proxy settings, plus `env` ("NAME=value").
// Its output goes to the given files ("" for /dev/null). Returns the pid, or
// -1 when it could not be started.
pid_t spawnTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& outFile = "", const std::string& errFile = "");

// Runs a program to its end (killing it after `timeout`) and collects its output.
ToolResult runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   std::chrono::seconds timeout = std::chrono::seconds(60));

// ostrevan-devserver serving a new data folder over HTTPS on 127.0.0.1.
class DevServerProcess {
 public:
  DevServerProcess();
  ~DevServerProcess();  // SIGTERM, then waits
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // Empty when the server came up; otherwise what went wrong.
  const std::string& failure() const { return failure_; }
  const std::string& base() const { return base_; }      // "https://127.0.0.1:PORT"
  std::string caFile() const { return dir_ / "certs/ca.pem"; }
  // The server's data folder (its database, blobs and e-mail outbox).
  std::string dataDir() const { return dir_ / "data"; }
  const std::string& token() const { return token_; }
  // The environment that points ostrevan-patcher at this server.
  std::vector<std::string> env() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string base_;
  std::string token_ = "test-admin-token";
  std::string failure_;
};

}  // namespace ost::testing
