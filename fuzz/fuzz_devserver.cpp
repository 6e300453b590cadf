// The development server's request readers: whole HTTP requests (one or
// several on a kept-alive connection) handed to its routes in process, over a
// server with a published build. Every request is answered with a whole
// reply: a status, a body of the length it declares, JSON that parses where
// the reply says JSON, a range reply that matches its Content-Range, and no
// failure of the server's own (500).
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "patcher/api/json_util.h"
#include "platform/crypto.h"
#include "tools/devserver/account_server.h"
#include "tools/devserver/account_store.h"
#include "tools/devserver/devserver.h"
#include "tools/devserver/store.h"
#include "tools/devserver/update_server.h"
#include "tools/devserver/website_server.h"

using namespace ost;
using namespace ost::devserver;
namespace fs = std::filesystem;

namespace {

// Feeds fuzz input through the real route handlers without a network. LLVMFuzzerInitialize builds
// the stores and servers once and publishes a build through serve(), the same path that each fuzz
// input then takes. serve() lets the HTTP library parse requests from a BytesStream and collects
// the reply bytes, while the logger notes each request in `served`. checkReplies() then walks
// those bytes and the notes side by side. Stores and servers live on between inputs, so a change
// made by one input is still there for the next.
constexpr const char* kAdminToken = "fuzz-admin-token";
// Twelve bytes; the manifest published at startup states that size, and range replies are compared
// with this text.
constexpr const char* kBlob = "hello, fuzz\n";

// A connection whose bytes come from the input, its replies kept.
class BytesStream : public httplib::Stream {
 public:
  explicit BytesStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  // Past the end of the input this copies nothing and returns 0, which the library takes as the
  // end of the connection.
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return ssize_t(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return ssize_t(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 9444;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  bool done() const { return pos_ >= in_.size(); }

  std::string out;

 private:
  // A view, not a copy: the input must outlive the stream.
  std::string_view in_;
  size_t pos_ = 0;
};

// process_request is protected in the library; the using declaration opens it to serve(), so no
// port is bound.
class InProcessServer : public httplib::Server {
 public:
  // The library streams a reply's body only while its listening socket is
  // open; a descriptor of /dev/null stands in for it.
  InProcessServer() { svr_sock_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  // The exchange leaves the field invalid before the base destructor runs, so the closed
  // descriptor is not seen there.
  ~InProcessServer() override { ::close(svr_sock_.exchange(INVALID_SOCKET)); }
  using httplib::Server::process_request;
};

// The method is kept because a reply to HEAD may declare a length yet carry no body, which the
// reply bytes alone do not show.
struct Served {
  std::string method;
  int status;
};

std::string dataDir;
std::unique_ptr<Store> store;
std::unique_ptr<AccountStore> accountStore;
std::unique_ptr<UpdateServer> update;
std::unique_ptr<AccountServer> accounts;
std::unique_ptr<WebsiteServer> website;
std::unique_ptr<InProcessServer> server;
// Filled by the logger while process_request runs and cleared by serve(), so it describes the
// latest serve() call only.
std::vector<Served> served;

// Runs the requests in `bytes`; the raw replies.
std::string serve(std::string_view bytes) {
  BytesStream s(bytes);
  served.clear();
  // At most eight requests per input; bytes after the eighth are left unread, and as nothing is
  // logged for them, checkReplies() expects no reply.
  for (int i = 0; i < 8 && !s.done(); i++) {
    bool closed = false;
    if (!server->process_request(s, false, closed, nullptr) || closed) break;
  }
  return s.out;
}

// The leading line break in the key ties the match to the start of a header line. The name is
// matched case-sensitively, and a missing header gives an empty string.
std::string header(const std::string& head, const char* name) {
  const std::string key = std::string("\r\n") + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// Checks each reply in `out` against the request it answers.
void checkReplies(std::string_view input, const std::string& out) {
  size_t pos = 0;
  // An interim reply to "Expect: 100-continue" has no entry of its own in `served`, so it is
  // skipped before the final reply is read.
  const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const Served& req : served) {
    const std::string where = format("request %q\nreplies %q", input, out);
    while (out.compare(pos, kContinue.size(), kContinue) == 0) pos += kContinue.size();
    FUZZ_CHECK(out.compare(pos, 9, "HTTP/1.1 ") == 0, where);
    const size_t headEnd = out.find("\r\n\r\n", pos);
    FUZZ_CHECK(headEnd != std::string::npos, where);
    // The extra 2 keeps the last header's line break, which header() needs to find where that
    // value ends.
    const std::string head = out.substr(pos, headEnd - pos + 2);
    // The status follows the nine characters of "HTTP/1.1 ".
    const int status = std::atoi(head.c_str() + 9);
    FUZZ_CHECK(status == req.status && status >= 100 && status <= 599 && status != 500, where);
    // Without a Content-Length the body counts as empty, so stray body bytes fail the next status
    // line check or the final one.
    size_t length = 0;
    const std::string declared = header(head, "Content-Length");
    if (!declared.empty()) length = std::strtoull(declared.c_str(), nullptr, 10);
    const size_t bodyStart = headEnd + 4;
    if (req.method == "HEAD") length = 0;
    FUZZ_CHECK(bodyStart + length <= out.size(), where);
    const std::string body = out.substr(bodyStart, length);
    pos = bodyStart + length;

    if (req.method != "HEAD" && header(head, "Content-Type").starts_with("application/json")) {
      patcher::Json j;
      FUZZ_CHECK(!patcher::parseJson(body, j, true) && j.is_object(), where);
    }
    if (status == 206 && req.method != "HEAD") {
      unsigned long long first = 0, last = 0, total = 0;
      const std::string range = header(head, "Content-Range");
      // For example, "bytes 7-10/12" needs a body of 10 - 7 + 1 = 4 bytes, and those must be
      // "fuzz".
      FUZZ_CHECK(std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3 && first <= last &&
                     last < total && body.size() == last - first + 1 &&
                     body == std::string(kBlob).substr(first, last - first + 1),
                 where);
    }
  }
  FUZZ_CHECK(pos == out.size(), format("request %q\nreplies %q: bytes after the last reply", input, out));
}

std::string request(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kAdminToken +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dataDir = fuzz::scratchFolder("fuzz-devserver");
  if (Store::open(dataDir, store) || AccountStore::open(dataDir, accountStore)) std::abort();
  const std::string origin = "https://127.0.0.1:9444";
  accounts = std::make_unique<AccountServer>(*accountStore, dataDir, origin, AccountOptions{});
  ChannelPolicy policy;
  AccountServer* gate = accounts.get();
  // The two arguments change places here; both are strings, so the compiler would not notice a
  // mix-up.
  policy.allows = [gate](const std::string& channel, const std::string& token) {
    return gate->patchAllows(token, channel);
  };
  policy.accountsOrigin = origin;
  update = std::make_unique<UpdateServer>(*store, kAdminToken, std::move(policy));
  website = std::make_unique<WebsiteServer>(dataDir, origin);
  server = std::make_unique<InProcessServer>();
  // As the program sets it up, with a log that names each request here.
  setUpReplies(*server);
  // Set after setUpReplies because the server holds one logger and the last one set wins; without
  // it `served` stays empty.
  server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    served.push_back({req.method, res.status});
  });
  update->install(*server);
  accounts->install(*server);
  website->install(*server);

  // A published build: one blob, its manifest, the live channel.
  const std::string sha = sha256Hex(kBlob);
  const std::string manifest = R"({"version":"1.0.0","exe":"game","files":[{"path":"game","size":12,"sha256":")" + sha +
                               R"("}],"created":"2026-01-01T00:00:00Z"})";
  // The order matters: the manifest names the blob's hash, and the channel names the manifest's
  // version.
  for (const std::string& r : {request("PUT", "/v1/admin/blobs/" + sha, kBlob),
                               request("PUT", "/v1/admin/manifests/1.0.0", manifest),
                               request("PUT", "/v1/admin/channels/live", R"({"channel":"live","version":"1.0.0"})")}) {
    const std::string reply = serve(r);
    // One request must log exactly one reply, with a status from 200 to 299.
    if (served.size() != 1 || served[0].status / 100 != 2) {
      std::fprintf(stderr, "publishing the build failed:\n%s\n", reply.c_str());
      std::abort();
    }
  }
  // Users go before what they use: the HTTP server holds the routes, the update server's policy
  // points at the account server, and the stores are passed to the servers by reference.
  std::atexit([] {
    server.reset();
    website.reset();
    update.reset();
    accounts.reset();
    store.reset();
    accountStore.reset();
    std::error_code ec;
    fs::remove_all(dataDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = serve(input);
  checkReplies(input, out);
  return 0;
}
