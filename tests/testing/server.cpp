#include "tests/testing/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace ost::testing {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test server: %s\n", what.c_str());
  std::abort();
}

// A peer that went away must not kill the test process.
void ignoreSigpipe() {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Puts the key pair into an OpenSSL context.
bool useKeyPair(SSL_CTX& ctx, const certs::KeyPair& pair) {
  BIO* cb = BIO_new_mem_buf(pair.certPem.data(), int(pair.certPem.size()));
  BIO* kb = BIO_new_mem_buf(pair.keyPem.data(), int(pair.keyPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return ok;
}

}  // namespace

const certs::KeyPair& testCA() {
  static const certs::KeyPair ca = [] {
    certs::KeyPair p;
    if (Error err = certs::makeCA("Ostrevan Test CA", p)) die(err.text());
    return p;
  }();
  return ca;
}

const certs::KeyPair& testServerCert() {
  static const certs::KeyPair server = [] {
    certs::KeyPair p;
    if (Error err = certs::makeServerCert(testCA(), p)) die(err.text());
    return p;
  }();
  return server;
}

// ---- TestServer ----

TestServer::TestServer(std::function<void(SSL_CTX&)> setupTLS) {
  ignoreSigpipe();
  server_ = std::make_unique<httplib::SSLServer>([setupTLS](SSL_CTX& ctx) {
    if (!useKeyPair(ctx, testServerCert())) return false;
    if (setupTLS) setupTLS(ctx);
    return true;
  });
  if (!server_->is_valid()) die("cannot set up the TLS context");
}

TestServer::TestServer(const certs::KeyPair& serverPair) {
  ignoreSigpipe();
  server_ = std::make_unique<httplib::SSLServer>(
      [serverPair](SSL_CTX& ctx) { return useKeyPair(ctx, serverPair); });
  if (!server_->is_valid()) die("cannot set up the TLS context");
}

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  // Each kept-alive connection holds a worker; clients that run many calls at
  // once must not wait for idle ones to time out.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) die("cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string TestServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

// ---- RawConn ----

RawConn::RawConn(void* ssl, int fd, std::function<void(int)> forget)
    : ssl_(ssl), fd_(fd), forget_(std::move(forget)) {}

RawConn::~RawConn() { close(); }

std::string RawConn::readHead() {
  for (;;) {
    size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      return head;
    }
    char buf[4096];
    int n = ssl_ ? SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf) : 0;
    if (n <= 0) return "";
    pending_.append(buf, size_t(n));
  }
}

std::string RawConn::read(size_t n) {
  while (pending_.size() < n) {
    char buf[16384];
    int k = ssl_ ? SSL_read(static_cast<SSL*>(ssl_), buf, int(std::min(sizeof buf, n - pending_.size()))) : 0;
    if (k <= 0) break;
    pending_.append(buf, size_t(k));
  }
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

bool RawConn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = ssl_ ? SSL_write(static_cast<SSL*>(ssl_), bytes.data(), int(std::min<size_t>(bytes.size(), 1 << 20))) : 0;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

void RawConn::waitClosed() {
  char buf[4096];
  while (ssl_ && SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf) > 0) {
  }
}

void RawConn::close() { release(true); }

void RawConn::reset() { release(false); }

void RawConn::release(bool clean) {
  if (!ssl_) return;
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (clean) {
    SSL_shutdown(ssl);
  } else {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  SSL_free(ssl);
  ssl_ = nullptr;
  forget_(fd_);
  ::close(fd_);
  ERR_clear_error();
}

// ---- RawServer ----

RawServer::RawServer(std::function<void(RawConn&)> handler) : handler_(std::move(handler)) {
  ignoreSigpipe();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || !useKeyPair(*ctx_, testServerCert())) die("cannot set up the TLS context");

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  {
    // Wake handlers blocked on their peers.
    std::lock_guard lock(mu_);
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  // No new handlers start once the accept loop ended.
  for (std::thread& t : handlers_) t.join();
  SSL_CTX_free(ctx_);
}

std::string RawServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void RawServer::acceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    accepted_++;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    handlers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  auto forget = [this](int f) {
    std::lock_guard lock(mu_);
    std::erase(openFds_, f);
  };
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  RawConn conn(ssl, fd, forget);
  if (SSL_accept(ssl) != 1) {
    // The client refused the handshake; nothing to serve.
    conn.reset();
    return;
  }
  handler_(conn);
}

}  // namespace ost::testing
