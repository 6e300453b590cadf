// The Windows twin of server.cpp: the same servers in plain TCP on 127.0.0.1,
// with TLS put in front of them by tests/windows/tls_front.py on the Linux
// side (Debian has no Windows OpenSSL). The front's folder comes in
// $OST_TLS_FRONT, set by ctest with the fixture TlsFront.
//
// Built on Windows only: the Linux build takes every file of this folder.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/text_windows.h"
#include "tests/testing/server.h"
#include "tests/windows/chain_report.h"

namespace ost::testing {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test server: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void startWinsock() {
  static const bool done = [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) die("WSAStartup failed");
    return true;
  }();
  (void)done;
}

// The front's folder as this program sees it: wine maps the Linux root to Z:.
std::string frontDir() {
  const wchar_t* env = ::_wgetenv(L"OST_TLS_FRONT");
  if (!env || !*env) die("OST_TLS_FRONT is not set: run the tests through ctest (fixture TlsFront)");
  std::string dir = win::narrow(env);
  if (dir.front() == '/') dir = "Z:" + dir;
  return dir + "/";
}

SOCKET loopbackSocket() {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) die("cannot make a socket");
  return s;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(u_short(port));
  return addr;
}

// Asks the front for a TLS listener in front of plainPort and returns its
// port; the listener lives as long as the control connection `lease`.
int leaseFront(int plainPort, std::uintptr_t& lease) {
  std::string text;
  if (files::readFile(frontDir() + "port", text)) die("no TLS front in " + frontDir() + ": is the fixture TlsFront running?");
  SOCKET s = loopbackSocket();
  sockaddr_in addr = loopback(std::atoi(text.c_str()));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot reach the TLS front");
  const std::string ask = "forward " + std::to_string(plainPort) + "\n";
  if (::send(s, ask.data(), int(ask.size()), 0) != int(ask.size())) die("cannot ask the TLS front");
  std::string answer;
  char c;
  while (answer.size() < 100 && ::recv(s, &c, 1, 0) == 1 && c != '\n') answer += c;
  const int port = std::atoi(answer.c_str());
  if (port <= 0) die("the TLS front answered \"" + answer + "\"");
  lease = s;
  return port;
}

// Gives the listener back and waits until the front has closed it, so that
// nothing listens on its port any more.
void endLease(std::uintptr_t lease) {
  ::shutdown(lease, SD_SEND);
  char buf[64];
  while (::recv(lease, buf, sizeof buf, 0) > 0) {
  }
  ::closesocket(lease);
}

}  // namespace

const certs::KeyPair& testCA() {
  static const certs::KeyPair ca = [] {
    certs::KeyPair p;
    if (files::readFile(frontDir() + "ca.pem", p.certPem) || p.certPem.empty())
      die("no CA in " + frontDir() + ": is the fixture TlsFront running?");
    std::string serverPem;
    (void)files::readFile(frontDir() + "server.pem", serverPem);  // a missing one is refused just below
    if (std::string why = chainRefusal(p.certPem, serverPem); !why.empty()) die("the TLS front: " + why);
    return p;
  }();
  return ca;
}

// ---- TestServer ----

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()), lease_(INVALID_SOCKET) { startWinsock(); }

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  // As on Linux: enough workers for clients that run many calls at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_keep_alive_timeout(1);
  // The front passes each write on as it comes: without this a body waits
  // behind its head for the front's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  const int plainPort = server_->bind_to_any_port("127.0.0.1");
  if (plainPort <= 0) die("cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  port_ = leaseFront(plainPort, lease_);
}

void TestServer::stop() {
  if (!thread_.joinable()) return;
  endLease(lease_);
  server_->stop();
  thread_.join();
}

std::string TestServer::base() const { return "https://localhost:" + std::to_string(port_); }

// ---- RawConn ----

RawConn::RawConn(std::uintptr_t sock, std::function<void(std::uintptr_t)> forget)
    : sock_(sock), forget_(std::move(forget)) {}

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
    int n = sock_ != INVALID_SOCKET ? ::recv(sock_, buf, sizeof buf, 0) : 0;
    if (n <= 0) return "";
    pending_.append(buf, size_t(n));
  }
}

std::string RawConn::read(size_t n) {
  while (pending_.size() < n) {
    char buf[16384];
    int k = sock_ != INVALID_SOCKET ? ::recv(sock_, buf, int(std::min(sizeof buf, n - pending_.size())), 0) : 0;
    if (k <= 0) break;
    pending_.append(buf, size_t(k));
  }
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

bool RawConn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = sock_ != INVALID_SOCKET ? ::send(sock_, bytes.data(), int(std::min<size_t>(bytes.size(), 1 << 20)), 0) : 0;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

void RawConn::waitClosed() {
  char buf[4096];
  while (sock_ != INVALID_SOCKET && ::recv(sock_, buf, sizeof buf, 0) > 0) {
  }
}

void RawConn::close() { release(true); }

void RawConn::reset() { release(false); }

void RawConn::release(bool clean) {
  if (sock_ == INVALID_SOCKET) return;
  if (clean) {
    // The front turns this end into close_notify, as SSL_shutdown sends it.
    ::shutdown(sock_, SD_SEND);
  } else {
    linger l{1, 0};
    ::setsockopt(sock_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  }
  forget_(sock_);
  ::closesocket(sock_);
  sock_ = INVALID_SOCKET;
}

// ---- RawServer ----

RawServer::RawServer(std::function<void(RawConn&)> handler)
    : handler_(std::move(handler)), listenSock_(loopbackSocket()), lease_(INVALID_SOCKET) {
  sockaddr_in addr = loopback(0);
  int len = sizeof addr;
  if (::bind(listenSock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenSock_, 64) != 0 ||
      ::getsockname(listenSock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("cannot listen on 127.0.0.1");
  acceptThread_ = std::thread([this] { acceptLoop(); });
  port_ = leaseFront(ntohs(addr.sin_port), lease_);
}

RawServer::~RawServer() {
  endLease(lease_);
  stopping_ = true;
  // Closing the socket ends the accept() waiting on it.
  ::closesocket(listenSock_);
  acceptThread_.join();
  {
    // Wake handlers blocked on their peers.
    std::lock_guard lock(mu_);
    for (std::uintptr_t s : openSocks_) ::shutdown(s, SD_BOTH);
  }
  // No new handlers start once the accept loop ended.
  for (std::thread& t : handlers_) t.join();
}

std::string RawServer::base() const { return "https://localhost:" + std::to_string(port_); }

void RawServer::acceptLoop() {
  for (;;) {
    SOCKET s = ::accept(listenSock_, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      if (stopping_) return;
      if (::WSAGetLastError() == WSAECONNRESET) continue;
      return;
    }
    accepted_++;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::closesocket(s);
      return;
    }
    openSocks_.push_back(s);
    handlers_.emplace_back([this, s] { serve(s); });
  }
}

void RawServer::serve(std::uintptr_t sock) {
  auto forget = [this](std::uintptr_t s) {
    std::lock_guard lock(mu_);
    std::erase(openSocks_, s);
  };
  RawConn conn(sock, forget);
  handler_(conn);
}

}  // namespace ost::testing

#endif  // _WIN32
