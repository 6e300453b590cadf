// Whole sign-in flows through the bridge, by method name with JSON
// arguments as the page calls them, against a running ostrevan-devserver.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "launcher/bridge.h"
#include "launcher/secret.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "tests/launcher/devserver_env.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/recording_shell.h"
#include "tests/tools/tool_runner.h"

namespace ost::launcher {
namespace {

using testing::slurp;

namespace fs = std::filesystem;
using nlohmann::json;

class Flows : public testing::DevServerEnv {
 protected:
  void SetUp() override {
    testing::DevServerEnv::SetUp();
    if (HasFatalFailure()) return;
    // A small build on "live" and "test"; the server names its account service in them.
    EXPECT_FALSE(files::mkdirAll(tmp.path() + "/build"));
    EXPECT_FALSE(files::writeFile(tmp.path() + "/build/game", "#!/bin/sh\n"));
    tool({testing::patcherTool(), "publish", tmp.path() + "/build", "1.0", "game"});
    tool({testing::patcherTool(), "set-channel", "live", "1.0"});
    tool({testing::patcherTool(), "set-channel", "test", "1.0"});
    account({"ann", "Ann-pass-1", "ann@example.com", "--channels", "live,test"});
    account({"bob", "Bob-pass-1", "bob@example.com", "--unverified"});
    account({"carl", "Carl-pass-1", "carl@example.com"});
  }

  void tool(const std::vector<std::string>& argv) {
    testing::ToolResult r = testing::runTool(argv, server.env());
    ASSERT_EQ(r.exitCode, 0) << argv[1] << ": " << r.err;
  }
  void account(const std::vector<std::string>& args) {
    testing::ToolResult r = server.addAccount(args);
    ASSERT_EQ(r.exitCode, 0) << "add-account: " << r.err;
  }

  // A fresh App with a bridge and a recording shell.
  struct Launcher {
    std::unique_ptr<App> app;
    testing::RecordingShell shell;
    std::unique_ptr<Bridge> bridge;
    // `args` is the argument list; a single JSON value (which braces make of
    // one element) is the one argument. No method takes a list.
    json call(const std::string& method, const json& args = json::array()) {
      const json list = args.is_array() ? args : json::array({args});
      Answer a = bridge->invoke(method, list.dump());
      EXPECT_TRUE(a.ok) << method << ": " << a.reason;
      return a.ok ? json::parse(a.result) : json();
    }
  };
  std::unique_ptr<Launcher> launch() {
    auto l = std::make_unique<Launcher>();
    l->app = newApp({}, &caPem);
    l->app->startup(&l->shell, Context::Background());
    l->bridge = std::make_unique<Bridge>(*l->app);
    return l;
  }

  // The newest e-mail code the server wrote for an account.
  std::string lastCode(const std::string& name) {
    std::string outbox = slurp(server.dataDir() + "/outbox.txt");
    std::smatch m;
    std::string code;
    std::regex line("[^\\n]*\\b" + name + "\\b[^\\n]*\\b(\\d{6})\\b");
    for (auto it = std::sregex_iterator(outbox.begin(), outbox.end(), line); it != std::sregex_iterator(); ++it)
      code = (*it)[1];
    return code;
  }

  // A form value as application/x-www-form-urlencoded carries it.
  static std::string formValue(const std::string& v) {
    std::string out;
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
      else out += {'%', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
    }
    return out;
  }

  // Plays the player in the browser: signs in at the development provider as
  // an identity. The page is the server's own (its address as the server
  // names itself), reached through the launcher's HTTP client trusting its CA.
  void browserSignIn(const std::string& browserURL, const std::string& id, const std::string& name,
                     const std::string& email) {
    ASSERT_EQ(browserURL.rfind(server.base() + "/dev/oauth/", 0), 0u) << browserURL;
    std::smatch m;
    const std::string path = browserURL.substr(server.base().size());
    ASSERT_TRUE(std::regex_search(path, m, std::regex(R"(^(/dev/oauth/\w+)\?state=([^&]+))"))) << browserURL;
    // The state stays as the address encoded it.
    const std::string form = "state=" + m[2].str() + "&id=" + formValue(id) + "&name=" + formValue(name) +
                             "&email=" + formValue(email);
    http::Request req;
    req.method = "POST";
    req.url = server.base() + m[1].str();
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.bodyReplayable = true;
    req.bodyBytes = form;
    req.contentLength = std::int64_t(form.size());
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
    std::unique_ptr<http::Response> res;
    Error err = http::NewHTTPClient(caPem)->send(ctx, req, res);
    ASSERT_FALSE(err) << err.text();
    std::string body;
    ASSERT_FALSE(http::readAll(*res, body, 1 << 20));
    ctx.cancel();
    ASSERT_EQ(res->status(), 200) << body;
  }

  // OAuthBegin through the bridge, then the browser step; returns the poll token.
  std::string externalSignIn(Launcher& l, const std::string& provider, const std::string& id,
                             const std::string& name, const std::string& email) {
    json token = l.call("OAuthBegin", {provider});
    EXPECT_TRUE(token.is_string());
    auto urls = l.shell.urls();
    EXPECT_FALSE(urls.empty());
    if (urls.empty() || !token.is_string()) return "";
    browserSignIn(urls.back(), id, name, email);
    return token.get<std::string>();
  }

};

TEST_F(Flows, PasswordSignInChannelsAndSignOut) {
  auto l = launch();
  json v = l->call("Start");
  EXPECT_EQ(v["signed_in"], false);
  EXPECT_EQ(v["providers"], json({"google", "steam"}));
  EXPECT_FALSE(v.contains("error"));

  v = l->call("SignIn", {"ann", "wrong", false});
  EXPECT_EQ(v["error"], "Wrong account name or password.");
  v = l->call("SignIn", {" ann ", "Ann-pass-1", false});
  EXPECT_EQ(v["signed_in"], true);
  EXPECT_EQ(v["username"], "ann");
  EXPECT_EQ(v["channels"], json({"live", "test"}));
  EXPECT_EQ(v["latest"], "1.0");
  EXPECT_EQ(v["last_name"], "ann");

  v = l->call("SetChannel", {"test"});
  EXPECT_EQ(v["channel"], "test");
  EXPECT_EQ(v["latest"], "1.0");
  EXPECT_FALSE(v.contains("error"));

  v = l->call("SignOut");
  EXPECT_EQ(v["signed_in"], false);
  // Signed out, the patch token is gone and "test" is closed again.
  v = l->call("State");
  EXPECT_EQ(v["error"], "Your account has no access to this version.");
  EXPECT_EQ(v["latest"], "");

  // An account allowed "live" alone cannot select "test".
  v = l->call("SignIn", {"carl", "Carl-pass-1", false});
  EXPECT_EQ(v["channel"], "live");
  v = l->call("SetChannel", {"test"});
  EXPECT_EQ(v["channel"], "live");
  EXPECT_EQ(v["channels"], json({"live"}));
}

TEST_F(Flows, UnconfirmedEmailThenTheCodeFromTheOutbox) {
  auto l = launch();
  l->call("Start");
  json v = l->call("SignIn", {"bob", "Bob-pass-1", false});
  EXPECT_EQ(v["signed_in"], false);
  EXPECT_EQ(v["code_for"], "bob");
  EXPECT_TRUE(v["code_hint"].is_string());
  const std::string code = lastCode("bob");
  ASSERT_EQ(code.size(), 6u);

  v = l->call("VerifyEmail", {"bob", code == "000000" ? "111111" : "000000"});
  EXPECT_EQ(v["error"], "That code is wrong or expired. Ask for a new one.");
  EXPECT_EQ(v["code_for"], "bob");
  EXPECT_EQ(l->call("ResendCode", {"bob"}), json());
  const std::string fresh = lastCode("bob");
  v = l->call("VerifyEmail", {"bob", " " + fresh + " "});
  EXPECT_EQ(v["signed_in"], true) << v.dump();
  EXPECT_FALSE(v.contains("code_for"));
  EXPECT_FALSE(l->app->settingsCopy().Remember.empty());  // a confirmed code is remembered
}

TEST_F(Flows, StaySignedInAcrossRestartsWithTheTokenNeverInTheClear) {
  {
    auto l = launch();
    l->call("Start");
    json v = l->call("SignIn", {"ann", "Ann-pass-1", true});
    ASSERT_EQ(v["signed_in"], true);
  }
  const std::string firstStored = slurp(settingsFile());

  auto l = launch();
  json v = l->call("Start");
  EXPECT_EQ(v["signed_in"], true);
  EXPECT_EQ(v["username"], "ann");

  // The token that is remembered now (the server rotated it at the resume).
  std::string sealed, token;
  ASSERT_TRUE(base64Decode(l->app->settingsCopy().Remember, sealed));
  ASSERT_FALSE(unprotect(sealed, token));
  ASSERT_GE(token.size(), 16u);
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(slurp(entry.path().string()).find(token), std::string::npos) << entry.path();
  }

  // The first token was replaced at the resume: a copy of it is refused and forgotten.
  EXPECT_FALSE(files::writeFile(settingsFile(), firstStored, 0600));
  auto stale = launch();
  v = stale->call("Start");
  EXPECT_EQ(v["signed_in"], false);
  EXPECT_FALSE(v.contains("error"));
  EXPECT_EQ(slurp(settingsFile()).find("remember"), std::string::npos);

  // Signing out forgets the current one too.
  l->call("SignOut");
  EXPECT_EQ(launch()->call("Start")["signed_in"], false);
}

TEST_F(Flows, ExternalSignInOutcomes) {
  auto l = launch();
  l->call("Start");

  // Pending until the browser step is done, then a choice: an identity without e-mail.
  json token = l->call("OAuthBegin", {"google"});
  ASSERT_TRUE(token.is_string());
  EXPECT_EQ(l->call("OAuthPoll", {token}), json({{"status", "pending"}}));
  browserSignIn(l->shell.urls().back(), "g-100", "Newbie", "");
  json r = l->call("OAuthPoll", {token});
  EXPECT_EQ(r["status"], "choice");
  EXPECT_EQ(r["provider"], "google");
  EXPECT_EQ(r["identity"], "Newbie");
  EXPECT_EQ(r["email_needed"], true);

  // Create: a taken name keeps the choice open; a typed e-mail must be confirmed.
  r = l->call("OAuthFinish", {token, true, "ann", "", "newbie@example.com"});
  EXPECT_EQ(r, json({{"status", "error"}, {"message", "That account name is taken."}}));
  r = l->call("OAuthFinish", {token, true, " newbie ", "", " newbie@example.com "});
  EXPECT_EQ(r["status"], "code");
  EXPECT_EQ(r["username"], "newbie");
  json v = l->call("VerifyEmail", {"newbie", lastCode("newbie")});
  EXPECT_EQ(v["signed_in"], true);
  EXPECT_EQ(v["username"], "newbie");
  l->call("SignOut");

  // The same identity again: done at once, remembered.
  std::string t = externalSignIn(*l, "google", "g-100", "Newbie", "");
  r = l->call("OAuthPoll", {t});
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["view"]["signed_in"], true);
  EXPECT_EQ(r["view"]["username"], "newbie");
  EXPECT_FALSE(l->app->settingsCopy().Remember.empty());
  l->call("SignOut");

  // An identity that brings its e-mail creates an account at once.
  t = externalSignIn(*l, "steam", "s-7", "Gamer_7", "gamer7@example.com");
  r = l->call("OAuthPoll", {t});
  EXPECT_EQ(r["status"], "choice");
  EXPECT_EQ(r["suggested"], "Gamer_7");
  EXPECT_FALSE(r.contains("email_needed"));
  r = l->call("OAuthFinish", {t, true, "Gamer_7", "", ""});
  EXPECT_EQ(r["status"], "done");
  l->call("SignOut");

  // Link with a password: a new identity joins ann's account.
  t = externalSignIn(*l, "steam", "s-ann", "Ann on Steam", "");
  ASSERT_EQ(l->call("OAuthPoll", {t})["status"], "choice");
  r = l->call("OAuthFinish", {t, false, "ann", "wrong", ""});
  EXPECT_EQ(r["message"], "Wrong account name or password.");
  r = l->call("OAuthFinish", {t, false, "ann", "Ann-pass-1", ""});
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["view"]["username"], "ann");
  l->call("SignOut");

  // Link through a second provider: an unlinked Google login proven by ann's Steam login.
  std::string unlinked = externalSignIn(*l, "google", "g-ann", "Ann G", "");
  ASSERT_EQ(l->call("OAuthPoll", {unlinked})["status"], "choice");
  json proving = l->call("OAuthBegin", {"steam"});
  EXPECT_EQ(l->call("OAuthLinkPoll", {unlinked, proving, "steam"}), json({{"status", "pending"}}));
  browserSignIn(l->shell.urls().back(), "s-ann", "Ann on Steam", "");
  r = l->call("OAuthLinkPoll", {unlinked, proving, "steam"});
  EXPECT_EQ(r["status"], "done") << r.dump();
  EXPECT_EQ(r["view"]["username"], "ann");
  l->call("SignOut");
  EXPECT_EQ(l->call("OAuthPoll", {externalSignIn(*l, "google", "g-ann", "Ann G", "")})["view"]["username"], "ann");
  l->call("SignOut");

  // A proving login that is not linked either.
  unlinked = externalSignIn(*l, "google", "g-nobody", "Nobody", "");
  ASSERT_EQ(l->call("OAuthPoll", {unlinked})["status"], "choice");
  std::string other = externalSignIn(*l, "steam", "s-nobody", "Nobody", "");
  r = l->call("OAuthLinkPoll", {unlinked, other, "steam"});
  EXPECT_EQ(r, json({{"status", "error"}, {"message", "That Steam login is not linked to a Ostrevan account either."}}));
}

}  // namespace
}  // namespace ost::launcher
