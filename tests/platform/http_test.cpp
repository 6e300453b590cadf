#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http.h"
#include "tests/testing/server.h"

namespace {

using namespace std::chrono_literals;
using ost::Context;
using ost::Error;
using ost::http::Client;
using ost::http::Headers;
using ost::http::NewHTTPClient;
using ost::http::Reader;
using ost::http::ReadResult;
using ost::http::Request;
using ost::http::Response;
using ost::testing::RawConn;
using ost::testing::RawServer;
using ost::testing::TestServer;
using ost::testing::testCA;

std::shared_ptr<Client> trustingClient(ost::http::Options opts = {}) {
  return NewHTTPClient(testCA().certPem, opts);
}

Request get(std::string url, Headers headers = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// A whole exchange: the send error, or the response with its body read.
struct Fetched {
  Error err;
  int status = 0;
  std::string statusText;
  std::string body;
  std::unique_ptr<Response> resp;
};

Fetched fetch(Client& client, const Request& req, const Context& ctx = Context::Background()) {
  Fetched f;
  f.err = client.send(ctx, req, f.resp);
  if (f.err) return f;
  f.status = f.resp->status();
  f.statusText = f.resp->statusText();
  f.err = ost::http::readAll(*f.resp, f.body);
  return f;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A body of `size` bytes produced in pieces of `piece` bytes, each call
// optionally delayed; byte i is i % 251.
class PatternReader : public Reader {
 public:
  PatternReader(size_t size, size_t piece, std::chrono::milliseconds delay = 0ms)
      : size_(size), piece_(piece), delay_(delay) {}
  ReadResult read(char* buf, size_t n) override {
    if (pos_ == size_) return {0, ost::ErrEOF};
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
    size_t k = std::min({n, piece_, size_ - pos_});
    for (size_t i = 0; i < k; i++) buf[i] = char((pos_ + i) % 251);
    pos_ += k;
    return {k, {}};
  }

 private:
  size_t size_, piece_, pos_ = 0;
  std::chrono::milliseconds delay_;
};

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = char(i % 251);
  return s;
}

void helloHandler(TestServer& s) {
  s.http().Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
}

// ---- trust and TLS ----

TEST(HTTPClient, TrustsSystemRootsPlusGivenCAOnly) {
  ost::certs::KeyPair otherCA, otherServer;
  ASSERT_FALSE(ost::certs::makeCA("Other CA", otherCA));
  ASSERT_FALSE(ost::certs::makeServerCert(otherCA, otherServer));

  TestServer ours;
  helloHandler(ours);
  ours.start();
  TestServer foreign(otherServer);
  helloHandler(foreign);
  foreign.start();
  TestServer tls11([](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(&ctx, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(&ctx, "DEFAULT:@SECLEVEL=0");
  });
  helloHandler(tls11);
  tls11.start();

  struct Case {
    const char* name;
    std::string pem;
    TestServer* server;
    const char* refusal;  // part of the error text; null when accepted
  } cases[] = {
      {"signed by the given CA", testCA().certPem, &ours, nullptr},
      {"given CA second in the PEM", otherCA.certPem + testCA().certPem, &ours, nullptr},
      {"signed by another CA", testCA().certPem, &foreign, "certificate"},
      {"no CA given", "", &ours, "certificate"},
      {"PEM without certificates", "no certificate here\n", &ours, "certificate"},
      {"server offers only TLS 1.1", testCA().certPem, &tls11, "protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewHTTPClient(c.pem);
    std::string url = c.server->base() + "/hello";
    Fetched f = fetch(*client, get(url));
    if (!c.refusal) {
      ASSERT_FALSE(f.err) << f.err.text();
      EXPECT_EQ(f.body, "hello");
    } else {
      ASSERT_TRUE(f.err);
      EXPECT_EQ(f.err.text().rfind("Get \"" + url + "\": ", 0), 0u) << f.err.text();
      EXPECT_TRUE(contains(f.err.text(), c.refusal)) << f.err.text();
    }
  }
}

TEST(HTTPClient, RefusesRequestsItCannotSend) {
  auto client = trustingClient();
  struct Case {
    std::string method, url;
    Headers headers;
    std::string text;
  } cases[] = {
      {"GET", "", {}, R"(Get "": unsupported protocol scheme "")"},
      {"GET", "/v1/channels/live", {}, R"(Get "/v1/channels/live": unsupported protocol scheme "")"},
      {"PUT", "ftp://127.0.0.1/x", {}, R"(Put "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"POST", "http://127.0.0.1:1/x", {},
       R"(Post "http://127.0.0.1:1/x": plain http refused: the address must start with https://)"},
      {"GET", "HTTP://127.0.0.1:1/x", {},
       R"(Get "HTTP://127.0.0.1:1/x": plain http refused: the address must start with https://)"},
      {"GE T", "https://127.0.0.1:1/x", {}, R"(net/http: invalid method "GE T")"},
      {"GET", "https://127.0.0.1:1/x", {{"X-A", "1\r\nX-B: 2"}},
       R"(Get "https://127.0.0.1:1/x": net/http: invalid header field value for "X-A")"},
      {"GET", "https://127.0.0.1:1/x", {{"X A", "1"}},
       R"(Get "https://127.0.0.1:1/x": net/http: invalid header field name "X A")"},
  };
  for (const Case& c : cases) {
    Request req = get(c.url, c.headers);
    req.method = c.method;
    std::unique_ptr<Response> resp;
    Error err = client->send(Context::Background(), req, resp);
    EXPECT_EQ(err.text(), c.text);
    EXPECT_FALSE(resp);
  }
}

// ---- what goes on the wire ----

// The request head as the server received it, and the body after it.
struct Captured {
  std::string head, body;
};

// The request line, then the header lines in sorted order.
std::vector<std::string> headLines(const std::string& head) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(head.substr(at, end - at));
  if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
  return lines;
}

TEST(HTTPClient, SendsOnlyTheGivenHeaders) {
  std::mutex mu;
  Captured got;
  RawServer server([&](RawConn& c) {
    std::string head = c.readHead();
    std::string body;
    size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) body = c.read(std::stoul(head.substr(cl + 16)));
    if (contains(head, "Transfer-Encoding: chunked")) {
      // Enough for the small bodies here: read up to the last chunk.
      while (!contains(body, "0\r\n\r\n")) {
        std::string b = c.read(1);
        if (b.empty()) break;
        body += b;
      }
    }
    {
      std::lock_guard lock(mu);
      got = {head, body};
    }
    // One request a connection: said, so that the client never sends the
    // next one on a connection this server is closing.
    c.write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  std::string hostLine = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";

  struct Case {
    const char* method;
    const char* body;  // null: none
    std::int64_t length;
    std::string head;  // without the request and Host lines
    std::string sentBody;
  } cases[] = {
      {"GET", nullptr, -1, "X-A: 1\r\n\r\n", ""},
      {"GET", "ignored", 7, "X-A: 1\r\n\r\n", ""},
      {"DELETE", nullptr, -1, "X-A: 1\r\n\r\n", ""},
      {"POST", nullptr, -1, "X-A: 1\r\nContent-Length: 0\r\n\r\n", ""},
      {"PUT", "abc", 3, "X-A: 1\r\nContent-Length: 3\r\n\r\n", "abc"},
      {"POST", "abc", -1, "X-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n"},
  };
  auto client = trustingClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.body ? c.body : "(no body)"));
    Request req = get(server.base() + "/p?q=1", {{"X-A", "1"}});
    req.method = c.method;
    ost::http::BytesReader body(c.body ? c.body : "");
    if (c.body) req.body = &body;
    req.contentLength = c.length;
    Fetched f = fetch(*client, req);
    ASSERT_FALSE(f.err) << f.err.text();
    EXPECT_EQ(f.status, 204);
    std::lock_guard lock(mu);
    EXPECT_EQ(headLines(got.head), headLines(std::string(c.method) + " /p?q=1 HTTP/1.1\r\n" + hostLine + c.head));
    EXPECT_EQ(got.body, c.sentBody);
  }
}

TEST(HTTPClient, StreamsAPutBodyWithItsDeclaredLength) {
  TestServer server;
  std::string gotLength, gotBody;
  server.http().Put("/up", [&](const httplib::Request& req, httplib::Response& r) {
    gotLength = req.get_header_value("Content-Length");
    gotBody = req.body;
    r.status = 201;
  });
  server.start();

  const size_t size = 3 * 1024 * 1024 + 17;
  PatternReader body(size, 10007);
  Request req = get(server.base() + "/up");
  req.method = "PUT";
  req.body = &body;
  req.contentLength = std::int64_t(size);
  Fetched f = fetch(*trustingClient(), req);
  ASSERT_FALSE(f.err) << f.err.text();
  EXPECT_EQ(f.status, 201);
  EXPECT_EQ(gotLength, std::to_string(size));
  EXPECT_TRUE(gotBody == pattern(size)) << "body of " << gotBody.size() << " bytes differs";
}

TEST(HTTPClient, SendsExactlyTheDeclaredLength) {
  // What each connection received after its request head, once the client let go.
  std::mutex mu;
  std::vector<std::string> received;
  RawServer server([&](RawConn& c) {
    // The head may never come: the client can stop before it sends a byte.
    c.readHead();
    std::string rest;
    for (std::string b; !(b = c.read(1)).empty();) rest += b;
    std::lock_guard lock(mu);
    received.push_back(rest);
  });
  struct Case {
    const char* name;
    std::string body;
    std::int64_t declared;
    std::string error;
  } cases[] = {
      {"longer than declared", "abcdef", 3, "the request body is longer than its declared 3 bytes"},
      {"one byte longer", "abcd", 3, "the request body is longer than its declared 3 bytes"},
      {"shorter than declared", "ab", 3, "the request body ended after 2 of its declared 3 bytes"},
      {"empty but declared", "", 5, "the request body ended after 0 of its declared 5 bytes"},
  };
  auto client = trustingClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get(server.base() + "/up");
    req.method = "PUT";
    ost::http::BytesReader body(c.body);
    req.body = &body;
    req.contentLength = c.declared;
    std::unique_ptr<Response> resp;
    Error err = client->send(Context::Background(), req, resp);
    EXPECT_EQ(err.text(), "Put \"" + server.base() + "/up\": " + c.error);
  }
  // The server's side of every connection ends once the client let go.
  auto ended = [&] {
    std::lock_guard lock(mu);
    return received.size();
  };
  for (int i = 0; i < 500 && ended() < std::size(cases); i++) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), std::size(cases));
  for (const std::string& r : received) {
    // Never all of a body that was not the declared one, and never bytes past it.
    EXPECT_LT(r.size(), 3u) << r;
  }
}

TEST(HTTPClient, RangeAndStatusTextPassThrough) {
  TestServer server;
  server.http().Get("/digits", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("0123456789", "application/octet-stream");
  });
  server.start();
  Fetched f = fetch(*trustingClient(), get(server.base() + "/digits", {{"Range", "bytes=2-5"}}));
  ASSERT_FALSE(f.err) << f.err.text();
  EXPECT_EQ(f.status, 206);
  EXPECT_EQ(f.statusText, "206 Partial Content");
  EXPECT_EQ(f.body, "2345");
}

TEST(HTTPClient, StatusTextIsTheServersOwn) {
  std::string answer;
  RawServer server([&](RawConn& c) {
    c.readHead();
    c.write(answer);
  });
  struct Case {
    std::string head;
    int status;
    std::string text;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 403 Go Away Now\r\n", 403, "403 Go Away Now"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n", 201, "201 Created"},
  };
  auto client = trustingClient();
  for (const Case& c : cases) {
    answer = c.head + "X-Seen: yes\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    Fetched f = fetch(*client, get(server.base() + "/s"));
    ASSERT_FALSE(f.err) << f.err.text();
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.statusText, c.text);
    EXPECT_EQ(f.resp->header("x-seen"), "yes");
    EXPECT_EQ(f.body, "ok");
  }
}

// ---- redirects ----

TEST(HTTPClient, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD auth token body" per request to /echo
  auto echo = [&](const httplib::Request& req, httplib::Response& r) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.get_header_value("Authorization") + " " +
                   req.get_header_value("X-Patch-Token") + " " + req.body);
    r.set_content("echo", "text/plain");
  };
  TestServer other;
  other.http().Get("/echo", echo);
  other.start();
  TestServer origin;
  origin.http().Get("/echo", echo);
  origin.http().Post("/echo", echo);
  origin.http().Put("/echo", echo);
  auto redirect = [](int status, std::string to) {
    return [status, to](const httplib::Request&, httplib::Response& r) {
      r.status = status;
      r.set_header("Location", to);
    };
  };
  origin.http().Get("/same", redirect(302, "/echo"));
  origin.http().Get("/away", redirect(301, other.base() + "/echo"));
  origin.http().Post("/303", redirect(303, "echo"));
  origin.http().Put("/307", redirect(307, "/echo"));
  origin.start();

  struct Case {
    const char* method;
    const char* path;
    bool replayable;
    int status;      // of the final response
    std::string at;  // what /echo saw, "" when it was not reached
  } cases[] = {
      {"GET", "/same", false, 200, "GET Bearer t p "},
      {"GET", "/away", false, 200, "GET   "},
      {"POST", "/303", false, 200, "GET Bearer t p "},
      {"PUT", "/307", true, 200, "PUT Bearer t p data"},
      {"PUT", "/307", false, 307, ""},
  };
  auto client = trustingClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    seen.clear();
    Request req = get(origin.base() + c.path, {{"Authorization", "Bearer t"}, {"X-Patch-Token", "p"}});
    req.method = c.method;
    ost::http::BytesReader body("data");
    if (std::string(c.method) != "GET") {
      req.body = &body;
      req.contentLength = 4;
      req.bodyReplayable = c.replayable;
      req.bodyBytes = "data";
    }
    Fetched f = fetch(*client, req);
    ASSERT_FALSE(f.err) << f.err.text();
    EXPECT_EQ(f.status, c.status);
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.at.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.at});
    if (!c.at.empty()) {
      EXPECT_EQ(f.resp->url(), (contains(c.path, "away") ? other.base() : origin.base()) + "/echo");
    }
  }
}

TEST(HTTPClient, RedirectsNeverTakeTheBodyToAnotherOrigin) {
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD body" of every request the other origin got
  TestServer other;
  auto record = [&](const httplib::Request& req, httplib::Response& r) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.body);
    r.set_content("took it", "text/plain");
  };
  other.http().Get("/x", record);
  other.http().Post("/x", record);
  other.start();
  TestServer origin;
  origin.http().Post(R"(/(\d+))", [&](const httplib::Request& req, httplib::Response& r) {
    r.status = std::stoi(req.matches[1]);
    r.set_header("Location", other.base() + "/x");
  });
  origin.start();

  struct Case {
    int status;
    bool refused;
    std::string arrived;  // what the other origin got, "" for nothing
  } cases[] = {
      {307, true, ""},
      {308, true, ""},
      // These turn the request into a GET without the body.
      {303, false, "GET "},
      {302, false, "GET "},
  };
  auto client = trustingClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    Request req = get(origin.base() + "/" + std::to_string(c.status));
    req.method = "POST";
    req.bodyReplayable = true;
    req.bodyBytes = R"({"password":"secret"})";
    req.contentLength = std::int64_t(req.bodyBytes.size());
    Fetched f = fetch(*client, req);
    if (c.refused) {
      EXPECT_EQ(f.err.text(), "Post \"" + other.base() + "/x\": a " + std::to_string(c.status) +
                                  " redirect to another origin refused: the request body is not sent there");
    } else {
      ASSERT_FALSE(f.err) << f.err.text();
      EXPECT_EQ(f.body, "took it");
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.arrived.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.arrived});
  }
}

TEST(HTTPClient, RefusesRedirectToPlainHTTP) {
  httplib::Server plain;
  std::atomic<int> hits{0};
  plain.Get("/x", [&](const httplib::Request&, httplib::Response&) { hits++; });
  int plainPort = plain.bind_to_any_port("127.0.0.1");
  std::thread t([&] { plain.listen_after_bind(); });
  std::string target = "http://127.0.0.1:" + std::to_string(plainPort) + "/x";

  TestServer server;
  server.http().Get("/r", [&](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", target);
  });
  server.start();
  Fetched f = fetch(*trustingClient(), get(server.base() + "/r"));
  plain.stop();
  t.join();
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text(), "Get \"" + target + "\": redirect to a non-https URL refused");
  EXPECT_EQ(hits.load(), 0);
}

TEST(HTTPClient, FollowsAtMostTenRequestsInARow) {
  TestServer server;
  std::atomic<int> requests{0};
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  server.http().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& r) {
    requests++;
    int n = std::stoi(req.matches[1]);
    if (n == 0) return r.set_content("landed", "text/plain");
    r.status = 302;
    r.set_header("Location", "/hop/" + std::to_string(n - 1));
  });
  server.start();
  auto client = trustingClient();

  Fetched ok = fetch(*client, get(server.base() + "/hop/9"));
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.body, "landed");
  EXPECT_EQ(requests.load(), 10);

  requests = 0;
  Fetched f = fetch(*client, get(server.base() + "/hop/10"));
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text(), "Get \"/hop/0\": stopped after 10 redirects");
  EXPECT_EQ(requests.load(), 10);
}

// ---- time-out and cancellation ----

TEST(HTTPClient, HeaderTimeoutCountsFromTheSentRequestToTheHeaders) {
  RawServer silent([](RawConn& c) {
    c.readHead();
    c.waitClosed();
  });
  // Headers at once, the body after twice the time-out.
  RawServer slowBody([](RawConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    std::this_thread::sleep_for(600ms);
    c.write("body");
  });
  // Answers once the whole (slowly sent) body arrived.
  RawServer afterBody([](RawConn& c) {
    std::string head = c.readHead();
    c.read(5);
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
  });

  auto client = trustingClient({.headerTimeout = 300ms});
  Fetched f = fetch(*client, get(silent.base() + "/slow"));
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text(), "Get \"" + silent.base() + "/slow\": net/http: timeout awaiting response headers");

  f = fetch(*client, get(slowBody.base() + "/x"));
  ASSERT_FALSE(f.err) << f.err.text();
  EXPECT_EQ(f.body, "body");

  PatternReader slowUpload(5, 1, 150ms);  // 750 ms to send
  Request put = get(afterBody.base() + "/x");
  put.method = "PUT";
  put.body = &slowUpload;
  put.contentLength = 5;
  f = fetch(*client, put);
  ASSERT_FALSE(f.err) << f.err.text();
  EXPECT_EQ(f.body, "body");
}

TEST(HTTPClient, ContextEndsTheExchange) {
  RawServer silent([](RawConn& c) {
    c.readHead();
    c.waitClosed();
  });
  RawServer stalledBody([](RawConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst");
    c.waitClosed();
  });
  auto client = trustingClient();

  struct Case {
    const char* name;
    bool midBody;
    bool deadline;
  } cases[] = {
      {"cancel before the headers", false, false},
      {"deadline before the headers", false, true},
      {"cancel in the body", true, false},
      {"deadline in the body", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.deadline ? Context::Background().WithTimeout(200ms) : Context::Background().WithCancel();
    std::thread canceller;
    if (!c.deadline) canceller = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
      });
    const ost::Error& want = c.deadline ? ost::ErrDeadlineExceeded : ost::ErrCanceled;
    std::string url = (c.midBody ? stalledBody.base() : silent.base()) + "/x";
    std::unique_ptr<Response> resp;
    Error err = client->send(ctx, get(url), resp);
    if (c.midBody) {
      ASSERT_FALSE(err) << err.text();
      char buf[100];
      ReadResult r = resp->read(buf, sizeof buf);
      EXPECT_EQ(std::string(buf, r.n), "first");
      do r = resp->read(buf, sizeof buf);
      while (!r.err && r.n == 0);
      err = r.err;
    }
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(ost::is(err, want)) << err.text();
    if (!c.midBody) {
      EXPECT_EQ(err.text(), "Get \"" + url + "\": " + want.text());
    }
  }
}

TEST(HTTPClient, ReadsEveryBodyFraming) {
  const std::string body = pattern(1 << 20);
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 50000) {
    std::string piece = body.substr(at, 50000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += size + std::string("\r\n") + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body},
  };
  auto client = trustingClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConn& conn) {
      conn.readHead();
      conn.write(c.answer);
    });
    Fetched f = fetch(*client, get(server.base() + "/x"));
    ASSERT_FALSE(f.err) << f.err.text();
    EXPECT_TRUE(f.body == body) << "got " << f.body.size() << " bytes";
  }
}

TEST(HTTPClient, AStallEndsTheTransferASlowOneDoesNot) {
  using namespace std::chrono;
  const auto stall = 300ms;
  const std::string stalled = "the transfer stalled: no byte moved for 300ms";
  const std::string letters = "abcdefghijkl";
  // More than the client buffers while its caller is not reading.
  const std::string large = pattern(1 << 20);
  auto headFor = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  std::atomic<bool> done{false};
  struct Case {
    const char* name;
    std::function<void(RawConn&)> serve;
    size_t upload;                // request body bytes (PUT); 0 for a GET
    milliseconds uploadPause{0};  // before each byte of the upload
    milliseconds readerPause{0};  // the caller's own pause between the headers and the body
    std::string error;            // "" when the transfer must succeed
    std::string body;             // what then arrives
  } cases[] = {
      {"stalls in the body",
       [&](RawConn& c) {
         c.readHead();
         c.write(headFor(letters) + "abc");
         c.waitClosed();
       },
       0, 0ms, 0ms, stalled, ""},
      {"stalls before the first body byte",
       [&](RawConn& c) {
         c.readHead();
         c.write(headFor(letters));
         c.waitClosed();
       },
       0, 0ms, 0ms, stalled, ""},
      {"reads no byte of a large upload",
       [&](RawConn& c) {
         c.readHead();
         // Waits without reading, so that the request body piles up unread.
         while (!done) std::this_thread::sleep_for(10ms);
       },
       64u << 20, 0ms, 0ms, stalled, ""},
      {"a slow body, one byte at a time",
       [&](RawConn& c) {
         c.readHead();
         c.write(headFor(letters));
         for (char ch : letters) {
           std::this_thread::sleep_for(stall / 3);
           if (!c.write(std::string(1, ch))) return;
         }
       },
       0, 0ms, 0ms, "", letters},
      {"a slow upload, one byte at a time",
       [&](RawConn& c) {
         c.readHead();
         c.read(8);
         c.write(headFor(letters) + letters);
       },
       8, stall / 3, 0ms, "", letters},
      {"the caller waits longer than the stall before it reads",
       [&](RawConn& c) {
         c.readHead();
         c.write(headFor(large));
         std::this_thread::sleep_for(stall / 6);
         c.write(large);
         c.waitClosed();
       },
       0, 0ms, 3 * stall, "", large},
  };
  auto client = trustingClient({.stallTimeout = stall});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done = false;
    RawServer server(c.serve);
    Request req = get(server.base() + "/x");
    PatternReader upload(c.upload, c.uploadPause > 0ms ? 1 : 1 << 20, c.uploadPause);
    if (c.upload) {
      req.method = "PUT";
      req.body = &upload;
      req.contentLength = std::int64_t(c.upload);
    }
    std::unique_ptr<Response> resp;
    Error err = client->send(Context::Background(), req, resp);
    std::string body;
    if (!err) {
      std::this_thread::sleep_for(c.readerPause);
      err = ost::http::readAll(*resp, body);
    }
    done = true;
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_TRUE(body == c.body) << body.size() << " bytes arrived";
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(contains(err.text(), c.error)) << err.text();
    }
  }
}

// ---- broken bodies ----

TEST(HTTPClient, BrokenBodiesAreErrorsNotEOF) {
  struct Case {
    const char* name;
    std::string answer;
    bool reset;  // else a clean TLS close
  } cases[] = {
      {"shorter than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x'), false},
      {"chunked without the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nxxxxx\r\n", false},
      {"reset mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'), true},
  };
  auto client = trustingClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConn& conn) {
      conn.readHead();
      conn.write(c.answer);
      std::this_thread::sleep_for(50ms);
      c.reset ? conn.reset() : conn.close();
    });
    Fetched f = fetch(*client, get(server.base() + "/x"));
    ASSERT_TRUE(f.err);
    EXPECT_FALSE(ost::is(f.err, ost::ErrEOF)) << f.err.text();
    EXPECT_EQ(f.status, 200);
  }
}

// ---- streaming, reuse, concurrency ----

// The peak resident memory of this process in KiB.
long peakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(HTTPClient, StreamsALargeBodyInBoundedChunks) {
  const size_t size = 64u << 20;
  TestServer server;
  server.http().Get("/big", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content_provider(size, "application/octet-stream",
                           [](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::string piece(std::min<size_t>(length, 1 << 16), '\0');
                             for (size_t i = 0; i < piece.size(); i++) piece[i] = char((offset + i) % 251);
                             sink.write(piece.data(), piece.size());
                             return true;
                           });
  });
  server.start();

  long before = peakRSSKiB();
  std::unique_ptr<Response> resp;
  ASSERT_FALSE(trustingClient()->send(Context::Background(), get(server.base() + "/big"), resp));
  std::vector<char> buf(32 * 1024);
  size_t total = 0, biggest = 0;
  bool same = true;
  for (;;) {
    ReadResult r = resp->read(buf.data(), buf.size());
    biggest = std::max(biggest, r.n);
    for (size_t i = 0; i < r.n && same; i++) same = buf[i] == char((total + i) % 251);
    total += r.n;
    if (r.err) {
      EXPECT_TRUE(ost::is(r.err, ost::ErrEOF)) << r.err.text();
      break;
    }
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(same);
  EXPECT_EQ(biggest, buf.size());
  // Holding the body would raise the peak by 64 MiB.
  EXPECT_LT(peakRSSKiB() - before, 16 * 1024);
}

TEST(HTTPClient, ReusesConnectionsAcrossThreads) {
  TestServer server;
  server.http().set_keep_alive_max_count(1000);
  std::mutex mu;
  std::set<int> clientPorts;  // one per connection
  server.http().Get("/n", [&](const httplib::Request& req, httplib::Response& r) {
    {
      std::lock_guard lock(mu);
      clientPorts.insert(req.remote_port);
    }
    r.set_content(req.get_param_value("i"), "text/plain");
  });
  server.start();
  auto client = trustingClient();

  for (int i = 0; i < 5; i++) {
    Fetched f = fetch(*client, get(server.base() + "/n?i=" + std::to_string(i)));
    ASSERT_FALSE(f.err) << f.err.text();
    EXPECT_EQ(f.body, std::to_string(i));
  }
  EXPECT_EQ(clientPorts.size(), 1u) << "sequential requests use one connection";

  // A body left unread costs its connection, nothing more.
  std::unique_ptr<Response> abandoned;
  ASSERT_FALSE(client->send(Context::Background(), get(server.base() + "/n?i=x"), abandoned));
  abandoned.reset();

  const int threads = 4, each = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; i++) {
        std::string id = std::to_string(t * 100 + i);
        Fetched f = fetch(*client, get(server.base() + "/n?i=" + id));
        if (!f.err && f.body == id) good++;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(good.load(), threads * each);
  std::lock_guard lock(mu);
  // The first connection, the abandoned one's, and at most one per thread.
  EXPECT_LE(clientPorts.size(), size_t(1 + threads));
}

}  // namespace
