// The account service client: the address rule, the sentences, and `call`
// with every operation against small HTTPS servers on 127.0.0.1.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

#include "launcher/account.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "tests/testing/server.h"

namespace ost::launcher {
namespace {

using testing::RawConn;
using testing::RawServer;
using testing::TestServer;

std::shared_ptr<http::Client> trustingClient() { return http::NewHTTPClient(testing::testCA().certPem); }

TEST(AccountsURL, Sections) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"the accounts section wins over the ones around it",
       "[server]\nurl = \"zero\"\n[accounts]\nurl = \"first\"\n[chat]\nurl = \"second\"\n", "first"},
      {"url only in other sections", "[server]\nurl = \"a\"\n[accounts]\nhost = \"b\"\n[chat]\nurl = \"c\"\n", ""},
      {"no accounts section", "[server]\nurl = \"a\"\n", ""},
      {"empty text", "", ""},
      {"upper-case key", "[accounts]\nURL = \"a\"\n", ""},
      {"other key ending in url", "[accounts]\nbase_url = \"a\"\n", ""},
      {"key starting with url", "[accounts]\nurls = \"a\"\n", ""},
      {"indented with blanks", "[accounts]\n    url = \"a\"\n", "a"},
      {"indented with a tab, no blanks around =", "[accounts]\n\turl=\"a\"", "a"},
      {"blank lines before the key", "[accounts]\n\n  \n url =\n \"a\"", "a"},
      {"empty value skipped for a later line", "[accounts]\nurl = \"\"\nurl = \"b\"\n", "b"},
      {"value verbatim", "[accounts]\nurl = \" https://h/p\\t \" # note\n", " https://h/p\\t "},
      {"not at the start of a line", "[accounts] url = \"a\"\nname = url = \"b\"\n", ""},
      {"CRLF lines", "[accounts]\r\nurl = \"a\"\r\n[chat]\r\nurl = \"b\"\r\n", "a"},
      {"a bracket after blanks does not end the section", "[accounts]\n [x]\nurl = \"a\"\n", "a"},
      {"the section ends before the next header", "[accounts]\nurl = \"a\n[chat]\nname = \"b\"\n", ""},
      {"the first [accounts] anywhere counts", "# see [accounts]\nurl = \"a\"\n[accounts]\nurl = \"b\"\n", "a"},
      {"a value may span lines", "[accounts]\nurl = \"a\nb\"\n", "a\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(accountsURL(c.text), c.want) << c.name;
}

// `n` copies of a text.
std::string times(size_t n, std::string_view piece) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += piece;
  return out;
}

const std::string kEllipsis = "\u2026";

TEST(Friendly, Sentences) {
  struct Case {
    std::string code, reason, want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"", "cheating", ""},
      {"AUTH_ERROR_BANNED", "cheating", "This account is banned: cheating"},
      {"AUTH_ERROR_BANNED", "", "This account is banned."},
      {"AUTH_ERROR_EXPIRED", "", "Please sign in again."},
      {"AUTH_ERROR_UNAUTHORIZED", "x", "Please sign in again."},
      {"AUTH_ERROR_EMAIL_TAKEN", "", "A Ostrevan account already uses this e-mail: sign in to it to link this login."},
      {"AUTH_ERROR_VERIFY_EMAIL", "", "Confirm your e-mail with the code we sent."},
      {"AUTH_ERROR_CODE_INVALID", "", "That code is wrong or expired. Ask for a new one."},
      {"AUTH_ERROR_RATE_LIMITED", "", "Too many attempts. Wait a minute and try again."},
      {"AUTH_ERROR_INVALID_EMAIL", "", "Enter an e-mail address like name@example.com."},
      {"AUTH_ERROR_USERNAME_TAKEN", "", "That account name is taken."},
      {"AUTH_ERROR_INVALID_USERNAME", "", "Account names: 3-20 letters, digits or underscores."},
      {"AUTH_ERROR_INVALID_CREDENTIALS", "", "Wrong account name or password."},
      {"AUTH_ERROR_REGISTRATION_CLOSED", "", "New accounts cannot be made here."},
      {"AUTH_ERROR_PROVIDER_UNAVAILABLE", "", "That sign-in is not set up on this server."},
      // Codes missing from the table read as words.
      {"AUTH_ERROR_TOKEN_REVOKED", "", "token revoked"},
      {"SERVER_BUSY", "", "server busy"},
      {"AUTH_ERROR_AUTH_ERROR_X", "", "auth error x"},
      {"auth_error_expired", "", "auth error expired"},
      {"AUTH_ERROR_BANNED_", "cheating", "banned "},
      // What the service writes is cut to a line, never inside a character.
      {"AUTH_ERROR_BANNED", times(300, "\u00fc"), "This account is banned: " + times(200, "\u00fc") + kEllipsis},
      {"AUTH_ERROR_BANNED", "one\ntwo", "This account is banned: one two"},
      {"AUTH_ERROR_" + times(150, "AB_"), "", times(66, "ab ") + "ab" + kEllipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(friendly(c.code, c.reason), c.want) << c.code << " / " << c.reason;
}

// What one request carried.
struct Seen {
  std::string method, path, body;
  std::optional<std::string> contentType, accept, authorization;
};

std::optional<std::string> headerOf(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// Records every request and answers each with the reply set by the test.
class Recorder {
 public:
  Recorder() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      seen_.push_back({req.method, req.path, req.body, headerOf(req, "Content-Type"), headerOf(req, "Accept"),
                       headerOf(req, "Authorization")});
      res.status = status_;
      res.set_content(body_, type_);
    };
    srv_.http().Get(".*", handle);
    srv_.http().Post(".*", handle);
    srv_.start();
  }
  void answer(int status, const std::string& type, const std::string& body) {
    std::lock_guard l(mu_);
    status_ = status;
    type_ = type;
    body_ = body;
  }
  std::vector<Seen> take() {
    std::lock_guard l(mu_);
    return std::exchange(seen_, {});
  }
  std::string base() const { return srv_.base(); }

 private:
  TestServer srv_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string type_ = "application/json";
  std::string body_ = "{}";
};

Error decodeNothing(std::string_view) { return {}; }

TEST(Call, Headers) {
  Recorder rec;
  accounts acc(rec.base(), trustingClient());
  const accounts::Value body{{"k", "v"}};
  const accounts::Value empty;
  struct Case {
    const char* method;
    std::string session;
    const accounts::Value* body;
    std::optional<std::string> wantType, wantAuth;
    std::string wantBody;
  };
  const Case cases[] = {
      {"POST", "tok", &body, "application/json", "Bearer tok", R"({"k":"v"})"},
      {"POST", "", &body, "application/json", std::nullopt, R"({"k":"v"})"},
      {"POST", "tok", &empty, "application/json", "Bearer tok", "{}"},
      {"GET", "tok", nullptr, std::nullopt, "Bearer tok", ""},
      {"GET", "", nullptr, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(acc.call(Context::Background(), c.method, "/v1/x", c.session, c.body, decodeNothing));
    auto seen = rec.take();
    ASSERT_EQ(seen.size(), 1u);
    SCOPED_TRACE(std::string(c.method) + " session=" + c.session);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].contentType, c.wantType);
    EXPECT_EQ(seen[0].accept, "application/json");
    EXPECT_EQ(seen[0].authorization, c.wantAuth);
    EXPECT_EQ(seen[0].body, c.wantBody);
  }
}

TEST(Call, OneTrailingSlashOfTheBaseIsDropped) {
  Recorder rec;
  for (std::string suffix : {"", "/", "//"}) {
    accounts acc(rec.base() + suffix, trustingClient());
    ASSERT_FALSE(acc.call(Context::Background(), "GET", "/v1/regions", "", nullptr, decodeNothing)) << suffix;
  }
  auto seen = rec.take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/regions");
  EXPECT_EQ(seen[1].path, "/v1/regions");
  EXPECT_EQ(seen[2].path, "//v1/regions");
}

TEST(Call, Replies) {
  Recorder rec;
  accounts acc(rec.base(), trustingClient());
  struct Case {
    const char* name;
    int status;
    std::string type, body;
    std::string wantErr;    // empty: the call succeeds
    std::string wantCode;   // the decoded "error" key
  };
  const Case cases[] = {
      {"a JSON refusal is decoded whatever the status", 401, "application/json",
       R"({"error":"AUTH_ERROR_INVALID_CREDENTIALS"})", "", "AUTH_ERROR_INVALID_CREDENTIALS"},
      {"500 with JSON", 500, "application/json", R"({"error":"AUTH_ERROR_RATE_LIMITED"})", "",
       "AUTH_ERROR_RATE_LIMITED"},
      {"a charset parameter still counts", 200, "application/json; charset=utf-8", R"({"error":"E"})", "", "E"},
      {"an HTML error page", 502, "text/html", "  bad gateway \n",
       "the account service answered 502 Bad Gateway: bad gateway", ""},
      {"the type is compared with case", 200, "Application/JSON", R"({"error":"E"})",
       R"(the account service answered 200 OK: {"error":"E"})", ""},
      {"malformed JSON gives the decoder's error", 200, "application/json", R"({"error":)",
       "unexpected EOF", ""},
      {"an empty JSON body", 200, "application/json", "", "unexpected end of JSON input", ""},
      {"a JSON value of the wrong type", 200, "application/json", R"({"error":7})",
       "json: cannot unmarshal number into field authReply.error of type string", ""},
      {"a long page is cut to a line", 502, "text/html", "<html>\n" + std::string(500000, 'x') + "\n</html>",
       "the account service answered 502 Bad Gateway: <html> " + std::string(200 - 24, 'x') + kEllipsis, ""},
      {"cut between characters", 503, "text/plain", times(300, "\u00e9"),
       "the account service answered 503 Service Unavailable: " + times(200 - 25, "\u00e9") + kEllipsis, ""},
      {"neither a session nor an error code", 200, "application/json", R"({"username":"u"})",
       "the account service answered with neither a session nor an error code", ""},
  };
  for (const Case& c : cases) {
    rec.answer(c.status, c.type, c.body);
    authReply r;
    Error err = acc.login(Context::Background(), "n", "p", false, r);
    EXPECT_EQ(err ? err.text() : "", c.wantErr) << c.name;
    EXPECT_EQ(r.Error, c.wantCode) << c.name;
  }
}

TEST(Call, InvalidCredentialsReadAsTheirSentence) {
  Recorder rec;
  rec.answer(401, "application/json", R"({"error":"AUTH_ERROR_INVALID_CREDENTIALS"})");
  accounts acc(rec.base(), trustingClient());
  authReply r;
  ASSERT_FALSE(acc.login(Context::Background(), "n", "wrong", true, r));
  EXPECT_EQ(friendly(r.Error, r.BanReason), "Wrong account name or password.");
}

TEST(Call, AtMostOneMebibyteIsRead) {
  Recorder rec;
  accounts acc(rec.base(), trustingClient());
  const size_t MiB = 1 << 20;
  // A JSON object of exactly `size` bytes whose "error" key is set.
  auto jsonOfSize = [](size_t size) {
    std::string head = R"({"error":"E","pad":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  for (size_t size : {MiB, MiB + 1, 2 * MiB}) {
    rec.answer(200, "application/json", jsonOfSize(size));
    authReply r;
    Error err = acc.login(Context::Background(), "n", "p", false, r);
    if (size == MiB) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(r.Error, "E");
    } else {
      ASSERT_TRUE(err) << size;
      EXPECT_EQ(err.text(), "the account service sent a reply larger than 1 MiB") << size;
    }
  }
}

TEST(Call, ABodyCutShortIsUsedAsRead) {
  RawServer raw([](RawConn& c) {
    // Read the whole request first: closing on unread bytes would reset the connection.
    std::string head = c.readHead();
    size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) c.read(std::stoul(head.substr(at + 16)));
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
            R"({"error":"AUTH_ERROR_BANNED","ban_reason":"cheating"})");
    c.close();
  });
  accounts acc(raw.base(), trustingClient());
  authReply r;
  Error err = acc.login(Context::Background(), "n", "p", false, r);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.Error, "AUTH_ERROR_BANNED");
  EXPECT_EQ(r.BanReason, "cheating");
}

// A base address where nothing listens any more.
std::string deadBase() {
  TestServer srv;
  srv.start();
  std::string base = srv.base();
  srv.stop();
  return base;
}

TEST(Call, Unreachable) {
  accounts acc(deadBase(), trustingClient());
  authReply r;
  Error err = acc.login(Context::Background(), "n", "p", false, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("the account service cannot be reached: ", 0), 0u) << err.text();
  EXPECT_TRUE(err.cause()) << "the transport error stays attached";

  EXPECT_TRUE(acc.providers(Context::Background()).empty());
}

TEST(Call, CancelledContext) {
  Recorder rec;
  accounts acc(rec.base(), trustingClient());
  Context ctx = Context::Background().WithCancel();
  ctx.cancel();
  authReply r;
  Error err = acc.login(ctx, "n", "p", false, r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, ErrCanceled)) << err.text();
  EXPECT_EQ(err.text().rfind("the account service cannot be reached: ", 0), 0u) << err.text();
}

TEST(Call, RequestThatCannotBeBuiltIsReturnedUnchanged) {
  accounts acc("https://127.0.0.1:1/a\x01", trustingClient());
  authReply r;
  Error err = acc.login(Context::Background(), "n", "p", false, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().find("the account service"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("invalid control character"), std::string::npos) << err.text();
}

TEST(Replies, EveryKeyIsReadWithoutRegardToCase) {
  Recorder rec;
  accounts acc(rec.base(), trustingClient());

  rec.answer(200, "application/json",
             R"({"ERROR":"e","Session_Token":"s","username":"u","remember_token":"r","ban_reason":"b",)"
             R"("provider":"p","identity_name":"i","suggested_username":"su","email_hint":"h",)"
             R"("email_needed":true,"unknown":{"x":[1,2]}})");
  authReply a;
  ASSERT_FALSE(acc.login(Context::Background(), "n", "p", false, a));
  EXPECT_EQ(a.Error, "e");
  EXPECT_EQ(a.SessionToken, "s");
  EXPECT_EQ(a.Username, "u");
  EXPECT_EQ(a.RememberToken, "r");
  EXPECT_EQ(a.BanReason, "b");
  EXPECT_EQ(a.Provider, "p");
  EXPECT_EQ(a.IdentityName, "i");
  EXPECT_EQ(a.SuggestedUsername, "su");
  EXPECT_EQ(a.EmailHint, "h");
  EXPECT_TRUE(a.EmailNeeded);

  rec.answer(200, "application/json",
             R"({"error":"","username":"u","Channels":["live","weird"],"patch_token":"pt",)"
             R"("test_access":true,"DEV_ACCESS":true})");
  channelsReply c;
  ASSERT_FALSE(acc.channels(Context::Background(), "s", c));
  EXPECT_EQ(c.Username, "u");
  EXPECT_EQ(c.Channels, (std::vector<std::string>{"live", "weird"}));
  EXPECT_EQ(c.PatchToken, "pt");
  EXPECT_TRUE(c.TestAccess);
  EXPECT_TRUE(c.DevAccess);

  rec.answer(200, "application/json",
             R"({"error":"","browser_url":"https://x/y","poll_token":"t","poll_interval_ms":1500})");
  oauthBeginReply o;
  ASSERT_FALSE(acc.oauthBegin(Context::Background(), "google", o));
  EXPECT_EQ(o.BrowserURL, "https://x/y");
  EXPECT_EQ(o.PollToken, "t");
  EXPECT_EQ(o.PollMs, 1500);

  // Missing keys leave the fields empty; the region list ignores its "error" key.
  rec.answer(200, "application/json", R"({"error":"X","sign_in_providers":["google","steam"]})");
  EXPECT_EQ(acc.providers(Context::Background()), (std::vector<std::string>{"google", "steam"}));
  rec.answer(200, "application/json", R"({"username":"only"})");
  ASSERT_FALSE(acc.resendCode(Context::Background(), "n", a));
  EXPECT_EQ(a.Username, "only");
  EXPECT_EQ(a.SessionToken, "") << "the record starts empty on every request";
  EXPECT_FALSE(a.EmailNeeded);

  // The texts only shown to the player are cut to a line; names and tokens stay whole.
  const std::string longText = std::string(300, 'w');
  rec.answer(200, "application/json",
             R"({"error":"AUTH_ERROR_CHOICE_NEEDED","identity_name":")" + longText + R"(","email_hint":")" +
                 longText + R"(","suggested_username":")" + longText + R"(","username":")" + longText + R"("})");
  ASSERT_FALSE(acc.login(Context::Background(), "n", "p", false, a));
  const std::string line = std::string(200, 'w') + kEllipsis;
  EXPECT_EQ(a.IdentityName, line);
  EXPECT_EQ(a.EmailHint, line);
  EXPECT_EQ(a.SuggestedUsername, line);
  EXPECT_EQ(a.Username, longText);
}

TEST(LaunchCode, Results) {
  Recorder rec;
  accounts acc(rec.base(), trustingClient());
  struct Case {
    std::string reply;
    std::string wantCode;
    std::optional<std::string> wantErr;
  };
  const Case cases[] = {
      {R"({"error":"","code":"c-1"})", "c-1", std::nullopt},
      {R"({"error":"","code":""})", "", "the account service answered with neither a launch code nor an error code"},
      {R"({})", "", "the account service answered with neither a launch code nor an error code"},
      {R"({"error":"AUTH_ERROR_BANNED","ban_reason":"cheating","code":"c-2"})", "", "This account is banned."},
      {R"({"error":"AUTH_ERROR_EXPIRED"})", "", "Please sign in again."},
  };
  for (const Case& c : cases) {
    rec.answer(200, "application/json", c.reply);
    std::string code = "stale";
    Error err = acc.launchCode(Context::Background(), "s", code);
    EXPECT_EQ(code, c.wantCode) << c.reply;
    EXPECT_EQ(bool(err), c.wantErr.has_value()) << c.reply;
    if (err && c.wantErr) {
      EXPECT_EQ(err.text(), *c.wantErr) << c.reply;
    }
  }
  rec.answer(502, "text/plain", "down");
  std::string code;
  Error err = acc.launchCode(Context::Background(), "s", code);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "the account service answered 502 Bad Gateway: down");
}

TEST(Replies, ASignInIsASessionOrAnErrorCode) {
  Recorder rec;
  accounts acc(rec.base(), trustingClient());
  const auto ctx = Context::Background();
  const std::string neither = "the account service answered with neither a session nor an error code";
  std::vector<std::pair<const char*, std::function<Error(authReply&)>>> signIns = {
      {"login", [&](authReply& a) { return acc.login(ctx, "n", "p", true, a); }},
      {"resume", [&](authReply& a) { return acc.resume(ctx, "rt", a); }},
      {"verifyEmail", [&](authReply& a) { return acc.verifyEmail(ctx, "n", "123456", a); }},
      {"oauthPoll", [&](authReply& a) { return acc.oauthPoll(ctx, "pt", a); }},
      {"oauthPollOnce", [&](authReply& a) { return acc.oauthPollOnce(ctx, "pt", a); }},
      {"oauthFinish", [&](authReply& a) { return acc.oauthFinish(ctx, "pt", true, "n", "p", "e", a); }},
  };
  struct Case {
    std::string reply, error;
  } cases[] = {
      {R"({"session_token":"s"})", ""},
      {R"({"error":"AUTH_ERROR_PENDING"})", ""},
      {R"({})", neither},
      {R"({"error":"","session_token":"","username":"u","remember_token":"r"})", neither},
  };
  for (const auto& [name, run] : signIns) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.reply);
      rec.answer(200, "application/json", c.reply);
      authReply a;
      EXPECT_EQ(run(a).text(), c.error.empty() ? "<nil>" : c.error);
    }
  }
  // The start of an external sign-in needs its page or a code.
  rec.answer(200, "application/json", R"({"poll_token":"t"})");
  oauthBeginReply ob;
  EXPECT_EQ(acc.oauthBegin(ctx, "google", ob).text(),
            "the account service answered with neither a sign-in page nor an error code");
  // The others have no session to give.
  rec.answer(200, "application/json", "{}");
  authReply a;
  EXPECT_FALSE(acc.logout(ctx, "s", a));
  EXPECT_FALSE(acc.resendCode(ctx, "n", a));
}

TEST(Call, OnlyOverHTTPS) {
  // A plain listener that counts whoever connects.
#ifdef _WIN32
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  accounts acc(base, trustingClient());
  authReply r;
  EXPECT_EQ(acc.login(Context::Background(), "n", "password", true, r).text(),
            "the account service address must start with https://: " + base);
  EXPECT_TRUE(acc.providers(Context::Background()).empty());
  // Nobody knocked.
#ifdef _WIN32
  u_long nonBlocking = 1;
  ::ioctlsocket(fd, FIONBIO, &nonBlocking);
  EXPECT_EQ(::accept(fd, nullptr, nullptr), INVALID_SOCKET);
  ::closesocket(fd);
  ::WSACleanup();
#else
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  ::close(fd);
#endif
}

TEST(Providers, FailuresGiveAnEmptyList) {
  Recorder rec;
  accounts acc(rec.base(), trustingClient());
  for (auto [type, body] : {std::pair{"text/html", "<p>no</p>"}, {"application/json", "{"},
                            {"application/json", R"({"sign_in_providers":"google"})"}}) {
    rec.answer(200, type, body);
    EXPECT_TRUE(acc.providers(Context::Background()).empty()) << body;
  }
}

TEST(Operations, MethodPathTokenAndBody) {
  Recorder rec;
  accounts acc(rec.base(), trustingClient());
  const auto ctx = Context::Background();
  authReply a;
  channelsReply ch;
  oauthBeginReply ob;
  std::string code;
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* method;
    const char* path;
    std::optional<std::string> auth;
    std::optional<std::string> body;  // JSON, compared as a value; nullopt: no body
  };
  // Each call is made for the request it sends; its answer is not what is checked.
  const Case cases[] = {
      {"login", [&] { (void)acc.login(ctx, " Name ", "pw d", true, a); }, "POST", "/v1/auth/login", std::nullopt,
       R"({"username":" Name ","password":"pw d","remember":true})"},
      {"login without remember", [&] { (void)acc.login(ctx, "n", "p", false, a); }, "POST", "/v1/auth/login",
       std::nullopt, R"({"username":"n","password":"p","remember":false})"},
      {"resume", [&] { (void)acc.resume(ctx, "rt", a); }, "POST", "/v1/auth/resume", std::nullopt,
       R"({"remember_token":"rt"})"},
      {"verifyEmail", [&] { (void)acc.verifyEmail(ctx, "n", "123456", a); }, "POST", "/v1/auth/verify-email",
       std::nullopt, R"({"username":"n","code":"123456","remember":true})"},
      {"resendCode", [&] { (void)acc.resendCode(ctx, "n", a); }, "POST", "/v1/auth/resend-code", std::nullopt,
       R"({"username":"n"})"},
      {"logout", [&] { (void)acc.logout(ctx, "st", a); }, "POST", "/v1/auth/logout", "Bearer st", "{}"},
      {"channels", [&] { (void)acc.channels(ctx, "st", ch); }, "GET", "/v1/launcher/channels", "Bearer st",
       std::nullopt},
      {"launchCode", [&] { (void)acc.launchCode(ctx, "st", code); }, "POST", "/v1/auth/launch-code", "Bearer st", "{}"},
      {"providers", [&] { acc.providers(ctx); }, "GET", "/v1/regions", std::nullopt, std::nullopt},
      {"oauthBegin", [&] { (void)acc.oauthBegin(ctx, "steam", ob); }, "POST", "/v1/oauth/steam/begin", std::nullopt,
       "{}"},
      {"oauthPoll", [&] { (void)acc.oauthPoll(ctx, "pt", a); }, "POST", "/v1/oauth/poll", std::nullopt,
       R"({"poll_token":"pt","remember":true})"},
      {"oauthPollOnce", [&] { (void)acc.oauthPollOnce(ctx, "pt", a); }, "POST", "/v1/oauth/poll", std::nullopt,
       R"({"poll_token":"pt"})"},
      {"oauthFinishAs", [&] { (void)acc.oauthFinishAs(ctx, "pt", true, "n", "p", "e@example.com", "st", a); }, "POST",
       "/v1/oauth/finish", "Bearer st",
       R"({"poll_token":"pt","create":true,"username":"n","password":"p","email":"e@example.com","remember":true})"},
      {"oauthFinishAs without a session", [&] { (void)acc.oauthFinishAs(ctx, "pt", false, "", "", "", "", a); }, "POST",
       "/v1/oauth/finish", std::nullopt,
       R"({"poll_token":"pt","create":false,"username":"","password":"","email":"","remember":true})"},
      {"oauthFinish", [&] { (void)acc.oauthFinish(ctx, "pt", false, "n", "p", "", a); }, "POST", "/v1/oauth/finish",
       std::nullopt,
       R"({"poll_token":"pt","create":false,"username":"n","password":"p","email":"","remember":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    auto seen = rec.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].authorization, c.auth);
    EXPECT_EQ(seen[0].accept, "application/json");
    if (c.body) {
      EXPECT_EQ(seen[0].contentType, "application/json");
      EXPECT_EQ(nlohmann::json::parse(seen[0].body), nlohmann::json::parse(*c.body));
    } else {
      EXPECT_EQ(seen[0].contentType, std::nullopt);
      EXPECT_EQ(seen[0].body, "");
    }
  }
}

}  // namespace
}  // namespace ost::launcher
