// Hostile servers on 127.0.0.1 against the launcher and the patcher module:
// endless bodies, stalls, oversized records and blobs, redirects that would
// carry a password away, plain http, and texts that only look like a 403.
// Each case ends with its sentence within its bound, memory stays flat, and
// nothing is written in a game folder outside ".download" files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "launcher/app.h"
#include "patcher/api/client.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/recording_shell.h"
#include "tests/testing/server.h"
#include "tests/testing/tempdir.h"

namespace ost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawConn;
using testing::RawServer;

// How long a server may stall before the client gives up, in these tests.
constexpr auto kStall = 300ms;
const std::string kStalled = "the transfer stalled: no byte moved for 300ms";
// Far beyond what any case needs when it works; a case still running then has hung.
constexpr auto kBound = 60s;

// Runs `f` on a thread of its own and returns its result. A case still
// running after `bound` has hung: it holds servers and folders that cannot
// be freed under it, so the process ends there.
template <class F>
auto within(std::chrono::seconds bound, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << bound.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  runner.join();
  return result.get();
}

// The peak resident memory of this process in KiB, and a fresh start for it.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---- a server that misbehaves on purpose ----------------------------------------------------------

// Answers one request; true when the connection may serve the next one.
using Handler = std::function<bool(RawConn&)>;

// TLS on 127.0.0.1 with hand-written answers per request target (404 for the
// others), recording the bodies that reached each target.
class HostileServer {
 public:
  void on(const std::string& target, Handler h) {
    std::lock_guard lock(mu_);
    routes_[target] = std::move(h);
  }
  std::string base() const { return raw_.base(); }
  std::vector<std::string> bodies(const std::string& target) {
    std::lock_guard lock(mu_);
    return seen_[target];
  }

 private:
  void serve(RawConn& c) {
    for (;;) {
      const std::string head = c.readHead();
      if (head.empty()) return;
      const size_t sp = head.find(' ');
      const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      std::string body;
      if (size_t at = head.find("Content-Length: "); at != std::string::npos)
        body = c.read(std::stoul(head.substr(at + 16)));
      Handler h;
      {
        std::lock_guard lock(mu_);
        seen_[target].push_back(body);
        if (auto it = routes_.find(target); it != routes_.end()) h = it->second;
      }
      if (!h) h = reply(404, "Not Found", "text/plain", "");
      if (!h(c)) return;
    }
  }

 public:
  static Handler reply(int status, std::string reason, std::string type, std::string body,
                       std::string extraHeaders = "") {
    return [=](RawConn& c) {
      return c.write("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body);
    };
  }
  static Handler json(std::string body) { return reply(200, "OK", "application/json", std::move(body)); }
  // A 200 whose body starts with `prefix` and never ends.
  static Handler endless(std::string type, std::string prefix) {
    return [=](RawConn& c) {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n" + prefix);
      const std::string blanks(64 * 1024, ' ');
      while (c.write(blanks)) {
      }
      return false;
    };
  }
  // Headers announcing `length` bytes, then `prefix`, then nothing more.
  static Handler stalled(std::string type, size_t length, std::string prefix) {
    return [=](RawConn& c) {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
              "\r\n\r\n" + prefix);
      c.waitClosed();
      return false;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, std::vector<std::string>> seen_;
  // Last: it serves only once the routes exist.
  RawServer raw_{[this](RawConn& c) { serve(c); }};
};

// A plain TCP listener that counts who connects and what they send.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~PlainListener() { ::close(fd_); }
  // Whoever knocked so far.
  int connections() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; n++) ::close(c);
    return n;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The "live" record naming `accounts` as the account service.
std::string liveRecord(const std::string& accounts, const std::string& version = "1") {
  return R"({"channel":"live","version":")" + version + R"(","server_config":"[accounts]\nurl = \")" + accounts +
         R"(\"\n"})";
}

// Every test here: a fresh launcher home, clients that give up after kStall.
class Hostile : public testing::LauncherEnv {
 protected:
  void SetUp() override {
    LauncherEnv::SetUp();
    saved_ = http::defaultStallTimeout();
    http::setDefaultStallTimeoutForTests(kStall);
  }
  void TearDown() override {
    http::setDefaultStallTimeoutForTests(saved_);
    LauncherEnv::TearDown();
  }
  std::unique_ptr<launcher::App> appFor(const HostileServer& server) {
    set("OSTREVAN_PATCHER_URL", server.base());
    return newApp();
  }

 private:
  std::chrono::milliseconds saved_{};
};

// ---- the update server's records ----------------------------------------------------------------

TEST_F(Hostile, ChannelRecordsEndWithTheirSentence) {
  const std::string prefix = "The update server cannot be reached: patcher GET /v1/channels/live: ";
  struct Case {
    const char* name;
    Handler record;
    std::string error;
  } cases[] = {
      {"a record that never ends", HostileServer::endless("application/json", R"({"channel":"live")"),
       prefix + "the reply is larger than 1 MiB"},
      {"a record that stops part-way", HostileServer::stalled("application/json", 1000, R"({"channel":)"),
       prefix + kStalled},
      {"a record that never starts", HostileServer::stalled("application/json", 1000, ""), prefix + kStalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server;
    server.on("/v1/channels/live", c.record);
    auto app = appFor(server);
    resetPeak();
    const long before = peakKiB();
    // Start asks for the record to find the account service; State for the selected channel.
    EXPECT_EQ(within(kBound, [&] { return app->Start().Error; }), c.error);
    EXPECT_EQ(within(kBound, [&] { return app->State().Error; }), c.error);
    EXPECT_LT(peakKiB() - before, 32 * 1024) << "KiB more at the peak";
  }
}

TEST_F(Hostile, AManifestThatNeverEndsStopsAtItsCap) {
  HostileServer server;
  server.on("/v1/manifests/1", HostileServer::endless("application/json", R"({"version":"1","files":[])"));
  patcher::Client client(server.base(), http::NewHTTPClient(testing::testCA().certPem));
  resetPeak();
  const long before = peakKiB();
  Error err = within(kBound, [&] {
    patcher::Manifest m;
    return client.Manifest(Context::Background(), "1", m);
  });
  EXPECT_EQ(err.text(), "patcher GET /v1/manifests/1: the reply is larger than 64 MiB");
  // The cap's worth, while growing, and nothing like the gigabytes an endless reply would take.
  EXPECT_LT(peakKiB() - before, 256 * 1024) << "KiB more at the peak";
}

TEST_F(Hostile, DiscoveryHasTheDeadlineOfState) {
  // A record that keeps moving, one byte at a time: never a stall, its cap
  // hours away. Only the deadline ends the wait (shortened here from its 15 s).
  const auto saved = launcher::serverDeadline();
  launcher::setServerDeadlineForTests(3s);
  std::atomic<bool> over{false};
  HostileServer server;
  server.on("/v1/channels/live", [&](RawConn& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{");
    while (!over && c.write(" ")) std::this_thread::sleep_for(kStall / 3);
    return false;
  });
  auto app = appFor(server);
  const std::string error = within(kBound, [&] { return app->Start().Error; });
  over = true;
  launcher::setServerDeadlineForTests(saved);
  EXPECT_EQ(error, "The update server cannot be reached: patcher GET /v1/channels/live: context deadline exceeded");
}

TEST_F(Hostile, NoAccessOnlyForAReal403) {
  HostileServer server;
  const std::string accounts = server.base();
  // A port where nothing listens whose number holds "403".
  const std::string refused = "https://127.0.0.1:40300";
  struct Case {
    const char* name;
    Handler record;
    std::string base;
    std::string error;
  } cases[] = {
      {"403", HostileServer::reply(403, "Forbidden", "text/plain", "channel \"live\" needs a patch token"), "",
       "Your account has no access to this version."},
      {"500 whose request id holds 403", HostileServer::reply(500, "Internal Server Error", "text/plain", "request id 84031"),
       "", "The update server cannot be reached: patcher GET /v1/channels/live: 500 Internal Server Error request id 84031"},
      {"502 naming port 4030",
       HostileServer::reply(502, "Bad Gateway", "text/plain", "upstream 127.0.0.1 port 4030 did not answer"), "",
       "The update server cannot be reached: patcher GET /v1/channels/live: 502 Bad Gateway upstream 127.0.0.1 port "
       "4030 did not answer"},
      {"nothing listens on port 40300", nullptr, refused,
       "The update server cannot be reached: patcher GET /v1/channels/live: Get \"" + refused + "/v1/channels/live\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.record) server.on("/v1/channels/live", c.record);
    set("OSTREVAN_PATCHER_URL", c.base.empty() ? server.base() : c.base);
    const std::string error = within(kBound, [&] { return newApp()->State().Error; });
    if (c.record) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
}

// ---- blobs into a game folder -------------------------------------------------------------------

// The regular files below `dir` with their content, by path relative to it.
std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = testing::slurp(e.path().string());
  }
  return out;
}

TEST_F(Hostile, BlobsStopAtTheirSizeAndLeaveTheInstalledBuild) {
  const std::string oldContent = "old level data..";  // 16 bytes
  const std::string newContent = "new level data!!";
  patcher::Manifest v1, v2;
  v1.version = "1";
  v1.files = {{"data/level.pak", 16, sha256Hex(oldContent)}};
  v2.version = "2";
  v2.files = {{"data/level.pak", 16, sha256Hex(newContent)}};
  const std::string blob = "/v1/blobs/" + v2.files[0].sha256;
  const std::string prefix = "data/level.pak: download " + v2.files[0].sha256.substr(0, 12) + ": ";

  struct Case {
    const char* name;
    Handler blob;
    std::string error;
  } cases[] = {
      {"a blob that never ends", HostileServer::endless("application/octet-stream", newContent),
       prefix + "the server sent more than the file's 16 bytes"},
      {"a blob announced far longer",
       [&](RawConn& conn) {
         conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(300 << 20) + "\r\n\r\n" + newContent);
         conn.waitClosed();
         return false;
       },
       prefix + "the server announced 300 MiB for a file of 16 bytes"},
      {"a blob that stops part-way", HostileServer::stalled("application/octet-stream", 16, "new "),
       prefix + kStalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server;
    server.on("/v1/blobs/" + v1.files[0].sha256, HostileServer::reply(200, "OK", "application/octet-stream", oldContent));
    server.on(blob, c.blob);
    patcher::Client client(server.base(), http::NewHTTPClient(testing::testCA().certPem));
    testing::TempDir dir;
    const std::string game = dir.path() + "/game";
    ASSERT_FALSE(client.Sync(Context::Background(), v1, game, false));
    const auto installed = filesIn(game);

    resetPeak();
    const long before = peakKiB();
    Error err = within(kBound, [&] { return client.Sync(Context::Background(), v2, game, false); });
    EXPECT_EQ(err.text(), c.error);
    EXPECT_LT(peakKiB() - before, 32 * 1024) << "KiB more at the peak";
    // The old build as it was, its marker included, and no leftovers.
    EXPECT_EQ(filesIn(game), installed);
    EXPECT_EQ(installed.at("data/level.pak"), oldContent);
  }
}

TEST_F(Hostile, AStalledUpdateFreesTheLauncher) {
  const std::string content = "level";
  patcher::Manifest m;
  m.version = "2";
  m.files = {{"level.pak", std::int64_t(content.size()), sha256Hex(content)}};
  HostileServer server;
  server.on("/v1/channels/live", HostileServer::json(liveRecord(server.base(), "2")));
  server.on("/v1/manifests/2", HostileServer::json(encode(m)));
  server.on("/v1/blobs/" + m.files[0].sha256, HostileServer::stalled("application/octet-stream", 5, "le"));
  auto app = appFor(server);
  const std::string prefix = "level.pak: download " + m.files[0].sha256.substr(0, 12) + ": ";
  // Twice: the first update ended, so the second is not refused as a second one at once.
  for (int attempt = 0; attempt < 2; attempt++) {
    SCOPED_TRACE(attempt);
    launcher::View v;
    Error err = within(kBound, [&] { return app->Update(false, v); });
    EXPECT_EQ(err.text(), prefix + kStalled);
  }
  EXPECT_EQ(filesIn(app->GameDir("live")), (std::map<std::string, std::string>{}));
}

// ---- the account service ------------------------------------------------------------------------

TEST_F(Hostile, SignInOverPlainHTTPIsRefusedBeforeAnyByte) {
  PlainListener plain;
  HostileServer server;
  server.on("/v1/channels/live", HostileServer::json(liveRecord(plain.base())));
  auto app = appFor(server);
  const launcher::View v = within(kBound, [&] { return app->SignIn("player", "the password", true); });
  EXPECT_EQ(v.Error, "The account service address must start with https://: " + plain.base());
  EXPECT_FALSE(v.SignedIn);
  EXPECT_EQ(plain.connections(), 0);
}

TEST_F(Hostile, AnExternalSignInOpensOnlyAnHTTPSPage) {
  HostileServer server;
  server.on("/v1/channels/live", HostileServer::json(liveRecord(server.base())));
  server.on("/v1/oauth/google/begin",
            HostileServer::json(R"({"browser_url":"http://127.0.0.1:1/signin","poll_token":"PT"})"));
  auto app = appFor(server);
  testing::RecordingShell shell;
  app->startup(&shell, Context::Background());
  std::string token;
  EXPECT_EQ(within(kBound, [&] { return app->OAuthBegin("google", token); }).text(),
            "the account service gave \"http://127.0.0.1:1/signin\" as the sign-in page, which is not an https "
            "address");
  EXPECT_EQ(token, "");
  EXPECT_TRUE(shell.urls().empty());
}

TEST_F(Hostile, SignInRepliesEndWithTheirSentence) {
  HostileServer elsewhere;
  const std::string html = "<html>\n<body>" + std::string(500000, 'x') + "</body>\n</html>\n";
  struct Case {
    const char* name;
    Handler login;
    std::string error;
  } cases[] = {
      {"a 307 to another origin",
       HostileServer::reply(307, "Temporary Redirect", "text/plain", "",
                            "Location: " + elsewhere.base() + "/v1/auth/login\r\n"),
       "the account service cannot be reached: Post \"" + elsewhere.base() +
           "/v1/auth/login\": a 307 redirect to another origin refused: the request body is not sent there"},
      {"a 308 to another origin",
       HostileServer::reply(308, "Permanent Redirect", "text/plain", "",
                            "Location: " + elsewhere.base() + "/v1/auth/login\r\n"),
       "the account service cannot be reached: Post \"" + elsewhere.base() +
           "/v1/auth/login\": a 308 redirect to another origin refused: the request body is not sent there"},
      {"a reply that never ends", HostileServer::endless("application/json", R"({"error":")"),
       "the account service sent a reply larger than 1 MiB"},
      {"a reply that stops part-way", HostileServer::stalled("application/json", 100, R"({"session_token":")"),
       "the account service's reply broke off: " + kStalled},
      {"a long page", HostileServer::reply(502, "Bad Gateway", "text/html", html),
       "the account service answered 502 Bad Gateway: <html> <body>" + std::string(200 - 30, 'x') + "\u2026"},
      {"neither a session nor an error code", HostileServer::json(R"({"username":"player"})"),
       "the account service answered with neither a session nor an error code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server;
    server.on("/v1/channels/live", HostileServer::json(liveRecord(server.base())));
    server.on("/v1/auth/login", c.login);
    auto app = appFor(server);
    const launcher::View v = within(kBound, [&] { return app->SignIn("player", "the password", true); });
    EXPECT_EQ(v.Error, c.error);
    EXPECT_FALSE(v.SignedIn);
    EXPECT_EQ(server.bodies("/v1/auth/login").size(), 1u);
  }
  // The password never left for the other origin.
  EXPECT_TRUE(elsewhere.bodies("/v1/auth/login").empty());
}

}  // namespace
}  // namespace ost
