// The development account service over real HTTPS on 127.0.0.1: password
// sign-in with e-mail codes read from the outbox, remembered sessions, the
// rate limit, channel lists and patch tokens, launch codes, the external
// sign-in through the development provider's page, generated server
// configurations, and add-account. The service's clock is moved by the tests.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "patcher/api/api.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tests/testing/server.h"
#include "tests/testing/tempdir.h"
#include "tests/tools/tool_runner.h"
#include "tools/certs/certs.h"
#include "tools/devserver/account_store.h"
#include "tools/devserver/devserver.h"
#include "tools/devserver/store.h"

namespace ost::devserver {
namespace {

using nlohmann::json;

// Shared by both sides: start() hands it to the server, the program test writes it to the token
// file, and publishOn() sends it as the bearer token.
const std::string kAdmin = "account-test-admin-token";

// One answer of the service. A status of 0 with a null body means that no HTTP answer came. text()
// gives "" for a missing key as well as for an empty value, so tests that must tell the two apart
// use body.contains().
struct Reply {
  int status = 0;
  json body;
  std::string text(const char* key) const { return body.is_object() ? body.value(key, std::string()) : ""; }
};

// A flow whose browser page was opened: its poll token and the page's state.
struct Flow {
  // Identifies the flow to the launcher's side of the API: poll() and finish() send it in their
  // JSON bodies.
  std::string poll;
  // Identifies the same flow to the browser page: begin() cuts it from the end of the page's URL
  // and submit() sends it back as a form field.
  std::string state;
};

// Publishes a one-file build on a channel with the given server configuration
// and no CA certificate.
void publishOn(httplib::SSLClient& client, const std::string& channel, const std::string& serverConfig) {
  // The three uploads go in the order of their references: the manifest names the blob by its
  // hash, and the channel names the manifest by its version, so each exists before it is named. A
  // failed ASSERT leaves only this function, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  const httplib::Headers admin = {{"Authorization", "Bearer " + kAdmin}};
  const std::string exe = "game";
  auto up = client.Put("/v1/admin/blobs/" + sha256Hex(exe), admin, exe, "application/octet-stream");
  ASSERT_TRUE(up && up->status == 204);
  // The size 4 is the length of "game" and the hash is taken from the same string, so a change to
  // exe needs a new size here too.
  json manifest = {{"version", "1.0"}, {"created", "2024-01-01T00:00:00Z"}, {"exe", "game"},
                   {"files", {{{"path", "game"}, {"size", 4}, {"sha256", sha256Hex(exe)}}}}};
  auto m = client.Put("/v1/admin/manifests/1.0", admin, manifest.dump(), "application/json");
  ASSERT_TRUE(m && m->status == 204) << (m ? m->body : "");
  // An empty server_config or ca_cert is sent as an empty string, not left out; the tests below
  // expect the server to fill in its own values for these.
  json ch = {{"version", "1.0"}, {"server_config", serverConfig}, {"ca_cert", ""}};
  auto c = client.Put("/v1/admin/channels/" + channel, admin, ch.dump(), "application/json");
  ASSERT_TRUE(c && c->status == 200) << (c ? c->body : "");
}

// Fixture that gives each test its own folder, running server, HTTPS client and seeded accounts,
// so no state passes from one test to the next. Requests go through client_, while accounts are
// written straight to the database through store_. Tests reach expiry times by moving skew_
// instead of sleeping.
class AccountServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate files must be in place before start(), which passes their paths to the
    // server and to the client. writeFile returns an error that converts to true on failure, hence
    // ASSERT_FALSE.
    ASSERT_FALSE(files::writeFile(dir_ / "server.pem", testing::testServerCert().certPem));
    ASSERT_FALSE(files::writeFile(dir_ / "server-key.pem", testing::testServerCert().keyPem, 0600));
    ASSERT_FALSE(files::writeFile(dir_ / "ca.pem", testing::testCA().certPem));
    AccountOptions opts;
    // Three failures are few enough for the rate limit test to reach quickly. The other tests must
    // keep this in mind: a name with three wrong passwords or codes is refused even with the right
    // one.
    opts.maxFailedSignIns = 3;
    ASSERT_NO_FATAL_FAILURE(start(opts));
    ASSERT_FALSE(AccountStore::open(dir_ / "data", store_));
    // The seeds cover the states of an account: alice is confirmed and may read live and test, bob
    // still has to confirm his address, and carol is confirmed but banned with the reason
    // "cheating".
    add({"alice", "alice pw", "alice@example.com", true, "live,test"});
    add({"bob", "bob pw", "bob@example.com", false, "live"});
    add({"carol", "carol pw", "carol@example.com", true, "live", true, "cheating"});
  }

  // (Re)starts the server on the same data folder with these options.
  void start(AccountOptions opts) {
    // The old server goes first, so that two servers never work on the same data folder at once.
    // The accounts are in that folder and survive the restart.
    server_.reset();
    // The time is worked out anew on each call, so advance() takes effect in the running server.
    // The lambda holds this, so the fixture must outlive the server.
    opts.clock = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(skew_.load()); };
    Options o;
    o.dataDir = dir_ / "data";
    o.tlsCertFile = dir_ / "server.pem";
    o.tlsKeyFile = dir_ / "server-key.pem";
    o.adminToken = kAdmin;
    // The certificate the server is expected to put into channels that were published with an
    // empty ca_cert.
    o.caCertPem = testing::testCA().certPem;
    o.accounts = opts;
    server_ = std::make_unique<DevServer>(o);
    Error err = server_->start();
    ASSERT_FALSE(err) << err.text();
    // The client is made anew after each start because the port is known only once the server
    // runs, and a restart may change it.
    client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
    // The server's certificate comes from the test CA, which the system does not know; without
    // this file the verification switched on below would refuse the connection.
    client_->set_ca_cert_path((dir_ / "ca.pem").c_str());
    client_->enable_server_certificate_verification(true);
  }

  // Adds an account behind the running server's back, with no request. A failure marks the test as
  // failed but returns only from this helper; the stored record in made is not needed.
  void add(const NewAccount& a) {
    Account made;
    Error err = store_->addAccount(a, 0, made);
    ASSERT_FALSE(err) << err.text();
  }

  // Moves the server's clock forward by s. Steps add up within a test, and a restart through
  // start() does not take them back.
  void advance(std::chrono::seconds s) { skew_ += s.count(); }

  // Sends one JSON request and checks what all JSON answers must share: the content type and an
  // object as the body. Every method other than "GET" is sent as a POST, and a GET ignores the
  // body. An empty session sends no Authorization header at all.
  Reply call(const std::string& method, const std::string& path, const json& body, const std::string& session) {
    httplib::Headers h;
    if (!session.empty()) h.emplace("Authorization", "Bearer " + session);
    httplib::Result r = method == "GET" ? client_->Get(path, h) : client_->Post(path, h, body.dump(), "application/json");
    Reply out;
    // No answer came, for example because the connection failed. The test is marked as failed but
    // goes on with an empty Reply, so callers need no null check.
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
    // With exceptions switched off, bad JSON gives a discarded value, which is not an object; the
    // next check then reports it together with the raw text.
    out.body = json::parse(r->body, nullptr, false);
    EXPECT_TRUE(out.body.is_object()) << path << ": " << r->body;
    return out;
  }
  Reply post(const std::string& path, const json& body, const std::string& session = "") {
    return call("POST", path, body, session);
  }
  Reply get(const std::string& path, const std::string& session = "") { return call("GET", path, nullptr, session); }

  Reply login(const std::string& name, const std::string& password, bool remember = false) {
    return post("/v1/auth/login", {{"username", name}, {"password", password}, {"remember", remember}});
  }
  // Signs in and returns only the session token. A refused sign-in is reported but not fatal, and
  // the result is then "".
  std::string session(const std::string& name, const std::string& password) {
    Reply r = login(name, password);
    EXPECT_EQ(r.text("error"), "") << r.body;
    EXPECT_FALSE(r.text("session_token").empty()) << r.body;
    return r.text("session_token");
  }

  // The outbox's lines, each split into its fields.
  std::vector<std::vector<std::string>> outbox() {
    std::string text;
    (void)files::readFile(dir_ / "data/outbox.txt", text);
    // A line has four fields: the time, the account name, the address and the code. Splitting at
    // white space drops empty fields, so a line that lacks one comes out shorter; readers check
    // for a size of 4 before they index.
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      lines.push_back(f);
    }
    return lines;
  }
  // The newest code mailed to an account.
  std::string code(const std::string& name) {
    auto lines = outbox();
    // Lines are appended, so the search runs from the end and the first match is the newest code.
    // The name is compared exactly, so callers must pass the stored spelling: "Zed_1", not
    // "zed_1". Without a match the result is "".
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->size() == 4 && (*it)[1] == name) return (*it)[3];
    }
    return "";
  }

  // Starts an external sign-in as the launcher would and checks the page's address: it must lie on
  // this server, under the provider's name, and end with the state.
  Flow begin(const std::string& provider) {
    Reply r = post("/v1/oauth/" + provider + "/begin", json::object());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string url = r.text("browser_url");
    const std::string prefix = server_->origin() + "/dev/oauth/" + provider + "?state=";
    // rfind with position 0 looks at the start only, so a result of 0 means that url begins with
    // prefix.
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    EXPECT_EQ(r.body.value("poll_interval_ms", 0), 1500);
    // The length is compared first because substr throws when its start lies behind the end of the
    // string; a short or empty url gives an empty state instead.
    return {r.text("poll_token"), url.size() > prefix.size() ? url.substr(prefix.size()) : ""};
  }
  // Sends the provider page's form; the HTTP status of the answer page.
  int submit(const std::string& provider, const Flow& f, const std::string& id, const std::string& name,
             const std::string& email) {
    // The page is a browser form, so the fields go out form-encoded and not as JSON. A missing
    // answer gives -1, which equals no HTTP status and so fails the caller's comparison.
    auto r = client_->Post("/dev/oauth/" + provider,
                           httplib::Params{{"state", f.state}, {"id", id}, {"name", name}, {"email", email}});
    return r ? r->status : -1;
  }
  // A flow whose page was sent for this identity.
  Flow identified(const std::string& provider, const std::string& id, const std::string& name,
                  const std::string& email) {
    // Runs the flow up to the point where the provider has named a person; what follows depends on
    // whether that id is already linked, and the caller finds out with poll().
    Flow f = begin(provider);
    EXPECT_EQ(submit(provider, f, id, name, email), 200);
    return f;
  }
  // Asks to be remembered unless told otherwise, so a test that wants a session without a remember
  // token has to pass false.
  Reply poll(const Flow& f, bool remember = true) {
    return post("/v1/oauth/poll", {{"poll_token", f.poll}, {"remember", remember}});
  }
  Reply finish(const Flow& f, bool create, const std::string& name, const std::string& password,
               const std::string& email, const std::string& session = "") {
    // One request serves both ways to end an open choice. With create set, it makes a new account
    // from the name and e-mail; without it, it links the identity to an existing account, proven
    // by name and password or by the session of someone already signed in.
    return post("/v1/oauth/finish",
                {{"poll_token", f.poll}, {"create", create}, {"username", name}, {"password", password},
                 {"email", email}, {"remember", true}},
                session);
  }

  void publish(const std::string& channel, const std::string& serverConfig = "") {
    ASSERT_NO_FATAL_FAILURE(publishOn(*client_, channel, serverConfig));
  }
  int channelStatus(const std::string& channel, const std::string& patchToken) {
    // An empty token means that no header is sent, so the cases can tell a missing token from a
    // wrong one such as "junk".
    httplib::Headers h;
    if (!patchToken.empty()) h.emplace("X-Patch-Token", patchToken);
    auto r = client_->Get("/v1/channels/" + channel, h);
    return r ? r->status : -1;
  }

  // Members are destroyed in reverse order, so being first keeps the folder until the store, the
  // client and the server are gone. Moving it down would remove the files under a running server.
  testing::TempDir dir_;
  // Seconds added to the real time. It is atomic because the server reads it through its clock
  // while the test thread changes it, and it stands before server_ so that it outlives it.
  std::atomic<std::int64_t> skew_{0};
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<httplib::SSLClient> client_;
  std::unique_ptr<AccountStore> store_;  // a second handle on the server's database, as add-account uses
};

// Runs the sign-in through its outcomes and checks in each that tokens are given only on success.
// The body cases at the end bypass login() because they need text that is malformed or has wrong
// types.
TEST_F(AccountServerTest, PasswordSignInAnswersEachCase) {
  // Two edge cases on top of the seeds: a ban without a reason, and an unconfirmed account that
  // has no address a code could go to.
  add({"dave", "dave pw", "dave@example.com", true, "live", true, ""});
  add({"erin", "erin pw", "", false, "live"});
  struct Case {
    std::string name, password;
    bool remember;
    int status;
    std::string error;
    json expect;  // keys the reply must hold with these values
  };
  const std::vector<Case> cases = {
      {"alice", "alice pw", false, 200, "", {{"username", "alice"}}},
      {"ALICE", "alice pw", true, 200, "", {{"username", "alice"}}},
      {"alice", "Alice pw", false, 401, "AUTH_ERROR_INVALID_CREDENTIALS", json::object()},
      {"alice", "", false, 401, "AUTH_ERROR_INVALID_CREDENTIALS", json::object()},
      {"nobody", "alice pw", false, 401, "AUTH_ERROR_INVALID_CREDENTIALS", json::object()},
      {"bob", "bob pw", false, 403, "AUTH_ERROR_VERIFY_EMAIL", {{"username", "bob"}, {"email_hint", "b***@example.com"}}},
      {"bob", "wrong", false, 401, "AUTH_ERROR_INVALID_CREDENTIALS", json::object()},
      {"carol", "carol pw", false, 403, "AUTH_ERROR_BANNED", {{"ban_reason", "cheating"}}},
      {"dave", "dave pw", false, 403, "AUTH_ERROR_BANNED", {{"ban_reason", ""}}},
      {"erin", "erin pw", false, 403, "AUTH_ERROR_VERIFY_EMAIL", {{"username", "erin"}, {"email_hint", ""}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name + " / " + tc.password);
    Reply r = login(tc.name, tc.password, tc.remember);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.text("error"), tc.error) << r.body;
    // Indexing a missing key gives null, which differs from the expected strings, so a missing key
    // shows up as a failed comparison.
    for (const auto& [key, value] : tc.expect.items()) EXPECT_EQ(r.body[key], value) << key;
    // Both directions are checked: a session token must be there on success and must be absent on
    // a refusal. A remember token needs success and the wish to be remembered.
    EXPECT_EQ(r.body.contains("session_token"), tc.error.empty()) << r.body;
    EXPECT_EQ(r.body.contains("remember_token"), tc.remember && tc.error.empty()) << r.body;
  }
  // A code went to bob only: erin has no address, the others were refused.
  auto lines = outbox();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0][1], "bob");

  // Broken JSON, an array instead of an object, a number as the name, and a string where remember
  // needs a boolean. The last one has the right password and must still be refused.
  for (const std::string& body : {std::string("{"), std::string("[1]"), std::string(R"({"username":1})"),
                                  std::string(R"({"username":"alice","password":"alice pw","remember":"yes"})")}) {
    auto r = client_->Post("/v1/auth/login", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), "AUTH_ERROR_BAD_REQUEST") << body;
  }
}

TEST_F(AccountServerTest, EmailCodesComeFromTheOutbox) {
  ASSERT_EQ(login("bob", "bob pw").text("error"), "AUTH_ERROR_VERIFY_EMAIL");
  const std::string first = code("bob");
  // The length is checked first, since an empty code would pass the digit check on the next line
  // as well.
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data/outbox.txt").c_str(), &st), 0);
  // The mask leaves only the permission bits. The outbox holds working codes, so only its owner
  // may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto line = outbox().back();
  ASSERT_EQ(line.size(), 4u);
  patcher::Time t;
  EXPECT_TRUE(patcher::Time::Parse(line[0], t)) << line[0];
  EXPECT_EQ(line[2], "bob@example.com");

  // Only the newest code works; unknown names and confirmed accounts get no code.
  for (const char* name : {"BOB", "nobody", "alice"}) {
    // All three get the same answer without an error, so this request does not tell whether an
    // account exists. Only the outbox shows the difference.
    EXPECT_EQ(post("/v1/auth/resend-code", {{"username", name}}).text("error"), "") << name;
  }
  // One line from the sign-in and one for "BOB", which was matched to bob; the other two names
  // added nothing.
  ASSERT_EQ(outbox().size(), 2u);
  const std::string newest = code("bob");
  auto verify = [&](const std::string& c, bool remember = false) {
    return post("/v1/auth/verify-email", {{"username", "bob"}, {"code", c}, {"remember", remember}});
  };
  // Two random codes can be equal by chance. The first would then be valid, and trying it would
  // use it up and break the steps below.
  if (newest != first) {
    EXPECT_EQ(verify(first).text("error"), "AUTH_ERROR_CODE_INVALID");
  }
  // Picks a code that is certain to be wrong: "000000", or "000001" if the real one is "000000".
  // Together with the try above, bob has at most two failures before the right code, one short of
  // the limit.
  Reply wrong = verify(newest == "000000" ? "000001" : "000000");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.text("error"), "AUTH_ERROR_CODE_INVALID");
  // The code is valid, but for bob; a code counts only together with the name it was mailed to.
  EXPECT_EQ(post("/v1/auth/verify-email", {{"username", "nobody"}, {"code", newest}}).text("error"),
            "AUTH_ERROR_CODE_INVALID");

  // Confirming the address also signs in, so the player need not send the password again.
  Reply ok = verify(newest, true);
  EXPECT_EQ(ok.text("error"), "") << ok.body;
  EXPECT_EQ(ok.text("username"), "bob");
  EXPECT_FALSE(ok.text("session_token").empty());
  EXPECT_FALSE(ok.text("remember_token").empty());
  EXPECT_EQ(verify(newest).text("error"), "AUTH_ERROR_CODE_INVALID");  // used up
  EXPECT_EQ(login("bob", "bob pw").text("error"), "");                 // confirmed for good

  // A code is good for 15 minutes.
  add({"frank", "frank pw", "frank@example.com", false, "live"});
  ASSERT_EQ(login("frank", "frank pw").text("error"), "AUTH_ERROR_VERIFY_EMAIL");
  // One second past the limit. The outbox still holds the code, so it is the age that gets it
  // refused. Unlike remember tokens, sessions and launch codes, an old e-mail code is reported as
  // invalid and not as expired.
  advance(std::chrono::minutes(15) + std::chrono::seconds(1));
  EXPECT_EQ(post("/v1/auth/verify-email", {{"username", "frank"}, {"code", code("frank")}}).text("error"),
            "AUTH_ERROR_CODE_INVALID");
}

// Follows one chain of remember tokens: each resume trades the token for a new one together with a
// new session, and the old token is dead from then on.
TEST_F(AccountServerTest, RememberTokensRotateAndEndWithTheSession) {
  Reply first = login("alice", "alice pw", true);
  const std::string r1 = first.text("remember_token");
  ASSERT_FALSE(r1.empty());
  auto resume = [&](const std::string& token) { return post("/v1/auth/resume", {{"remember_token", token}}); };

  Reply second = resume(r1);
  EXPECT_EQ(second.text("error"), "") << second.body;
  EXPECT_EQ(second.text("username"), "alice");
  const std::string r2 = second.text("remember_token");
  EXPECT_FALSE(r2.empty());
  EXPECT_NE(r2, r1);
  EXPECT_NE(second.text("session_token"), first.text("session_token"));
  // A spent token is refused, but trying it does no harm to its successor: r2 still works further
  // down.
  Reply reused = resume(r1);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.text("error"), "AUTH_ERROR_UNAUTHORIZED");
  EXPECT_EQ(resume("").text("error"), "AUTH_ERROR_UNAUTHORIZED");

  // Signing out ends the remember token handed out with that session.
  Reply third = resume(r2);
  ASSERT_EQ(third.text("error"), "");
  // The sign-out names only the session; the remember token is never sent, so the server has to
  // know which one belongs to it.
  EXPECT_EQ(post("/v1/auth/logout", json::object(), third.text("session_token")).text("error"), "");
  EXPECT_EQ(resume(third.text("remember_token")).text("error"), "AUTH_ERROR_UNAUTHORIZED");

  // 30 days later a remember token has expired.
  const std::string r4 = login("alice", "alice pw", true).text("remember_token");
  // Past its 30 days a token gives EXPIRED, while a spent or unknown one gives UNAUTHORIZED, so
  // the launcher can tell the two cases apart.
  advance(std::chrono::hours(24 * 30) + std::chrono::seconds(1));
  Reply old = resume(r4);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.text("error"), "AUTH_ERROR_EXPIRED");
}

// Sends each kind of Authorization header to three requests that need a session and expects the
// same verdict from all of them.
TEST_F(AccountServerTest, SessionRequestsNeedALiveSession) {
  // The order sets up the ages: ended and old are made before the clock moves and fresh after it,
  // so only fresh is still within its 24 hours.
  const std::string ended = session("alice", "alice pw");
  const std::string old = session("alice", "alice pw");
  ASSERT_EQ(post("/v1/auth/logout", json::object(), ended).text("error"), "");
  advance(std::chrono::hours(24) + std::chrono::seconds(1));
  const std::string fresh = session("alice", "alice pw");

  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string error;
  };
  // The session called ended is both signed out and over age; the sign-out wins, so it is
  // UNAUTHORIZED and not EXPIRED. The "other scheme" case carries a live token, so only the word
  // before it can be the reason. The fresh session comes last because its own round signs it out.
  const std::vector<Case> cases = {
      {"no header", {}, "AUTH_ERROR_UNAUTHORIZED"},
      {"unknown token", {{"Authorization", "Bearer " + std::string(43, 'A')}}, "AUTH_ERROR_UNAUTHORIZED"},
      {"other scheme", {{"Authorization", "Basic " + fresh}}, "AUTH_ERROR_UNAUTHORIZED"},
      {"signed out", {{"Authorization", "Bearer " + ended}}, "AUTH_ERROR_UNAUTHORIZED"},
      {"24 hours old", {{"Authorization", "Bearer " + old}}, "AUTH_ERROR_EXPIRED"},
      {"fresh", {{"Authorization", "Bearer " + fresh}}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All three requests are sent before any is checked. They use the client directly since the
    // post() and get() helpers can send only a Bearer header.
    std::vector<httplib::Result> replies;
    replies.push_back(client_->Get("/v1/launcher/channels", tc.headers));
    replies.push_back(client_->Post("/v1/auth/launch-code", tc.headers, "{}", "application/json"));
    replies.push_back(client_->Post("/v1/auth/logout", tc.headers, "{}", "application/json"));  // last: ends it
    for (auto& r : replies) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, tc.error.empty() ? 200 : 401);
      // The default "?" makes a reply without an error key fail, even on success, where the key
      // must be there and empty.
      EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", "?"), tc.error) << r->body;
    }
  }
  // The logout above ended the fresh session too.
  EXPECT_EQ(get("/v1/launcher/channels", fresh).text("error"), "AUTH_ERROR_UNAUTHORIZED");
}

// Uses the limit of three set in SetUp, first with wrong passwords and then with wrong e-mail
// codes.
TEST_F(AccountServerTest, FailedSignInsAreRateLimitedPerName) {
  for (int i = 0; i < 3; i++) {
    // The second try uses another spelling; it must count for the same name, or changing the case
    // would get round the limit.
    EXPECT_EQ(login(i == 1 ? "ALICE" : "alice", "wrong").text("error"), "AUTH_ERROR_INVALID_CREDENTIALS");
  }
  // The fourth try has the right password and is refused all the same, so a guess that hits during
  // the block learns nothing.
  Reply limited = login("alice", "alice pw");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.text("error"), "AUTH_ERROR_RATE_LIMITED");
  EXPECT_EQ(login("bob", "bob pw").text("error"), "AUTH_ERROR_VERIFY_EMAIL");  // other names go on
  // After 61 seconds the failures no longer count and alice can sign in again.
  advance(std::chrono::seconds(61));
  EXPECT_EQ(login("alice", "alice pw").text("error"), "");

  // Wrong e-mail codes count as well.
  for (int i = 0; i < 3; i++) {
    // "12345" has five digits and codes have six, so it can never match by chance. The code mailed
    // to bob by his sign-in above is still unused, and the limit refuses it below.
    EXPECT_EQ(post("/v1/auth/verify-email", {{"username", "bob"}, {"code", "12345"}}).text("error"),
              "AUTH_ERROR_CODE_INVALID");
  }
  EXPECT_EQ(post("/v1/auth/verify-email", {{"username", "bob"}, {"code", code("bob")}}).text("error"),
            "AUTH_ERROR_RATE_LIMITED");
}

// A patch token carries the channel list of its account. The test publishes live and test but not
// dev, so that a channel that is forbidden and one that is merely empty give different answers.
TEST_F(AccountServerTest, PatchTokensOpenTheListedChannels) {
  ASSERT_NO_FATAL_FAILURE(publish("live"));
  ASSERT_NO_FATAL_FAILURE(publish("test"));
  // gina may read dev but not test, the opposite of alice, so each one's token can be tried on the
  // other's channel.
  add({"gina", "gina pw", "gina@example.com", true, "live,dev"});

  // Kept in a variable, unlike gina's session, because the test later tries it as a patch token
  // and finally signs it out.
  const std::string aliceSession = session("alice", "alice pw");
  Reply alice = get("/v1/launcher/channels", aliceSession);
  EXPECT_EQ(alice.text("error"), "") << alice.body;
  EXPECT_EQ(alice.text("username"), "alice");
  EXPECT_EQ(alice.body["channels"], json::array({"live", "test"}));
  // The two flags repeat what the list says about test and dev: alice has test but not dev.
  EXPECT_EQ(alice.body["test_access"], true);
  EXPECT_EQ(alice.body["dev_access"], false);
  const std::string alicePatch = alice.text("patch_token");
  Reply gina = get("/v1/launcher/channels", session("gina", "gina pw"));
  EXPECT_EQ(gina.body["channels"], json::array({"live", "dev"}));
  const std::string ginaPatch = gina.text("patch_token");
  ASSERT_FALSE(alicePatch.empty());
  ASSERT_FALSE(ginaPatch.empty());

  struct Case {
    std::string channel, token;
    int status;
  };
  // live is open to everyone, even with a useless token. For the others the right is checked
  // before the content: alice gets 403 for dev, while gina, who may read it, gets 404 because it
  // is empty.
  const std::vector<Case> cases = {
      {"live", "", 200},           {"live", "junk", 200},  {"test", "", 403},
      {"test", "junk", 403},       {"test", ginaPatch, 403}, {"test", alicePatch, 200},
      {"test", aliceSession, 403},  // a session token is no patch token
      {"dev", alicePatch, 403},    {"dev", ginaPatch, 404},  // allowed, but nothing published
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(channelStatus(tc.channel, tc.token), tc.status) << tc.channel << " " << tc.token;
  }
  // The publisher reads every channel with the admin token.
  auto admin = client_->Get("/v1/channels/test", {{"Authorization", "Bearer " + kAdmin}});
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 200);
  // Without any token the refusal must still be JSON with an error key, so that a client can show
  // a reason.
  auto refused = client_->Get("/v1/channels/test");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(json::parse(refused->body, nullptr, false).contains("error")) << refused->body;

  // The patch token ends with its session.
  ASSERT_EQ(post("/v1/auth/logout", json::object(), aliceSession).text("error"), "");
  EXPECT_EQ(channelStatus("test", alicePatch), 403);
}

// A launch code passes a sign-in on to another program: it is made with a session but redeemed
// without one, since the code alone is the proof.
TEST_F(AccountServerTest, LaunchCodesAreRedeemedOnceBeforeTheyExpire) {
  const std::string s = session("alice", "alice pw");
  auto launchCode = [&] {
    Reply r = post("/v1/auth/launch-code", json::object(), s);
    EXPECT_EQ(r.text("error"), "") << r.body;
    EXPECT_FALSE(r.text("code").empty());
    return r.text("code");
  };
  auto redeem = [&](const std::string& c) { return post("/v1/launcher/redeem", {{"code", c}}); };

  // Both codes are made before either is redeemed, and both stay valid; a new launch code does not
  // replace the earlier one as a new e-mail code does.
  const std::string c1 = launchCode(), c2 = launchCode();
  EXPECT_NE(c1, c2);
  Reply first = redeem(c1);
  EXPECT_EQ(first.text("error"), "");
  EXPECT_EQ(first.text("username"), "alice");
  // A spent code is reported as invalid, just like an empty or unknown one.
  EXPECT_EQ(redeem(c1).text("error"), "AUTH_ERROR_CODE_INVALID");
  EXPECT_EQ(redeem("").text("error"), "AUTH_ERROR_CODE_INVALID");
  EXPECT_EQ(redeem(s).text("error"), "AUTH_ERROR_CODE_INVALID");  // a session is no launch code

  // c2 was never redeemed, so after its two minutes only its age speaks against it, and the error
  // is EXPIRED.
  advance(std::chrono::minutes(2) + std::chrono::seconds(1));
  Reply late = redeem(c2);
  EXPECT_EQ(late.text("error"), "AUTH_ERROR_EXPIRED");
  // An expired code must not give away whose it was.
  EXPECT_EQ(late.text("username"), "");
}

// Checks the default providers first, then restarts with steam alone and with registration closed.
TEST_F(AccountServerTest, ProvidersAndRegistrationFollowTheOptions) {
  Reply regions = get("/v1/regions");
  EXPECT_EQ(regions.body["sign_in_providers"], json::array({"google", "steam"}));
  EXPECT_TRUE(regions.body["regions"].is_array());
  Reply unknown = post("/v1/oauth/facebook/begin", json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.text("error"), "AUTH_ERROR_PROVIDER_UNAVAILABLE");

  // A new set of options, so the failure limit from SetUp does not apply after the restart. The
  // accounts stay, since the data folder is the same.
  AccountOptions opts;
  opts.providers = {"steam"};
  opts.registrationOpen = false;
  ASSERT_NO_FATAL_FAILURE(start(opts));
  EXPECT_EQ(get("/v1/regions").body["sign_in_providers"], json::array({"steam"}));
  EXPECT_EQ(post("/v1/oauth/google/begin", json::object()).text("error"), "AUTH_ERROR_PROVIDER_UNAVAILABLE");
  // Switching a provider off must close its browser page too, not just the begin request.
  auto page = client_->Get("/dev/oauth/google?state=x");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);

  Flow f = identified("steam", "steam-1", "Newcomer", "new@example.com");
  EXPECT_EQ(poll(f).text("error"), "AUTH_ERROR_CHOICE_NEEDED");
  // The identity brings its own e-mail and a free name, so the closed registration is the only
  // thing that can stop the account. The refusal leaves the choice open, and the link below uses
  // the same flow.
  Reply closed = finish(f, true, "Newcomer", "", "");
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.text("error"), "AUTH_ERROR_REGISTRATION_CLOSED");
  // Linking to an account stays possible.
  EXPECT_EQ(finish(f, false, "alice", "alice pw", "").text("username"), "alice");
}

// Walks through the answers of a flow in order: pending, choice needed, an account made but
// unconfirmed, and signed in. Later parts build on the link between the identity g-1 and Newbie
// that the earlier ones made.
TEST_F(AccountServerTest, ExternalSignInPendingChoiceAndCreate) {
  Flow f = begin("google");
  auto page = client_->Get("/dev/oauth/google?state=" + f.state);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("name=\"id\""), std::string::npos) << page->body;
  EXPECT_NE(page->body.find(f.state), std::string::npos);
  // An unknown state, and a real one shown to the wrong provider: a state is good only on the page
  // of the provider it was made for.
  for (const std::string& bad : {std::string("/dev/oauth/google?state=nope"), "/dev/oauth/steam?state=" + f.state}) {
    auto r = client_->Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }

  Reply pending = poll(f);
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.text("error"), "AUTH_ERROR_PENDING");
  // Nobody has been identified yet, so there is nothing to make an account for.
  EXPECT_EQ(finish(f, true, "someone", "", "some@example.com").text("error"), "AUTH_ERROR_PENDING");
  // A refused form leaves the flow as it was: it is still pending after both tries and can be sent
  // again with good values.
  EXPECT_EQ(submit("google", f, "", "No Id", ""), 400);                   // the id is required
  EXPECT_EQ(submit("google", f, "g-1", "Bad Mail", "not-an-address"), 400);
  EXPECT_EQ(poll(f).text("error"), "AUTH_ERROR_PENDING");
  ASSERT_EQ(submit("google", f, "g-1", "alice", ""), 200);
  // The first identity is final; otherwise a second form could swap the person while the choice is
  // open.
  EXPECT_EQ(submit("google", f, "g-2", "Other", ""), 409);  // sent once only

  // No e-mail from the provider, a display name that is taken: no suggestion.
  Reply choice = poll(f);
  EXPECT_EQ(choice.status, 200);
  // The whole body is compared, so an extra key, such as a session token given too early, fails
  // the test.
  EXPECT_EQ(choice.body, json({{"error", "AUTH_ERROR_CHOICE_NEEDED"}, {"provider", "google"},
                               {"identity_name", "alice"}, {"suggested_username", ""}, {"email_needed", true}}));
  EXPECT_EQ(poll(f).text("error"), "AUTH_ERROR_CHOICE_NEEDED");  // asking again changes nothing

  struct Case {
    std::string name, email, error;
  };
  const std::vector<Case> refused = {
      {"ALICE", "new@example.com", "AUTH_ERROR_USERNAME_TAKEN"},
      {"no spaces", "new@example.com", "AUTH_ERROR_INVALID_USERNAME"},
      {"ab", "new@example.com", "AUTH_ERROR_INVALID_USERNAME"},
      {"a23456789012345678901", "new@example.com", "AUTH_ERROR_INVALID_USERNAME"},
      {"newbie", "", "AUTH_ERROR_INVALID_EMAIL"},
      {"newbie", "new@example", "AUTH_ERROR_INVALID_EMAIL"},
      {"newbie", "ALICE@example.com", "AUTH_ERROR_EMAIL_TAKEN"},
  };
  for (const Case& tc : refused) {
    EXPECT_EQ(finish(f, true, tc.name, "", tc.email).text("error"), tc.error) << tc.name << " " << tc.email;
  }
  // The choice stays open; an e-mail the player typed must be confirmed first.
  Reply created = finish(f, true, "Newbie", "", "newbie@example.com");
  // The account exists now, but comparing the whole body shows that no token is given before the
  // address is confirmed.
  EXPECT_EQ(created.body, json({{"error", "AUTH_ERROR_VERIFY_EMAIL"}, {"username", "Newbie"},
                                {"email_hint", "n***@example.com"}}));
  EXPECT_EQ(poll(f).text("error"), "AUTH_ERROR_UNAUTHORIZED");  // the poll token is used up

  // The code outcome: the identity is linked to an account still to confirm.
  Flow again = identified("google", "g-1", "alice", "");
  // g-1 is linked since the account was made, so this new flow skips the choice and stops at the
  // unconfirmed address.
  Reply code1 = poll(again);
  EXPECT_EQ(code1.text("error"), "AUTH_ERROR_VERIFY_EMAIL");
  EXPECT_EQ(code1.text("username"), "Newbie");
  Reply confirmed = post("/v1/auth/verify-email", {{"username", "Newbie"}, {"code", code("Newbie")}, {"remember", true}});
  EXPECT_EQ(confirmed.text("error"), "") << confirmed.body;

  // The done outcome, remembered when asked.
  Flow done = identified("google", "g-1", "alice", "");
  Reply signedIn = poll(done);
  EXPECT_EQ(signedIn.text("error"), "") << signedIn.body;
  EXPECT_EQ(signedIn.text("username"), "Newbie");
  EXPECT_FALSE(signedIn.text("session_token").empty());
  EXPECT_FALSE(signedIn.text("remember_token").empty());
  // An account made through the external sign-in may read live and nothing else.
  EXPECT_EQ(get("/v1/launcher/channels", signedIn.text("session_token")).body["channels"], json::array({"live"}));
  EXPECT_EQ(poll(done).text("error"), "AUTH_ERROR_UNAUTHORIZED");
  Reply once = poll(identified("google", "g-1", "alice", ""), false);
  EXPECT_EQ(once.text("error"), "");
  // Uses contains() because text() would give "" for a missing key and for an empty token alike.
  EXPECT_FALSE(once.body.contains("remember_token"));

  // The provider's own e-mail counts as confirmed, and a free display name is suggested.
  Flow ada = identified("steam", "s-7", "Ada Lovelace", "ada@example.com");
  // Names may not hold spaces, so the suggestion turns "Ada Lovelace" into "Ada_Lovelace".
  Reply adaChoice = poll(ada);
  EXPECT_EQ(adaChoice.text("suggested_username"), "Ada_Lovelace");
  EXPECT_EQ(adaChoice.body["email_needed"], false);
  Reply adaMade = finish(ada, true, "Ada_Lovelace", "", "ignored@example.com");
  EXPECT_EQ(adaMade.text("error"), "") << adaMade.body;
  EXPECT_FALSE(adaMade.text("session_token").empty());
  Account stored;
  ASSERT_FALSE(store_->account("ada_lovelace", stored));
  EXPECT_EQ(stored.email, "ada@example.com");

  // The poll token lives 10 minutes.
  Flow late = begin("google");
  // The page of this flow was never sent, so it would still be pending; its age comes first and
  // gives EXPIRED. A token the server never gave out is UNAUTHORIZED instead.
  advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  EXPECT_EQ(poll(late).text("error"), "AUTH_ERROR_EXPIRED");
  EXPECT_EQ(post("/v1/oauth/poll", {{"poll_token", "unknown"}}).text("error"), "AUTH_ERROR_UNAUTHORIZED");
}

// Covers both proofs that let an identity join an existing account: the account's password, and a
// session gained through a provider that is linked already.
TEST_F(AccountServerTest, ExternalSignInLinks) {
  // Link with a password; a wrong one leaves the choice open.
  Flow g = identified("google", "g-alice", "Alice G", "alice.g@example.com");
  ASSERT_EQ(poll(g).text("error"), "AUTH_ERROR_CHOICE_NEEDED");
  // This failed link uses the same error as a failed sign-in and leaves g usable for the tries
  // below.
  Reply wrong = finish(g, false, "alice", "wrong", "");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.text("error"), "AUTH_ERROR_INVALID_CREDENTIALS");
  EXPECT_EQ(finish(g, false, "", "", "").text("error"), "AUTH_ERROR_INVALID_CREDENTIALS");  // nothing proves it
  // The password is right, but a ban stops a link just as it stops a sign-in.
  EXPECT_EQ(finish(g, false, "carol", "carol pw", "").text("error"), "AUTH_ERROR_BANNED");
  Reply linked = finish(g, false, "Alice", "alice pw", "");
  EXPECT_EQ(linked.text("error"), "") << linked.body;
  EXPECT_EQ(linked.text("username"), "alice");
  EXPECT_FALSE(linked.text("remember_token").empty());
  // A new flow with the same id goes straight to alice: the link is tied to the id, and here the
  // provider did not even send an e-mail.
  EXPECT_EQ(poll(identified("google", "g-alice", "Alice G", "")).text("username"), "alice");

  // Link through a second provider: the steam login proves nothing by itself,
  // the google login signs in to alice and its session links the steam login.
  Flow s = identified("steam", "s-alice", "alice_on_steam", "");
  ASSERT_EQ(poll(s).text("error"), "AUTH_ERROR_CHOICE_NEEDED");
  Flow proof = identified("google", "g-alice", "Alice G", "");
  // Not remembered, so the proof yields only a session. The remember token further down must
  // therefore come from the link itself.
  Reply proving = poll(proof, false);
  const std::string proven = proving.text("session_token");
  ASSERT_FALSE(proven.empty()) << proving.body;
  // An unknown session is refused without using up the flow; the next call succeeds with the same
  // poll token.
  EXPECT_EQ(finish(s, false, "", "", "", "junk").text("error"), "AUTH_ERROR_UNAUTHORIZED");
  // Name and password stay empty, and the session alone decides which account the steam identity
  // joins.
  Reply through = finish(s, false, "", "", "", proven);
  EXPECT_EQ(through.text("error"), "") << through.body;
  EXPECT_EQ(through.text("username"), "alice");
  EXPECT_EQ(through.text("session_token"), proven);  // the proving session goes on
  EXPECT_FALSE(through.text("remember_token").empty());
  EXPECT_EQ(get("/v1/launcher/channels", proven).text("error"), "");
  // The session is still live, as the line before shows, so the refusal comes from the spent poll
  // token.
  EXPECT_EQ(finish(s, false, "", "", "", proven).text("error"), "AUTH_ERROR_UNAUTHORIZED");  // used up
  EXPECT_EQ(poll(identified("steam", "s-alice", "alice_on_steam", "")).text("username"), "alice");
}

// A channel published without a configuration gets one that leads the game back to this server; a
// configuration that was given must not be touched.
TEST_F(AccountServerTest, ChannelsSetWithoutConfigurationNameTheService) {
  ASSERT_NO_FATAL_FAILURE(publish("test"));
  // test is a restricted channel, so reading it takes the patch token of an account that lists it,
  // which alice does.
  const std::string patch = get("/v1/launcher/channels", session("alice", "alice pw")).text("patch_token");
  auto r = client_->Get("/v1/channels/test", {{"X-Patch-Token", patch}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  patcher::Channel ch;
  ASSERT_FALSE(patcher::decode(r->body, ch));
  // The text is compared to the letter: the account service's address comes from the server and
  // the channel name from the request path, so a change to the generated layout has to be made
  // here too.
  EXPECT_EQ(ch.server_config, "[accounts]\nurl = \"" + server_->base() + "\"\n\n[game]\nchannel = \"test\"\n");
  EXPECT_EQ(ch.ca_cert, testing::testCA().certPem);

  // A configuration of its own is kept as given.
  ASSERT_NO_FATAL_FAILURE(publish("live", "[accounts]\nurl = \"https://accounts.example.com\"\n"));
  // live needs no patch token. Its configuration must come back without an added game section.
  r = client_->Get("/v1/channels/live");
  ASSERT_TRUE(r);
  ASSERT_FALSE(patcher::decode(r->body, ch));
  EXPECT_EQ(ch.server_config, "[accounts]\nurl = \"https://accounts.example.com\"\n");
}

// Runs the real program as its own process on the data folder of the server that is running, so it
// also shows that both can use the database at once.
TEST_F(AccountServerTest, AddAccountProgram) {
  const std::string data = dir_ / "data";
  const std::string tool = testing::devserverTool();
  // Here the options stand before and after the three plain arguments, and the parser must accept
  // both.
  auto made = testing::runTool({tool, "add-account", "--data", data, "Zed_1", "zed secret", "zed@example.com",
                                "--channels", "live,test", "--unverified"});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(made.out, "added account Zed_1 (channels live,test, e-mail unconfirmed)\n");
  // The password must never be printed. This check holds on its own even if the wording of the
  // message above is changed.
  EXPECT_EQ(made.out.find("zed secret"), std::string::npos);
  // The running server sees it at once.
  EXPECT_EQ(login("zed_1", "zed secret").text("username"), "Zed_1");
  // The sign-in just above mailed this code, since --unverified left the address to be confirmed.
  EXPECT_EQ(code("Zed_1").size(), 6u);

  // An empty reason still means banned, so the option's presence counts and not its text. The
  // empty last argument stands for an account without an e-mail.
  auto banned = testing::runTool({tool, "add-account", "--banned", "", "--data", data, "mallory", "pw", ""});
  EXPECT_EQ(banned.exitCode, 0) << banned.err;
  Reply b = login("mallory", "pw");
  EXPECT_EQ(b.text("error"), "AUTH_ERROR_BANNED");
  EXPECT_EQ(b.text("ban_reason"), "");

  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  // Exit code 1 is for a well-formed command whose account is refused, and 2 for a command line
  // that is wrong itself: a missing argument or --data, an unknown option, or an empty password.
  const std::vector<Case> cases = {
      {{"add-account", "--data", data, "ZED_1", "pw", "other@example.com"}, 1},   // taken
      {{"add-account", "--data", data, "yan", "pw", "ZED@example.com"}, 1},       // e-mail in use
      {{"add-account", "--data", data, "x", "pw", "x@example.com"}, 1},           // bad name
      {{"add-account", "--data", data, "yan", "pw", "nope"}, 1},                  // bad e-mail
      {{"add-account", "--data", data, "yan", "pw", "y@example.com", "--channels", "Live!"}, 1},
      {{"add-account", "--data", data, "yan", "pw"}, 2},
      {{"add-account", "yan", "pw", "y@example.com"}, 2},
      {{"add-account", "--data", data, "yan", "pw", "y@example.com", "--admin"}, 2},
      {{"add-account", "--data", data, "yan", "", "y@example.com"}, 2},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    auto r = testing::runTool(argv);
    std::string joined;
    for (const std::string& a : tc.args) joined += a + " ";
    EXPECT_EQ(r.exitCode, tc.exitCode) << joined;
    EXPECT_EQ(r.out, "");
    // A refusal prints exactly one line, on the error stream, and nothing on the normal output, so
    // scripts can rely on it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  Account none;
  // Several refused commands used the name yan; none of them may leave an account behind.
  EXPECT_TRUE(is(store_->account("yan", none), ErrUnknown));
}

// The program hands its --ca-cert file to channels set without a certificate.
TEST(AccountServerProgram, ServeGivesChannelsItsCACertificate) {
  // Declared before child, so the server process is stopped before its folder is removed.
  testing::TempDir dir;
  // Leaves ca.pem, server.pem and server-key.pem in the folder; the command line and the client
  // below use them by these names.
  ASSERT_FALSE(certs::writeDevCA(dir / "certs"));
  ASSERT_FALSE(files::writeFile(dir / "token", kAdmin, 0600));
  // Ends with --ca-cert and no value, so that each of the two runs can append its own file.
  const std::vector<std::string> serve = {testing::devserverTool(), "serve", "--data", dir / "data", "--tls-cert",
                                          dir / "certs/server.pem", "--tls-key", dir / "certs/server-key.pem",
                                          "--admin-token-file", dir / "token", "--ca-cert"};
  auto missing = serve;
  missing.push_back(dir / "no-such.pem");
  auto refused = testing::runTool(missing);
  // A certificate file that cannot be read must stop the program at the start, with one line that
  // says why, and not first show up when a channel is read.
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;

  auto args = serve;
  args.push_back(dir / "certs/ca.pem");
  // Stopped with SIGTERM on every way out; stop() gives its wait status.
  struct Child {
    pid_t pid;
    // Asks the process to end and waits for it, so that no zombie stays behind. Setting pid to -1
    // makes a second call do nothing, which the destructor relies on after the explicit stop at
    // the end. Without a process to stop, the result is -1.
    int stop() {
      int status = -1;
      if (pid > 0 && ::kill(pid, SIGTERM) == 0) ::waitpid(pid, &status, 0);
      pid = -1;
      return status;
    }
    // Covers the early returns: a failed ASSERT leaves the test at once, and the server must not
    // keep running.
    ~Child() { stop(); }
  } child{testing::spawnTool(args, {}, dir / "out", dir / "err")};
  ASSERT_GT(child.pid, 0);
  int port = 0;
  // Waits for the server to print its address, up to 2000 rounds of 10 ms, so about 20 seconds,
  // and leaves the loop as soon as a port is found.
  for (int i = 0; i < 2000 && port == 0; i++) {
    std::string out;
    (void)files::readFile(dir / "out", out);
    // Reads the port only once a whole line is there, since half a line could end within the
    // number. The digits after the last colon count: a line ending in ":8443" gives 8443, and atoi
    // stops at the line break.
    if (out.find('\n') != std::string::npos) port = std::atoi(out.c_str() + out.find_last_of(':') + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(port, 0) << "the server did not start";

  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path((dir / "certs/ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  // The empty configuration makes the server fill in both the configuration and the certificate,
  // which are checked next. The admin token is accepted because the token file holds kAdmin.
  ASSERT_NO_FATAL_FAILURE(publishOn(client, "live", ""));
  auto r = client.Get("/v1/channels/live");
  ASSERT_TRUE(r);
  patcher::Channel ch;
  ASSERT_FALSE(patcher::decode(r->body, ch)) << r->body;
  std::string ca;
  ASSERT_FALSE(files::readFile(dir / "certs/ca.pem", ca));
  // The channel must carry the file's text unchanged, so it is compared with what is on the disk.
  EXPECT_EQ(ch.ca_cert, ca);
  // The port was picked at run time, so the generated address must hold the one the server really
  // listens on.
  EXPECT_NE(ch.server_config.find(format("url = \"https://127.0.0.1:%d\"", port)), std::string::npos);
  // Stopped by hand here, because the destructor would throw the wait status away.
  int status = child.stop();
  // The program has to handle SIGTERM and exit with 0; if the signal itself killed it, WIFEXITED
  // would be false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ost::devserver
