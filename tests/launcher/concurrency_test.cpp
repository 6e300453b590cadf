// Overlapping bound calls, as the page makes them: polls of an external
// sign-in, state refreshes, sign-in and sign-out, channel changes, all at
// once through the bridge. Run under ThreadSanitizer by scripts/test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "launcher/bridge.h"
#include "tests/launcher/fake_services.h"
#include "tests/launcher/recording_shell.h"
#include "tests/testing/tempdir.h"

namespace ost::launcher {
namespace {

TEST(Concurrency, OverlappingCallsStayConsistent) {
  testing::TempDir tmp;
  testing::FakeServices fake;
  ::setenv("OSTREVAN_LAUNCHER_HOME", tmp.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (tmp.path() + "/data").c_str(), 1);
  ::setenv("OSTREVAN_PATCHER_URL", fake.base().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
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

}  // namespace
}  // namespace ost::launcher
