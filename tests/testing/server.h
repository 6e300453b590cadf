// HTTPS servers for tests: cpp-httplib on 127.0.0.1 with a port picked by the
// system and a certificate signed by a CA made when the test process starts.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tools/certs/certs.h"

namespace ost::testing {

// The CA of this test process (made once) and a server key pair it signed for
// localhost and 127.0.0.1.
const certs::KeyPair& testCA();
const certs::KeyPair& testServerCert();

class TestServer {
 public:
  // Serves with the test server certificate; `setupTLS` may adjust the
  // OpenSSL context further (for example to offer only TLS 1.1).
  explicit TestServer(std::function<void(void* sslCtx)> setupTLS = nullptr);
  // Serves with the given key pair instead.
  explicit TestServer(const certs::KeyPair& serverPair);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& http() { return *server_; }
  // Starts listening (call after adding handlers); returns once it accepts.
  void start();
  void stop();
  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string base() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A plain TCP listener on 127.0.0.1 whose handler gets each accepted socket
// (for servers that misbehave below HTTP: never answer, reset mid-body).
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> onConnection);
  ~RawServer();
  int port() const { return port_; }
  std::string base() const;  // "https://127.0.0.1:PORT"
 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::function<void(int)> onConnection_;
};

}  // namespace ost::testing
