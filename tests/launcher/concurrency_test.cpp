// Overlapping bound calls, as the page makes them: polls of an external
// sign-in, state refreshes, sign-in and sign-out, channel changes, all at
// once through the bridge. Run under ThreadSanitizer by scripts/test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/bridge.h"
#include "launcher/secret.h"
#include "platform/crypto.h"
#include "tests/launcher/fake_services.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/recording_shell.h"
#include "tests/testing/server.h"
#include "tests/testing/tempdir.h"

namespace ost::launcher {
namespace {

using testing::getEnv;
using testing::setEnv;
using testing::unsetEnv;

TEST(Concurrency, OverlappingCallsStayConsistent) {
  testing::TempDir tmp;
  testing::FakeServices fake;
  setEnv("OSTREVAN_LAUNCHER_HOME", tmp.path());
  setEnv("XDG_DATA_HOME", tmp.path() + "/data");
  setEnv("OSTREVAN_PATCHER_URL", fake.base());
  unsetEnv("DBUS_SESSION_BUS_ADDRESS");
  fake.reply("/v1/auth/login", R"({"session_token":"S","username":"Player","remember_token":"R"})");
  fake.reply("/v1/launcher/channels", R"({"channels":["live","test"],"patch_token":"P"})");
  fake.reply("/v1/oauth/poll", R"({"error":"AUTH_ERROR_PENDING"})");
  fake.reply("/v1/regions", R"({"sign_in_providers":["google","steam"]})");
  fake.channel("test", 200, R"({"channel":"test","version":"2"})");

  auto app = App::NewApp({}, &testing::testCA().certPem);
  testing::RecordingShell shell;
  std::thread starter([&] { app->startup(&shell, Context::Background()); });

  std::atomic<int> answered{0}, rejected{0};
  {
    Bridge bridge(*app);
    const std::pair<const char*, const char*> calls[] = {
        {"OAuthPoll", R"(["PT"])"},
        {"State", "[]"},
        {"SignIn", R"(["player","pw",true])"},
        {"SignOut", "[]"},
        {"SetChannel", R"(["test"])"},
        {"Start", "[]"},
        {"SetChannel", R"(["live"])"},
        {"GameDir", R"(["test"])"},
    };
    // Several rounds of every call, fired without waiting, as the page's timers do.
    for (int round = 0; round < 6; round++) {
      for (const auto& [method, args] : calls) {
        bridge.call(method, args, [&](Answer a) {
          (a.ok ? answered : rejected)++;
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }  // the bridge waits for every call
  starter.join();
  EXPECT_EQ(answered.load(), 6 * 8);
  EXPECT_EQ(rejected.load(), 0);

  // Whatever the order was, the app ends in a state a single call could leave.
  View v = app->view("");
  if (v.SignedIn) {
    EXPECT_EQ(v.Username, "Player");
  } else {
    EXPECT_EQ(v.Username, "");
  }
  ASSERT_TRUE(v.Providers);
  EXPECT_EQ(*v.Providers, (std::vector<std::string>{"google", "steam"}));
}


// ---- overlapping sign-ins and sign-outs, in a chosen order --------------------------------------

// Two accounts: Ann signs in with her password, Bob through an external
// sign-in whose poll completes.
struct Account {
  std::string name, session, remember, patchToken;
  std::vector<std::string> channels;
};
const Account kAnn{"Ann", "SA", "RA", "PA", {"live", "test"}};
const Account kBob{"Bob", "SB", "RB", "PB", {"live", "dev"}};

// The update server and account service, whose replies the test holds back
// by kind ("login", "poll", "channels SA" for Ann's channel list) to decide
// in which order overlapping calls finish.
class HeldServices {
 public:
  HeldServices() {
    srv_.http().Get("/v1/channels/live", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"channel":"live","version":"1","server_config":"[accounts]\nurl = \")" + base() + R"(/\"\n"})",
                      "application/json");
    });
    srv_.http().Get("/v1/regions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"sign_in_providers":["google"]})", "application/json");
    });
    srv_.http().Post("/v1/auth/login", [this](const httplib::Request&, httplib::Response& res) {
      pass("login");
      res.set_content(authReply(kAnn), "application/json");
    });
    srv_.http().Post("/v1/oauth/poll", [this](const httplib::Request&, httplib::Response& res) {
      pass("poll");
      res.set_content(authReply(kBob), "application/json");
    });
    srv_.http().Get("/v1/launcher/channels", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string auth = req.get_header_value("Authorization");
      record(channelAsks_, auth);
      for (const Account* a : {&kAnn, &kBob}) {
        if (auth != "Bearer " + a->session) continue;
        pass("channels " + a->session);
        std::string list;
        for (const std::string& c : a->channels) list += (list.empty() ? "\"" : ",\"") + c + "\"";
        res.set_content(R"({"channels":[)" + list + R"(],"patch_token":")" + a->patchToken + R"("})",
                        "application/json");
        return;
      }
      res.set_content(R"({"error":"AUTH_ERROR_UNAUTHORIZED"})", "application/json");
    });
    srv_.http().Post("/v1/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
      record(logouts_, req.get_header_value("Authorization"));
      res.set_content("{}", "application/json");
    });
    srv_.start();
  }
  ~HeldServices() { releaseAll(); }

  std::string base() const { return srv_.base(); }

  // Replies of this kind wait from now on until released.
  void hold(const std::string& kind) {
    std::lock_guard l(mu_);
    held_[kind] = 0;
  }
  // Whether a request of this kind arrived and waits (within a deadline).
  bool waitHeld(const std::string& kind) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return held_.count(kind) && held_[kind] > 0; });
  }
  void release(const std::string& kind) {
    std::lock_guard l(mu_);
    held_.erase(kind);
    cv_.notify_all();
  }
  void releaseAll() {
    std::lock_guard l(mu_);
    held_.clear();
    cv_.notify_all();
  }
  std::vector<std::string> logouts() const { return copy(logouts_); }
  std::vector<std::string> channelAsks() const { return copy(channelAsks_); }

 private:
  static std::string authReply(const Account& a) {
    return R"({"session_token":")" + a.session + R"(","username":")" + a.name + R"(","remember_token":")" +
           a.remember + R"("})";
  }
  void pass(const std::string& kind) {
    std::unique_lock l(mu_);
    if (!held_.count(kind)) return;
    held_[kind]++;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_.count(kind); });
  }
  void record(std::vector<std::string>& list, const std::string& value) {
    std::lock_guard l(mu_);
    list.push_back(value);
  }
  std::vector<std::string> copy(const std::vector<std::string>& list) const {
    std::lock_guard l(mu_);
    return list;
  }

  testing::TestServer srv_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> held_;  // kind -> requests waiting
  std::vector<std::string> logouts_, channelAsks_;
};

// A fresh home and key folder against the held services; the environment
// comes back afterwards.
class SignInScene {
 public:
  SignInScene() {
    set("OSTREVAN_LAUNCHER_HOME", tmp.path() + "/home");
    set("XDG_DATA_HOME", tmp.path() + "/data");
    set("OSTREVAN_PATCHER_URL", services.base());
    unset("DBUS_SESSION_BUS_ADDRESS");
    app = App::NewApp({}, &testing::testCA().certPem);
  }
  ~SignInScene() {
    services.releaseAll();
    for (auto& [name, value] : saved_) {
      if (value) setEnv(name, *value);
      else unsetEnv(name);
    }
  }
  // The remember token the settings hold, opened.
  std::string remembered() const {
    std::string sealed, plain;
    if (!base64Decode(app->settingsCopy().Remember, sealed) || unprotect(sealed, plain)) return "";
    return plain;
  }
  bool loggedOut(const Account& a) const {
    auto l = services.logouts();
    return std::find(l.begin(), l.end(), "Bearer " + a.session) != l.end();
  }

  testing::TempDir tmp;
  HeldServices services;
  std::unique_ptr<App> app;

 private:
  void set(const std::string& name, const std::string& value) {
    keep(name);
    setEnv(name, value);
  }
  void unset(const std::string& name) {
    keep(name);
    unsetEnv(name);
  }
  void keep(const std::string& name) { saved_.emplace_back(name, getEnv(name)); }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Concurrency, OverlappingSignInsEndWithOneAccount) {
  struct Case {
    const char* name;
    std::string held;    // the reply held back while the other sign-in runs whole
    bool passwordFirst;  // which sign-in is started (and held) first
    const Account& winner;
    const Account& overtaken;
  };
  const Case cases[] = {
      {"a poll completes while the password sign-in waits for its channels", "channels SA", true, kBob, kAnn},
      {"a password sign-in begins while the poll's sign-in waits for its channels", "channels SB", false, kAnn, kBob},
      {"a poll completes while the password sign-in waits for its login", "login", true, kBob, kAnn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInScene scene;
    App& app = *scene.app;
    auto password = [&] { app.SignIn("ann", "pw", true); };
    auto poll = [&] { app.OAuthPoll("PT"); };

    scene.services.hold(c.held);
    std::thread first(c.passwordFirst ? std::function<void()>(password) : std::function<void()>(poll));
    const bool held = scene.services.waitHeld(c.held);
    if (c.passwordFirst) poll();
    else password();
    scene.services.release(c.held);
    first.join();
    ASSERT_TRUE(held) << "the first sign-in never reached " << c.held;

    // Name, channels, patch token, session and remembered sign-in all of one account.
    View v = app.view("");
    EXPECT_TRUE(v.SignedIn);
    EXPECT_EQ(v.Username, c.winner.name);
    EXPECT_EQ(app.channels(), c.winner.channels);
    ASSERT_TRUE(v.Channels);
    EXPECT_EQ(*v.Channels, c.winner.channels);
    EXPECT_EQ(app.patcher().patchToken(), c.winner.patchToken);
    EXPECT_EQ(scene.remembered(), c.winner.remember);
    ASSERT_FALSE(app.refreshChannels(Context::Background()));
    EXPECT_EQ(scene.services.channelAsks().back(), "Bearer " + c.winner.session);
    // The overtaken sign-in's session is ended, never the one in use.
    EXPECT_TRUE(scene.loggedOut(c.overtaken));
    EXPECT_FALSE(scene.loggedOut(c.winner));
  }
}

TEST(Concurrency, SignOutOvertakesAChannelList) {
  for (bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "a refresh of the channels" : "a sign-in's channels");
    SignInScene scene;
    App& app = *scene.app;
    if (refresh) {
      ASSERT_TRUE(app.SignIn("ann", "pw", true).SignedIn);
    }

    scene.services.hold("channels SA");
    std::thread asking([&] {
      if (refresh) (void)app.refreshChannels(Context::Background());  // the state after it is checked
      else app.SignIn("ann", "pw", true);
    });
    const bool held = scene.services.waitHeld("channels SA");
    View out = app.SignOut();
    scene.services.release("channels SA");
    asking.join();
    ASSERT_TRUE(held);

    EXPECT_FALSE(out.SignedIn);
    View v = app.view("");
    EXPECT_FALSE(v.SignedIn);
    EXPECT_EQ(v.Username, "");
    EXPECT_EQ(app.channels(), std::vector<std::string>{"live"});
    EXPECT_EQ(app.patcher().patchToken(), "");
    EXPECT_EQ(app.settingsCopy().Remember, "");
    EXPECT_TRUE(scene.loggedOut(kAnn));
  }
}

}  // namespace
}  // namespace ost::launcher
