// HTTPS servers for tests, on 127.0.0.1 with a port picked by the system and a
// certificate signed by a CA made when the test process starts.
//
// On Windows (Debian has no Windows OpenSSL) the servers speak plain TCP in
// the test process, and tests/windows/tls_front.py, a ctest fixture on the
// Linux side, puts TLS in front of them: its CA is testCA(), port() is the
// front's port, and base() names localhost (Wine's name check fails on an IP
// address). What needs a TLS setting of its own (setupTLS, another key pair,
// testServerCert) is Linux only.
//
//   TestServer s;                                   // cpp-httplib over TLS
//   s.http().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("hi", "text/plain"); });
//   s.start();
//   auto client = ost::http::NewHTTPClient(ost::testing::testCA().certPem);
//   ... request s.base() + "/x" ...
//
//   RawServer raw([](RawConn& c) {                 // TLS, then bytes by hand
//     c.readHead();
//     c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
//     c.reset();                                   // cut with a TCP reset
//   });
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/certs/certs.h"

namespace ost::testing {

// The CA of this test process (made once) and a server key pair it signed for
// localhost and 127.0.0.1. On Windows the CA is the front's, its key unknown.
const certs::KeyPair& testCA();
#ifndef _WIN32
const certs::KeyPair& testServerCert();
#endif

// A cpp-httplib HTTPS server. Add handlers through http(), then start().
class TestServer {
 public:
#ifdef _WIN32
  TestServer();
#else
  // Serves with the test server certificate; `setupTLS` may adjust the
  // OpenSSL context further (for example to offer only TLS 1.1).
  explicit TestServer(std::function<void(SSL_CTX&)> setupTLS = nullptr);
  // Serves with the given key pair instead (for example one signed by another CA).
  explicit TestServer(const certs::KeyPair& serverPair);
#endif
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& http() { return *server_; }
  // Starts listening (call after adding handlers); returns once it accepts.
  void start();
  void stop();
  int port() const { return port_; }
  // "https://127.0.0.1:PORT" ("https://localhost:PORT" on Windows)
  std::string base() const;

 private:
#ifdef _WIN32
  std::unique_ptr<httplib::Server> server_;
  std::uintptr_t lease_;  // the control connection that keeps the front's listener
#else
  std::unique_ptr<httplib::SSLServer> server_;
#endif
  std::thread thread_;
  int port_ = 0;
};

// One accepted connection of a RawServer, after the TLS handshake. Blocking;
// used by the one handler thread of that connection.
class RawConn {
 public:
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn();

  // Reads up to and including the blank line that ends a request head and
  // returns the head; "" when the peer closed first. Bytes read past the
  // head stay for read().
  std::string readHead();
  // Reads exactly n bytes, fewer when the peer closed.
  std::string read(size_t n);
  // Writes all bytes; false when the peer is gone.
  bool write(std::string_view bytes);
  // Waits until the peer closes the connection (or the server stops).
  void waitClosed();
  // Ends the connection cleanly: TLS close_notify, then the socket is closed.
  void close();
  // Ends the connection with a TCP reset (SO_LINGER 0), without close_notify.
  void reset();

 private:
  friend class RawServer;
#ifdef _WIN32
  // The plain socket behind the front; the front turns a reset into one of
  // the TLS connection.
  RawConn(std::uintptr_t sock, std::function<void(std::uintptr_t sock)> forget);
  void release(bool clean);
  std::uintptr_t sock_;  // INVALID_SOCKET once released
  std::function<void(std::uintptr_t sock)> forget_;
#else
  RawConn(void* ssl, int fd, std::function<void(int fd)> forget);
  void release(bool clean);
  void* ssl_;
  int fd_;
  std::function<void(int fd)> forget_;
#endif
  std::string pending_;
};

// A TLS listener on 127.0.0.1 (test server certificate) whose handler gets each
// connection after the handshake, on a thread of its own; the connection is
// closed cleanly when the handler returns without ending it. For misbehaviour
// below HTTP: never answering, cutting a body short, resetting mid-body.
// Stopping (the destructor) unblocks handlers waiting on their peers.
class RawServer {
 public:
  explicit RawServer(std::function<void(RawConn&)> handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string base() const;  // "https://127.0.0.1:PORT" ("https://localhost:PORT" on Windows)
  // Connections accepted so far (whether or not their handshake succeeded).
  int connections() const { return accepted_.load(); }

 private:
  void acceptLoop();
#ifdef _WIN32
  void serve(std::uintptr_t sock);
#else
  void serve(int fd);
#endif

  std::function<void(RawConn&)> handler_;
#ifdef _WIN32
  std::uintptr_t listenSock_;  // plain, behind the front
  std::uintptr_t lease_;
#else
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
#endif
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
#ifdef _WIN32
  std::vector<std::uintptr_t> openSocks_;
#else
  std::vector<int> openFds_;
#endif
  std::vector<std::thread> handlers_;
};

}  // namespace ost::testing
