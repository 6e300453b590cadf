// HTTPS servers for tests, on 127.0.0.1 with a port picked by the system and a
// certificate signed by a CA made when the test process starts.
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
// localhost and 127.0.0.1.
const certs::KeyPair& testCA();
const certs::KeyPair& testServerCert();

// A cpp-httplib HTTPS server. Add handlers through http(), then start().
class TestServer {
 public:
  // Serves with the test server certificate; `setupTLS` may adjust the
  // OpenSSL context further (for example to offer only TLS 1.1).
  explicit TestServer(std::function<void(SSL_CTX&)> setupTLS = nullptr);
  // Serves with the given key pair instead (for example one signed by another CA).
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
  RawConn(void* ssl, int fd, std::function<void(int fd)> forget);
  void release(bool clean);
  void* ssl_;
  int fd_;
  std::function<void(int fd)> forget_;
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
  std::string base() const;  // "https://127.0.0.1:PORT"
  // Connections accepted so far (whether or not their handshake succeeded).
  int connections() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  std::function<void(RawConn&)> handler_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<int> openFds_;
  std::vector<std::thread> handlers_;
};

}  // namespace ost::testing
