// Debian's nginx serving a folder as it is (no rewriting) over HTTPS on
// 127.0.0.1, started by the test as a process of its own: its prefix,
// configuration, pid file, logs and temporary folders in a folder of the
// test, in the foreground ("daemon off;"), on a port found free.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/testing/tempdir.h"
#include "tools/certs/certs.h"

namespace ost::testing {

class NginxProcess {
 public:
  // Serves `root` with a certificate for 127.0.0.1 and localhost that `ca` signs.
  NginxProcess(const std::string& root, const certs::KeyPair& ca);
  ~NginxProcess();  // stop()
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Empty when it came up; otherwise what went wrong.
  const std::string& failure() const { return failure_; }
  const std::string& base() const { return base_; }  // "https://127.0.0.1:PORT"
  // One line per request served so far: "METHOD URI STATUS BYTES".
  std::string accessLog() const;
  // Ends it (SIGTERM, then SIGKILL after 10 s) and waits for it.
  void stop();

 private:
  bool startOn(int port, const std::string& root);

  TempDir dir_;
  pid_t pid_ = -1;
  std::string base_;
  std::string failure_;
};

}  // namespace ost::testing
