// The development server as an object that a program or a test starts and
// stops: HTTPS on 127.0.0.1 with the update server's, the account service's
// and the game website's routes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/error.h"
#include "tools/devserver/account_server.h"

namespace httplib {
class Server;
class SSLServer;
}

namespace ost::devserver {

class Store;
class UpdateServer;
class WebsiteServer;

struct Options {
  // Holds "devserver.db" and "blobs/", and may hold the website's
  // "patch-notes.json"; created when missing.
  std::string dataDir;
  int port = 0;             // 0: a free port picked by the system
  std::string tlsCertFile;  // PEM: the server certificate, optionally followed by its chain
  std::string tlsKeyFile;   // PEM: its private key
  std::string adminToken;   // bearer token of the publishing requests; must not be empty
  // The origin that browser links and generated server configurations name;
  // empty: "https://HOST:PORT" with publicHost and the port bound at start.
  std::string origin;
  // The host of that origin (the server still listens on 127.0.0.1 alone):
  // a client whose TLS check refuses an IP address (Wine's) needs "localhost".
  // Empty: "127.0.0.1".
  std::string publicHost;
  // The CA certificate (PEM) given to channels set without one; may be empty.
  std::string caCertPem;
  // A mirror of the read side ("https://host[:port][/prefix]", as written by
  // ostrevan-patcher export): blob requests are redirected there. Empty: served here.
  std::string blobsUrl;
  AccountOptions accounts;
  // Called after every request with a one-line summary (method, path, status, bytes); off when null.
  std::function<void(const std::string&)> log;
};

// What every reply shares, set on the server before its routes: errors as
// JSON, and a Range header served only by the route that reads it itself.
void setUpReplies(httplib::Server& http);

class DevServer {
 public:
  explicit DevServer(Options opts);
  ~DevServer();  // stops
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Opens the store, loads the certificate and starts serving; returns once
  // connections are accepted, with the bound port in `boundPort` when given.
  Error start(int* boundPort = nullptr);
  // Stops accepting, lets running requests end, and joins the server's threads.
  void stop();

  int port() const { return port_; }
  std::string base() const;  // "https://127.0.0.1:PORT"
  std::string origin() const { return origin_; }  // as named in links and server configurations

 private:
  Options opts_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<AccountStore> accountStore_;
  std::unique_ptr<UpdateServer> update_;
  std::unique_ptr<AccountServer> accounts_;
  std::unique_ptr<WebsiteServer> website_;
  std::unique_ptr<httplib::SSLServer> http_;
  std::thread thread_;
  int port_ = 0;
  std::string origin_;
};

}  // namespace ost::devserver
