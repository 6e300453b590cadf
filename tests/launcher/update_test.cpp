// Planning and running installs, updates and repairs through the bridge
// against a running devserver, with the "progress" events the page gets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "launcher/bridge.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tests/launcher/devserver_env.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/recording_shell.h"
#include "tests/tools/tool_runner.h"

namespace ost::launcher {
namespace {

using testing::slurp;

namespace fs = std::filesystem;
using nlohmann::json;

TEST(FmtDuration, Boundaries) {
  const std::pair<double, const char*> cases[] = {
      {0, "under a minute"},          {59.9, "under a minute"},      {-5, "under a minute"},
      {60, "about 1 min"},            {89.9, "about 1 min"},         {90, "about 2 min"},
      {100, "about 2 min"},           {3569, "about 59 min"},        {3570, "about 60 min"},
      {3599.9, "about 60 min"},       {3600, "about 1 h 0 min"},     {5400, "about 1 h 30 min"},
      {86399, "about 23 h 59 min"},   {1e9 / 150e6 + 1000 * 0.01, "under a minute"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(fmtDuration(s), text) << s;
}

TEST(ProgressPayload, StartAndEnd) {
  patcher::Progress first{"data/a.pak", 0, 1000, 0, 3};
  EXPECT_EQ(progressPayload(first, 0.0),
            R"({"file":"data/a.pak","done":0,"total":1000,"files":0,"of":3,"speed":0,"left":""})");
  patcher::Progress mid{"data/b.pak", 250, 1000, 1, 3};
  // 250 bytes in 0.05 s counts as 0.1 s: 2500 bytes/s, 750 left -> under a minute.
  EXPECT_EQ(progressPayload(mid, 0.05),
            R"({"file":"data/b.pak","done":250,"total":1000,"files":1,"of":3,"speed":2500,"left":"under a minute"})");
  patcher::Progress slow{"c", 1, 1000001, 1, 3};
  EXPECT_EQ(json::parse(progressPayload(slow, 1.0))["left"], "about 277 h 46 min");
  patcher::Progress last{"", 1000, 1000, 3, 3};
  EXPECT_EQ(json::parse(progressPayload(last, 2.0))["left"], "");
  EXPECT_EQ(encode(Plan{}), R"({"version":"","needed":false,"bytes":0,"files":0,"speed":0,"download":"",)"
                            R"("install":"","fresh":false})");
}

// A shell that can hold the updating thread at its first "progress" event.
class HoldingShell : public testing::RecordingShell {
 public:
  void emit(const std::string& event, const std::string& argJson) override {
    RecordingShell::emit(event, argJson);
    std::unique_lock l(mu_);
    if (hold_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
    }
  }
  void hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  bool waitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return held_; });
  }
  void release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
};

class Updates : public testing::DevServerEnv {
 protected:
  void SetUp() override {
    testing::DevServerEnv::SetUp();
    if (HasFatalFailure()) return;
    app = newApp({}, &caPem);
    app->startup(&shell, Context::Background());
    bridge = std::make_unique<Bridge>(*app);
    // A signed-in player: the views then carry the channel's state.
    testing::ToolResult r = server.addAccount({"ann", "Ann-pass-1", "ann@example.com"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void signIn() {
    json v = call("SignIn", {"ann", "Ann-pass-1", false});
    ASSERT_EQ(v["signed_in"], true) << v.dump();
  }
  void TearDown() override {
    bridge.reset();
    testing::LauncherEnv::TearDown();
  }

  // Publishes a build of these files and points "live" at it.
  void publish(const std::string& version, const std::map<std::string, std::string>& files) {
    const std::string dir = tmp.path() + "/builds/" + version;
    for (const auto& [path, content] : files) {
      EXPECT_FALSE(files::mkdirAll(fs::path(dir + "/" + path).parent_path().string()));
      EXPECT_FALSE(files::writeFile(dir + "/" + path, content));
    }
    auto run = [&](const std::vector<std::string>& argv) {
      testing::ToolResult r = testing::runTool(argv, server.env());
      ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    run({testing::patcherTool(), "publish", dir, version, "bin/game"});
    run({testing::patcherTool(), "set-channel", "live", version});
  }

  json call(const std::string& method, const json& args = json::array()) {
    Answer a = bridge->invoke(method, args.dump());
    EXPECT_TRUE(a.ok) << method << ": " << a.reason;
    return a.ok ? json::parse(a.result) : json();
  }
  std::vector<json> progressEvents() {
    std::vector<json> out;
    for (const auto& e : shell.events()) {
      if (e.name == "progress") out.push_back(json::parse(e.argJson));
    }
    return out;
  }

  static std::string blob(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
  }

  std::unique_ptr<App> app;
  HoldingShell shell;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(Updates, InstallUpdateAndRepair) {
  publish("1.0", {{"bin/game", "#!/bin/sh\n"},
                  {"data/world.pak", blob(300000, 1)},
                  {"data/old.pak", blob(1000, 2)},
                  {"readme.txt", "hello"}});
  signIn();
  json plan = call("PlanUpdate", {false});
  EXPECT_EQ(plan["version"], "1.0");
  EXPECT_EQ(plan["needed"], true);
  EXPECT_EQ(plan["fresh"], true);
  EXPECT_EQ(plan["files"], 4);
  EXPECT_EQ(plan["bytes"], 10 + 300000 + 1000 + 5);
  EXPECT_GT(plan["speed"].get<double>(), 0);
  EXPECT_EQ(plan["install"], "under a minute");
  EXPECT_NE(plan["download"], "");

  json v = call("Update", {false});
  EXPECT_EQ(v["installed"], "1.0") << v.dump();
  EXPECT_EQ(v["ready"], true);
  const std::string folder = v["folder"];
  EXPECT_EQ(slurp(folder + "/readme.txt"), "hello");
  EXPECT_TRUE(fs::exists(folder + "/server_config.cfg"));
  EXPECT_NE(slurp(folder + "/server_config.cfg").find("tls_certificate="), std::string::npos);

  // Events: the first at 0 with nothing left to say, "done" never going back,
  // the last complete and again without a time left.
  std::vector<json> events = progressEvents();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front()["done"], 0) << json(events).dump();
  EXPECT_EQ(events.front()["left"], "");
  std::int64_t last = 0;
  for (const json& e : events) {
    EXPECT_GE(e["done"].get<std::int64_t>(), last);
    last = e["done"];
    EXPECT_EQ(e["total"], plan["bytes"]);
    EXPECT_EQ(e["of"], 4);
  }
  EXPECT_EQ(events.back()["file"], "");
  EXPECT_EQ(events.back()["done"], events.back()["total"]);
  EXPECT_EQ(events.back()["files"], 4);
  EXPECT_EQ(events.back()["left"], "");

  // Up to date: nothing needed, no speed test.
  plan = call("PlanUpdate", {false});
  EXPECT_EQ(plan, json::parse(R"({"version":"1.0","needed":false,"bytes":0,"files":0,"speed":0,"download":"",)"
                              R"("install":"","fresh":false})"));

  // 1.1 changes one file and drops another: only that one comes, the stale one goes.
  publish("1.1", {{"bin/game", "#!/bin/sh\n"}, {"data/world.pak", blob(300000, 3)}, {"readme.txt", "hello"}});
  plan = call("PlanUpdate", {false});
  EXPECT_EQ(plan["files"], 1);
  EXPECT_EQ(plan["fresh"], false);
  size_t before = shell.events().size();
  v = call("Update", {false});
  EXPECT_EQ(v["installed"], "1.1");
  EXPECT_FALSE(fs::exists(folder + "/data/old.pak"));
  EXPECT_TRUE(fs::is_directory(folder + "/data"));
  EXPECT_EQ(slurp(folder + "/data/world.pak"), blob(300000, 3));
  EXPECT_EQ(json::parse(shell.events()[before].argJson)["of"], 1);

  // Damage without changing the size: only a repair (verify) finds it.
  std::string damaged = blob(300000, 3);
  damaged[12345] ^= 0x5a;
  EXPECT_FALSE(files::writeFile(folder + "/data/world.pak", damaged));
  EXPECT_EQ(call("PlanUpdate", {false})["needed"], false);
  plan = call("PlanUpdate", {true});
  EXPECT_EQ(plan["files"], 1);
  v = call("Update", {true});
  EXPECT_FALSE(v.contains("error"));
  EXPECT_EQ(slurp(folder + "/data/world.pak"), blob(300000, 3));

  // A repair that finds nothing: one event with all counts 0, the marker and
  // the configuration written again.
  fs::remove(folder + "/server_config.cfg");
  before = shell.events().size();
  call("Update", {true});
  ASSERT_EQ(shell.events().size(), before + 1);
  EXPECT_EQ(json::parse(shell.events()[before].argJson),
            json::parse(R"({"file":"","done":0,"total":0,"files":0,"of":0,"speed":0,"left":""})"));
  EXPECT_TRUE(fs::exists(folder + "/server_config.cfg"));
}

TEST_F(Updates, OneUpdateAtATime) {
  publish("1.0", {{"bin/game", "#!/bin/sh\n"}, {"data/a.pak", blob(100000, 4)}});
  shell.hold();
  std::promise<Answer> first;
  bridge->call("Update", "[false]", [&](Answer a) { first.set_value(a); });
  ASSERT_TRUE(shell.waitHeld());

  Answer second = bridge->invoke("Update", "[false]");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.reason, "already updating");
  shell.release();
  Answer done = first.get_future().get();
  EXPECT_TRUE(done.ok) << done.reason;
  // The flag is down again.
  EXPECT_TRUE(bridge->invoke("Update", "[false]").ok);
}

TEST_F(Updates, FailuresReachThePage) {
  // Nothing published at all: the not-found error of the update server.
  Answer a = bridge->invoke("PlanUpdate", "[false]");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.reason, "not found on the patcher");
  a = bridge->invoke("Update", "[false]");
  EXPECT_EQ(a.reason, "not found on the patcher");
  EXPECT_FALSE(app->busy);
}

}  // namespace
}  // namespace ost::launcher
