// The page's calls: a method name and its arguments' JSON text, as the page
// sends them. Every call is answered; arguments that do not fit the method
// are refused with a reason that names it; an unknown method is refused by
// name; a result is JSON that is safe inside a page and reads back as the
// value the App gave. Methods that reach a server, the window or another
// program run only with arguments the bridge refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "launcher/bridge.h"
#include "patcher/api/json_util.h"

using namespace ost;
using namespace ost::launcher;
using patcher::Json;
namespace fs = std::filesystem;

namespace {

std::string home;
std::unique_ptr<App> app;
std::unique_ptr<Bridge> bridge;

// Each method's arguments ('s' a string, 'b' a boolean), and whether it may
// run here with no server, window or other program behind it.
struct Shape {
  std::string args;
  bool runs;
};
const std::map<std::string, Shape> kShapes = {
    {"Start", {"", false}},        {"State", {"", false}},          {"SetChannel", {"s", true}},
    {"Root", {"", true}},          {"GameDir", {"s", true}},        {"SignIn", {"ssb", false}},
    {"VerifyEmail", {"ss", false}}, {"ResendCode", {"s", false}},   {"SignOut", {"", false}},
    {"OAuthBegin", {"s", false}},  {"OAuthPoll", {"s", false}},     {"OAuthFinish", {"sbsss", false}},
    {"OAuthLinkPoll", {"sss", false}}, {"PlanUpdate", {"b", false}}, {"Update", {"b", false}},
    {"Play", {"", false}},         {"ChooseFolder", {"", false}},   {"OpenFolder", {"", false}},
    {"Install", {"sb", false}},    {"ChooseInstallFolder", {"", true}}, {"OpenInstalled", {"s", false}},
    {"SelfUpdateAvailable", {"", false}}, {"UpdateSelf", {"", false}}, {"News", {"", true}},
    {"OpenWebsite", {"s", true}},
};

bool fits(const Shape& shape, std::string_view argsJson) {
  Json j;
  if (patcher::parseJson(argsJson, j, true) || !j.is_array() || j.size() != shape.args.size()) return false;
  for (size_t i = 0; i < shape.args.size(); i++) {
    if (shape.args[i] == 's' ? !j[i].is_string() : !j[i].is_boolean()) return false;
  }
  return true;
}

// Text that a page may hold inside a script: no "<", ">", "&" and no U+2028 or U+2029.
bool pageSafe(std::string_view s) {
  return s.find_first_of("<>&") == std::string_view::npos && s.find("\xE2\x80\xA8") == std::string_view::npos &&
         s.find("\xE2\x80\xA9") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  home = fuzz::scratchFolder("fuzz-bridge");
  // A launcher of its own home, with no update server and no website.
  ::setenv("OSTREVAN_LAUNCHER_HOME", home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("OSTREVAN_PATCHER_URL");
  ::unsetenv("OSTREVAN_WEBSITE_URL");
  ::unsetenv("ProgramFiles");
  ::unsetenv("SteamAppId");
  app = App::NewApp({"--portable"});
  bridge = std::make_unique<Bridge>(*app);
  for (const std::string& m : bridge->methods()) {
    if (!kShapes.count(m)) fuzz::fail("every bound method is known to this target", __FILE__, __LINE__, m);
  }
  std::atexit([] {
    bridge.reset();
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view method = in.until('\n');
  const std::string_view argsJson = in.rest();

  // The bridge's own encoders on any text.
  const std::string asString = jsonString(argsJson);
  Json back;
  FUZZ_CHECK(pageSafe(asString) && !patcher::parseJson(asString, back, true) && back.is_string(),
             format("text %q as a JSON string: %q", argsJson, asString));
  if (fuzz::validUTF8(argsJson))
    FUZZ_CHECK(back.get<std::string>() == argsJson, format("text %q as a JSON string: %q", argsJson, asString));
  Json parsed;
  if (!patcher::parseJson(argsJson, parsed, true)) {
    const std::string safe = pageSafeJson(std::string(argsJson));
    Json again;
    FUZZ_CHECK(pageSafe(safe) && !patcher::parseJson(safe, again, true) && again == parsed,
               format("JSON %q made page-safe: %q", argsJson, safe));
  }

  auto shape = kShapes.find(std::string(method));
  const bool known = shape != kShapes.end();
  const bool fit = known && fits(shape->second, argsJson);
  if (fit && !shape->second.runs) return 0;

  const Answer a = bridge->invoke(method, argsJson);
  if (!known) {
    FUZZ_CHECK(!a.ok && a.reason == "unknown method " + quote(method), format("method %q: %s", method, a.reason));
    return 0;
  }
  if (!fit) {
    FUZZ_CHECK(!a.ok && a.reason.starts_with(std::string(method) + ": "),
               format("method %q arguments %q: ok %s, %q", method, argsJson, a.ok ? "true" : "false", a.reason));
    return 0;
  }
  Json result;
  FUZZ_CHECK(a.ok && pageSafe(a.result) && !patcher::parseJson(a.result, result, true),
             format("method %q arguments %q: ok %s, result %q, reason %q", method, argsJson, a.ok ? "true" : "false", a.result, a.reason));
  if (method == "GameDir") {
    const std::string dir = app->GameDir(parsed[0].get<std::string>());
    FUZZ_CHECK(result.is_string() && result.get<std::string>() == dir,
               format("GameDir(%s) answered %s, the App says %q", parsed[0].dump(), a.result, dir));
  }
  return 0;
}
