#include "tools/devserver/devserver.h"

#include <sys/socket.h>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "tools/devserver/account_store.h"
#include "tools/devserver/store.h"
#include "tools/devserver/update_server.h"
#include "tools/devserver/website_server.h"

namespace ost::devserver {

namespace {

constexpr size_t kThreads = 64;  // each kept-alive connection holds one; a sync keeps up to 24 (32 at most)

std::string sslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

const char* statusText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "no such resource";
    case 405: return "method not allowed";
    case 413: return "the request is too large";
    case 416: return "the range cannot be served";
    default: return "the request failed";
  }
}

}  // namespace

void setUpReplies(httplib::Server& http) {
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
        replyError(res, res.status, statusText(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  // httplib 0.11 cuts whatever reply follows to a parsed Range, error replies
  // included; the blob route answers ranges from the header on its own.
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

DevServer::DevServer(Options opts) : opts_(std::move(opts)) {}

DevServer::~DevServer() { stop(); }

std::string DevServer::base() const { return format("https://127.0.0.1:%d", port_); }

Error DevServer::start(int* boundPort) {
  if (http_) return Error::New("devserver: already started");
  if (opts_.adminToken.empty()) return Error::New("devserver: the admin token is empty");
  if (opts_.port < 0 || opts_.port > 65535) return Errorf("devserver: bad port %d", opts_.port);

  std::unique_ptr<Store> store;
  if (Error err = Store::open(opts_.dataDir, store)) return Errorf("devserver: %w", err);
  std::unique_ptr<AccountStore> accountStore;
  if (Error err = AccountStore::open(opts_.dataDir, accountStore)) return Errorf("devserver: %w", err);

  std::string tlsError;
  auto setupTLS = [&](SSL_CTX& ctx) {
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, opts_.tlsCertFile.c_str()) != 1) {
      tlsError = format("load the TLS certificate %s: %s", opts_.tlsCertFile, sslReason());
    } else if (SSL_CTX_use_PrivateKey_file(&ctx, opts_.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      tlsError = format("load the TLS key %s: %s", opts_.tlsKeyFile, sslReason());
    } else if (SSL_CTX_check_private_key(&ctx) != 1) {
      tlsError = format("the TLS key %s does not belong to %s", opts_.tlsKeyFile, opts_.tlsCertFile);
    }
    return tlsError.empty();
  };
  auto http = std::make_unique<httplib::SSLServer>(std::function<bool(SSL_CTX&)>(setupTLS));
  if (!http->is_valid()) {
    return Errorf("devserver: %s", tlsError.empty() ? std::string("cannot set up TLS") : tlsError);
  }

  http->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  http->set_keep_alive_max_count(1000);
  // stop() waits for idle kept-alive connections to time out; keep that short.
  http->set_keep_alive_timeout(2);
  http->set_read_timeout(30);
  http->set_write_timeout(30);
  // A reply goes out as several writes (head, then body); with Nagle's
  // algorithm on, the second waits for the client's delayed ACK, about 40 ms
  // per request, which makes a build of many small files crawl.
  http->set_tcp_nodelay(true);
  // The library's default would share the port with another server already
  // listening there (SO_REUSEPORT); a taken port must be an error instead.
  http->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  setUpReplies(*http);
  if (opts_.log) {
    auto log = opts_.log;
    http->set_logger([log](const httplib::Request& req, const httplib::Response& res) {
      size_t bytes = res.content_provider_ ? res.content_length_ : res.body.size();
      log(format("%s %s %d %d", req.method, req.path, res.status, bytes));
    });
  }

  int port = opts_.port;
  if (port == 0) {
    port = http->bind_to_any_port("127.0.0.1");
  } else if (!http->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return Errorf("devserver: cannot listen on 127.0.0.1:%d", opts_.port);

  // The routes come once the port, and so the origin they hand out, is known.
  std::string origin = opts_.origin;
  if (origin.empty())
    origin = format("https://%s:%d", opts_.publicHost.empty() ? std::string("127.0.0.1") : opts_.publicHost, port);
  auto accounts = std::make_unique<AccountServer>(*accountStore, opts_.dataDir, origin, opts_.accounts);
  ChannelPolicy policy;
  AccountServer* gate = accounts.get();
  policy.allows = [gate](const std::string& channel, const std::string& token) {
    return gate->patchAllows(token, channel);
  };
  policy.accountsOrigin = origin;
  policy.caCert = opts_.caCertPem;
  auto update = std::make_unique<UpdateServer>(*store, opts_.adminToken, std::move(policy), opts_.blobsUrl);
  auto website = std::make_unique<WebsiteServer>(opts_.dataDir, origin);
  update->install(*http);
  accounts->install(*http);
  website->install(*http);

  store_ = std::move(store);
  accountStore_ = std::move(accountStore);
  update_ = std::move(update);
  accounts_ = std::move(accounts);
  website_ = std::move(website);
  http_ = std::move(http);
  port_ = port;
  origin_ = std::move(origin);

  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    // A client that goes away mid-reply must not end the process with
    // SIGPIPE; the worker threads the server starts inherit this mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    http_->listen_after_bind();
    ended->store(true);
  });
  while (!http_->is_running()) {
    if (ended->load()) {
      stop();
      return Errorf("devserver: serving on 127.0.0.1:%d ended at once", port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (boundPort) *boundPort = port;
  return {};
}

void DevServer::stop() {
  if (!http_) return;
  http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
  update_.reset();
  accounts_.reset();
  website_.reset();
  store_.reset();
  accountStore_.reset();
}

}  // namespace ost::devserver
