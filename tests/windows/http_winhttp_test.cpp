// The WinHTTP client against a real HTTPS server on the loopback
// (https_server.py, started by the ctest fixture beside this program), named
// `localhost` as Wine requires.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text_windows.h"
#include "tests/windows/chain_report.h"

namespace ost::http {
namespace {

using namespace std::chrono_literals;

struct Server {
  std::string port, ca, otherCA, cert;
  std::string url(const std::string& path) const { return "https://localhost:" + port + path; }
};

// What the fixture left in the folder "https" beside this program.
const Server& server() {
  static const Server s = [] {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
    std::string dir = win::narrow(std::wstring_view(buf, n));
    dir = dir.substr(0, dir.find_last_of("\\/")) + "\\https\\";
    Server out;
    EXPECT_FALSE(files::readFile(dir + "port", out.port));
    EXPECT_FALSE(files::readFile(dir + "ca.pem", out.ca));
    EXPECT_FALSE(files::readFile(dir + "other-ca.pem", out.otherCA));
    EXPECT_FALSE(files::readFile(dir + "server.pem", out.cert));
    return out;
  }();
  return s;
}

struct Got {
  Error err;
  int status = 0;
  std::string body, url, xtest;
};

Got get(Client& c, const std::string& url, const Context& ctx = Context::Background()) {
  Got g;
  Request req;
  req.url = url;
  std::unique_ptr<Response> resp;
  g.err = c.send(ctx, req, resp);
  if (g.err) return g;
  g.status = resp->status();
  g.url = resp->url();
  g.xtest = resp->header("x-test");
  g.err = readAll(*resp, g.body);
  return g;
}

class WinHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server().port.empty()) << "no server: run through ctest (fixture WinHttpServer)";
    const std::string refusal = ost::testing::chainRefusal(server().ca, server().cert);
    ASSERT_EQ(refusal, "") << "https_server.py's certificates";
  }
};

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST_F(WinHTTP, TrustsItsCAAndRefusesOthersBeforeSending) {
  struct Case {
    const char* name;
    std::string pem;
    const char* error;  // part of the refusal, or null when trusted
  };
  const Case cases[] = {
      {"our CA", server().ca, nullptr},
      {"another CA", server().otherCA, "tls: certificate signed by unknown authority"},
      // WinHTTP's own check ends the handshake; Wine names no reason.
      {"system roots only", "", "tls: "},
  };
  // The server's log outlives one run: this run's requests carry a mark of their own.
  std::string mark;
  ASSERT_FALSE(randomBytes(6, mark));
  mark = hexEncode(mark);
  int i = 0;
  for (const Case& c : cases) {
    auto client = NewHTTPClient(c.pem);
    Got g = get(*client, server().url("/hello?" + mark + "=" + std::to_string(i++)));
    if (!c.error) {
      ASSERT_FALSE(g.err) << c.name << ": " << g.err.text();
      EXPECT_EQ(g.status, 200);
      EXPECT_EQ(g.body, "hello");
      EXPECT_EQ(g.xtest, "yes");
    } else {
      ASSERT_TRUE(g.err) << c.name;
      EXPECT_NE(g.err.text().find(c.error), std::string::npos) << c.name << ": " << g.err.text();
    }
  }
  // The trusted request reached the server; the one WinHTTP's own check
  // refused ended in the handshake, before a byte of it left.
  Got log = get(*NewHTTPClient(server().ca), server().url("/log"));
  ASSERT_FALSE(log.err) << log.err.text();
  EXPECT_NE(log.body.find("GET /hello?" + mark + "=0"), std::string::npos) << log.body;
  EXPECT_EQ(log.body.find(mark + "=2"), std::string::npos) << log.body;
}

TEST_F(WinHTTP, ARefusedChainSendsNothing) {
  // Our check runs where WinHTTP is about to send and closes the request
  // handle there, which stops the request on Windows.
  if (underWine())
    GTEST_SKIP() << "Wine 8 goes on to send a request whose handle was closed in its SENDING_REQUEST callback, "
                    "so that nothing leaves cannot be shown here";
  std::string mark;
  ASSERT_FALSE(randomBytes(6, mark));
  mark = hexEncode(mark);
  Got g = get(*NewHTTPClient(server().otherCA), server().url("/hello?" + mark + "=token"));
  ASSERT_TRUE(g.err);
  EXPECT_NE(g.err.text().find("tls: certificate signed by unknown authority"), std::string::npos) << g.err.text();
  Got log = get(*NewHTTPClient(server().ca), server().url("/log"));
  ASSERT_FALSE(log.err) << log.err.text();
  EXPECT_EQ(log.body.find(mark), std::string::npos) << log.body;
}

TEST_F(WinHTTP, SendsExactlyTheDeclaredBody) {
  auto client = NewHTTPClient(server().ca);
  struct Case {
    std::int64_t declared;
    const char* want;   // what the server saw, or null
    const char* error;  // part of the error, or null
  } const cases[] = {
      {7, "POST\nauthorization=secret\nlength=7\npayload", nullptr},
      {-1, nullptr, "a request body of unknown length cannot be sent by the Windows client"},
      {10, nullptr, "the request body ended after 7 of its declared 10 bytes"},
      {3, nullptr, "the request body is longer than its declared 3 bytes"},
  };
  for (const auto& c : cases) {
    BytesReader body("payload");
    Request req;
    req.method = "POST";
    req.url = server().url("/echo");
    req.headers = {{"Authorization", "secret"}};
    req.body = &body;
    req.contentLength = c.declared;
    std::unique_ptr<Response> resp;
    Error err = client->send(Context::Background(), req, resp);
    if (c.error) {
      ASSERT_TRUE(err) << c.declared;
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      continue;
    }
    ASSERT_FALSE(err) << c.declared << ": " << err.text();
    std::string got;
    ASSERT_FALSE(readAll(*resp, got));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(WinHTTP, FollowsRedirectsToHTTPSOnly) {
  auto client = NewHTTPClient(server().ca);
  Got g = get(*client, server().url("/redirect?to=/hello"));
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "hello");
  EXPECT_EQ(g.url, server().url("/hello"));
  g = get(*client, server().url("/redirect?to=http://localhost:" + server().port + "/hello"));
  ASSERT_TRUE(g.err);
  EXPECT_NE(g.err.text().find("redirect to a non-https URL refused"), std::string::npos) << g.err.text();
  g = get(*client, "http://localhost:" + server().port + "/hello");
  ASSERT_TRUE(g.err);
  EXPECT_NE(g.err.text().find("plain http refused"), std::string::npos) << g.err.text();
}

// The server holds each of these for 5 s: only the limit or the context ends them sooner, with its own error.
TEST_F(WinHTTP, TimeOutsAndCancellationEndTheWait) {
  Options stall;
  stall.stallTimeout = 500ms;
  Options headers;
  headers.headerTimeout = 500ms;
  struct Case {
    const char* name;
    Options opts;
    const char* path;
    bool cancel;
    const char* error;
  } const cases[] = {
      {"a stalled body", stall, "/stall", false, "the transfer stalled: no byte moved for 500ms"},
      {"late headers", headers, "/slow-headers", false, "net/http: timeout awaiting response headers"},
      {"a cancelled context", Options{}, "/slow-headers", true, "context canceled"},
  };
  for (const Case& c : cases) {
    auto client = NewHTTPClient(server().ca, c.opts);
    Context ctx = Context::Background().WithCancel();
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
      });
    Got g = get(*client, server().url(c.path), ctx);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(g.err) << c.name << " ended with " << g.status << " " << g.body;
    EXPECT_NE(g.err.text().find(c.error), std::string::npos) << c.name << ": " << g.err.text();
  }
}

}  // namespace
}  // namespace ost::http
