#include "tests/tools/nginx_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/error.h"
#include "platform/files.h"
#include "tests/tools/tool_runner.h"

namespace ost::testing {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// A port nobody listens on right now; nginx cannot bind port 0 and tell which
// it got, so a taken port shows as a failed start, which is tried again.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The configuration: files are served from `root` at their request paths,
// with the content types the update server gives (the names carry no
// extension, so each folder has one type).
std::string config(const std::string& dir, const std::string& root, int port) {
  // Run by root (as tests may be), nginx would hand requests to workers of
  // "nobody", who cannot enter the test's private folders.
  const std::string user = ::geteuid() == 0 ? "user root root;\n" : "";
  return user + format(R"(daemon off;
worker_processes 1;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 64; }
http {
  log_format mirror '$request_method $uri $status $body_bytes_sent';
  access_log %s/access.log mirror;
  client_body_temp_path %s/tmp/body;
  proxy_temp_path %s/tmp/proxy;
  fastcgi_temp_path %s/tmp/fastcgi;
  uwsgi_temp_path %s/tmp/uwsgi;
  scgi_temp_path %s/tmp/scgi;
  server {
    listen 127.0.0.1:%d ssl;
    ssl_certificate %s/server.pem;
    ssl_certificate_key %s/server-key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root %s;
    location /v1/channels/ { types { } default_type application/json; add_header Cache-Control no-cache; }
    location /v1/manifests/ { types { } default_type application/json; }
    location /v1/blobs/ { types { } default_type application/octet-stream; }
    location / { return 404; }
  }
}
)",
                       dir, dir, dir, dir, dir, dir, dir, dir, port, dir, dir, root);
}

}  // namespace

NginxProcess::NginxProcess(const std::string& root, const certs::KeyPair& ca) {
  if (::access(kNginx, X_OK) != 0) {
    failure_ = std::string(kNginx) + " is missing: run scripts/setup";
    return;
  }
  certs::KeyPair server;
  if (Error err = certs::makeServerCert(ca, server)) {
    failure_ = err.text();
    return;
  }
  for (const char* sub : {"tmp", "logs"}) {
    if (Error err = files::mkdirAll(dir_ / sub, 0700)) {
      failure_ = err.text();
      return;
    }
  }
  if (Error err = files::writeFile(dir_ / "server.pem", server.certPem, 0600)) {
    failure_ = err.text();
    return;
  }
  if (Error err = files::writeFile(dir_ / "server-key.pem", server.keyPem, 0600)) {
    failure_ = err.text();
    return;
  }
  for (int attempt = 0; attempt < 5; attempt++) {
    int port = freePort();
    if (port > 0 && startOn(port, root)) return;
  }
}

bool NginxProcess::startOn(int port, const std::string& root) {
  const std::string conf = dir_ / "nginx.conf";
  if (Error err = files::writeFile(conf, config(dir_.path(), root, port))) {
    failure_ = err.text();
    return false;
  }
  pid_ = spawnTool({kNginx, "-p", dir_.path() + "/", "-c", conf, "-e", dir_ / "error.log"}, {}, "",
                   dir_ / "nginx.err");
  if (pid_ < 0) {
    failure_ = std::string("cannot start ") + kNginx;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port)) {
      base_ = format("https://127.0.0.1:%d", port);
      failure_.clear();
      return true;
    }
    int code = 0;
    if (waitTool(pid_, std::chrono::milliseconds(0), code)) {
      pid_ = -1;
      failure_ = format("nginx ended with %d: %s%s", code, slurp(dir_ / "nginx.err"), slurp(dir_ / "error.log"));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  killTool(pid_);
  pid_ = -1;
  failure_ = "nginx did not start listening";
  return false;
}

NginxProcess::~NginxProcess() { stop(); }

void NginxProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int code = 0;
  if (!waitTool(pid_, std::chrono::seconds(10), code)) killTool(pid_);
  pid_ = -1;
}

std::string NginxProcess::accessLog() const { return slurp(dir_ / "access.log"); }

}  // namespace ost::testing
