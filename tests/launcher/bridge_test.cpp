// The bridge without a window: the table of bound methods, argument decoding,
// rejections, results as JSON and calls on threads of their own.
#include "launcher/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "tests/launcher/launcher_env.h"
#include "tests/testing/tempdir.h"

namespace ost::launcher {
namespace {

using nlohmann::json;
using testing::native;
using testing::setEnv;
using testing::unsetEnv;

// The bound methods with the kinds of their arguments: s string, b boolean.
const std::vector<std::pair<std::string, std::string>> kSignatures = {
    {"Start", ""},        {"State", ""},       {"SetChannel", "s"},    {"Root", ""},
    {"GameDir", "s"},     {"SignIn", "ssb"},   {"VerifyEmail", "ss"},  {"ResendCode", "s"},
    {"SignOut", ""},      {"OAuthBegin", "s"}, {"OAuthPoll", "s"},     {"OAuthFinish", "sbsss"},
    {"OAuthLinkPoll", "sss"}, {"PlanUpdate", "b"}, {"Update", "b"},    {"Play", ""},
    {"ChooseFolder", ""}, {"OpenFolder", ""},  {"Install", "sb"},      {"ChooseInstallFolder", ""},
    {"OpenInstalled", "s"}, {"SelfUpdateAvailable", ""}, {"UpdateSelf", ""}, {"News", ""},
    {"OpenWebsite", "s"},
};


// Arguments of the given kinds; `wrongAt` (1-based) gets the other kind.
std::string argsOf(const std::string& kinds, size_t wrongAt = 0, bool extra = false) {
  json a = json::array();
  for (size_t i = 0; i < kinds.size(); i++) {
    bool str = kinds[i] == 's';
    if (i + 1 == wrongAt) str = !str;
    if (str) a.push_back("x");
    else a.push_back(false);
  }
  if (extra) a.push_back("extra");
  return a.dump();
}

std::string countText(size_t n) {
  if (n == 0) return "no arguments";
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A home of the test's own, an update server that refuses every connection.
    setEnv("OSTREVAN_LAUNCHER_HOME", home.path());
    setEnv("OSTREVAN_PATCHER_URL", "https://127.0.0.1:1");
    setEnv("ProgramFiles", home / "programs");
    unsetEnv("SteamAppId");
    app = App::NewApp({});
    bridge = std::make_unique<Bridge>(*app);
  }
  void TearDown() override {
    bridge.reset();
    unsetEnv("OSTREVAN_LAUNCHER_HOME");
    unsetEnv("OSTREVAN_PATCHER_URL");
    unsetEnv("ProgramFiles");
  }

  // The parsed result of a call that must resolve.
  json resolved(const std::string& method, const std::string& args) {
    Answer a = bridge->invoke(method, args);
    EXPECT_TRUE(a.ok) << method << " " << args << " rejected: " << a.reason;
    return a.ok ? json::parse(a.result) : json();
  }

  ost::testing::TempDir home;
  std::unique_ptr<App> app;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, ListsEveryBoundMethodOnce) {
  std::vector<std::string> names = bridge->methods();
  std::vector<std::string> want;
  for (const auto& [name, kinds] : kSignatures) want.push_back(name);
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(names.size(), 25u);
}

// Every method checks its count and each argument's kind before it runs.
TEST_F(BridgeTest, ChecksEachMethodsArguments) {
  for (const auto& [name, kinds] : kSignatures) {
    SCOPED_TRACE(name);
    Answer extra = bridge->invoke(name, argsOf(kinds, 0, true));
    EXPECT_FALSE(extra.ok);
    EXPECT_EQ(extra.reason, name + ": expects " + countText(kinds.size()) + ", got " +
                                std::to_string(kinds.size() + 1));
    for (size_t i = 1; i <= kinds.size(); i++) {
      Answer wrong = bridge->invoke(name, argsOf(kinds, i));
      EXPECT_FALSE(wrong.ok);
      EXPECT_EQ(wrong.reason, name + ": argument " + std::to_string(i) + " must be " +
                                  (kinds[i - 1] == 's' ? "a string" : "a boolean"));
    }
  }
}

TEST_F(BridgeTest, RejectsWhatCannotBeCalled) {
  struct Case {
    std::string method, args, reason;
    bool prefix = false;  // the reason only starts so (the parser's own words follow)
  };
  const Case cases[] = {
      {"Foo", "[]", R"(unknown method "Foo")"},
      {"start", "[]", R"(unknown method "start")"},
      {"", "[]", R"(unknown method "")"},
      {"Root\"); x(\"", "[]", R"(unknown method "Root\"); x(\"")"},
      {"SignIn", R"(["a","b"])", "SignIn: expects 3 arguments, got 2"},
      {"SignIn", R"(["a","b","true"])", "SignIn: argument 3 must be a boolean"},
      {"SignIn", R"(["a",1,true])", "SignIn: argument 2 must be a string"},
      {"SetChannel", "[null]", "SetChannel: argument 1 must be a string"},
      {"SetChannel", R"([["test"]])", "SetChannel: argument 1 must be a string"},
      {"Start", "[null]", "Start: expects no arguments, got 1"},
      {"GameDir", R"("test")", "GameDir: the arguments must be a JSON array"},
      {"GameDir", R"({"0":"test"})", "GameDir: the arguments must be a JSON array"},
      {"State", "null", "State: the arguments must be a JSON array"},
      {"GameDir", R"(["test")", "GameDir: the arguments are not valid JSON: ", true},
      {"GameDir", R"(["test"] [])", "GameDir: the arguments are not valid JSON: ", true},
      {"GameDir", "['test']", "GameDir: the arguments are not valid JSON: ", true},
      {"GameDir", "[\"\xff\"]", "GameDir: the arguments are not valid JSON: ", true},
      {"State", "", "State: the arguments are not valid JSON: no text"},
      {"PlanUpdate", "[]", "PlanUpdate: expects 1 argument, got 0"},
      {"Install", R"(["/opt/Ostrevan", "1"])", "Install: argument 2 must be a boolean"},
      {"OpenWebsite", R"([["/terms"]])", "OpenWebsite: argument 1 must be a string"},
      // A failure of the method itself arrives as its text.
#ifdef _WIN32
      {"OpenInstalled", R"(["C:\\nonexistent-ostrevan"])",
       "start C:\\nonexistent-ostrevan\\Launcher\\OstrevanLauncher.exe: ", true},
#else
      {"OpenInstalled", R"(["/nonexistent-ostrevan"])",
       "start /nonexistent-ostrevan/Launcher/OstrevanLauncher: No such file or directory"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    Answer a = bridge->invoke(c.method, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.result, "");
    if (c.prefix) {
      EXPECT_EQ(a.reason.rfind(c.reason, 0), 0u) << a.reason;
      EXPECT_GT(a.reason.size(), c.reason.size());
    } else {
      EXPECT_EQ(a.reason, c.reason);
    }
  }
}

TEST_F(BridgeTest, ResultsAreJson) {
  EXPECT_EQ(resolved("Root", "[]"), json(app->Root()));
  EXPECT_EQ(resolved("Root", " [ ] "), json(native(home / "programs/Ostrevan")));
  EXPECT_EQ(resolved("GameDir", R"(["test"])"), json(native(home / "programs/Ostrevan/_test_")));
  EXPECT_EQ(resolved("GameDir", R"([""])"), resolved("GameDir", R"(["live"])"));

  // A View as its JSON object; a refused connection is the View's message.
  json state = resolved("State", "[]");
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["signed_in"], false);
  EXPECT_EQ(state["channel"], "live");
  EXPECT_EQ(state["channels"], json::array({"live"}));
  EXPECT_EQ(state["folder"], native(home / "programs/Ostrevan/_live_"));
  EXPECT_EQ(state["latest"], "");
  ASSERT_TRUE(state["error"].is_string());
  EXPECT_EQ(state["error"].get<std::string>().rfind("The update server cannot be reached: ", 0), 0u)
      << state["error"];

  // A method without a result resolves with null.
  EXPECT_EQ(bridge->invoke("ResendCode", R"(["someone"])").result, "null");

  // A method's error rejects with the error's own text.
  Answer begin = bridge->invoke("OAuthBegin", R"(["google"])");
  EXPECT_FALSE(begin.ok);
  EXPECT_EQ(begin.reason.rfind("The update server cannot be reached: ", 0), 0u) << begin.reason;
}

// A string result is data: nothing in it can end the string or the script
// it is placed in, and reading it back gives the same text.
TEST_F(BridgeTest, StringResultsCannotBreakOut) {
  const std::string nasty = "/tmp/a\"b\\c</script><script>x()</script>&\xE2\x80\xA8" "d\xE2\x80\xA9" "e\n\t\x01'";
  setEnv("ProgramFiles", nasty);
  Answer a = bridge->invoke("Root", "[]");
  ASSERT_TRUE(a.ok) << a.reason;
  EXPECT_EQ(json::parse(a.result), json(native(nasty + "/Ostrevan")));
  for (const char* raw : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9", "\n", "\t", "\x01"}) {
    EXPECT_EQ(a.result.find(raw), std::string::npos) << "raw " << json(raw) << " in " << a.result;
  }
  // Only the quotes that delimit the string stay unescaped.
  std::string inner = a.result.substr(1, a.result.size() - 2);
  for (size_t i = inner.find('"'); i != std::string::npos; i = inner.find('"', i + 1)) {
    size_t slashes = 0;
    while (slashes < i && inner[i - 1 - slashes] == '\\') slashes++;
    EXPECT_EQ(slashes % 2, 1u) << "bare quote at " << i << " in " << a.result;
  }
}

TEST(PageJson, EscapesOnlyWhatCouldBreakOut) {
  const std::string texts[] = {
      "", "plain", "\"", "\\", "</script>", "a&b>c", "\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x82\xAC \xE2\x80\xA7",
      std::string("nul\0byte", 8), "\x7f\x1f",
  };
  for (const std::string& t : texts) {
    std::string s = jsonString(t);
    EXPECT_EQ(json::parse(s), json(t)) << s;
    EXPECT_EQ(s.find_first_of("<>&"), std::string::npos) << s;
  }
  // Inside a whole record too; other characters stay as they were.
  json record = {{"error", "x</script>\xE2\x80\xA8\xE2\x82\xAC"}, {"list", {"<", 1, true, nullptr}}};
  std::string safe = pageSafeJson(record.dump());
  EXPECT_EQ(json::parse(safe), record);
  EXPECT_NE(safe.find("\xE2\x82\xAC"), std::string::npos);
  EXPECT_EQ(safe.find("\xE2\x80\xA8"), std::string::npos);
}

// `invoke` on this thread and `call` on threads of their own answer alike,
// overlapping; the Bridge's end waits for every call, so none is lost.
TEST_F(BridgeTest, ConcurrentCallsAreAllAnswered) {
  const std::string channels[] = {"live", "test", "dev"};
  std::string want[3];
  for (int i = 0; i < 3; i++) want[i] = bridge->invoke("GameDir", json::array({channels[i]}).dump()).result;
  // The transport's text may name how long connecting took; the rest of the record is fixed.
  auto withoutError = [](const std::string& result) {
    json j = json::parse(result);
    j.erase("error");
    return j.dump();
  };
  std::string wantState = withoutError(bridge->invoke("State", "[]").result);

  constexpr int kCalls = 50;
  std::mutex mu;
  std::vector<std::pair<int, Answer>> answers;
  for (int i = 0; i < kCalls; i++) {
    auto keep = [&, i](Answer a) {
      std::lock_guard lock(mu);
      answers.emplace_back(i, std::move(a));
    };
    if (i % 5 == 4) bridge->call("State", "[]", keep);
    else bridge->call("GameDir", json::array({channels[i % 3]}).dump(), keep);
  }
  bridge.reset();  // returns once every call has been answered

  std::lock_guard lock(mu);
  ASSERT_EQ(answers.size(), size_t(kCalls));
  std::set<int> seen;
  for (const auto& [i, a] : answers) {
    seen.insert(i);
    ASSERT_TRUE(a.ok) << a.reason;
    if (i % 5 == 4) {
      EXPECT_EQ(withoutError(a.result), wantState) << i;
      EXPECT_NE(a.result.find("The update server cannot be reached: "), std::string::npos) << i;
    } else {
      EXPECT_EQ(a.result, want[i % 3]) << i;
    }
  }
  EXPECT_EQ(seen.size(), size_t(kCalls));
}

TEST_F(BridgeTest, CallRejectsOnItsThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> got;
  std::thread::id on;
  bridge->call("Nope", "[]", [&](Answer a) {
    std::lock_guard lock(mu);
    got = std::move(a);
    on = std::this_thread::get_id();
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.has_value(); }));
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->reason, R"(unknown method "Nope")");
  EXPECT_NE(on, std::this_thread::get_id());
}

}  // namespace
}  // namespace ost::launcher
