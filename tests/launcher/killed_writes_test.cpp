// A sync and a save of the settings killed with SIGKILL right before each of
// their steps on the disk (traced in a child process): the next start reads
// the old or the new settings, never the defaults, and the next plan of
// either build fetches exactly the files that are not that build's.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "launcher/app.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tests/launcher/devserver_env.h"
#include "tests/launcher/tracer.h"
#include "tests/tools/tool_runner.h"

namespace ost::launcher {
namespace {

#if defined(__x86_64__)

namespace fs = std::filesystem;
using testing::slurp;

// The moments to kill at: before each step, named by the step and how many
// of that name came before it (of many writes only the first), and right
// after the last step.
struct Moment {
  std::string name;
  int k;
  bool after;
};
std::vector<Moment> momentsOf(const std::vector<std::string>& steps) {
  std::map<std::string, int> count;
  std::vector<Moment> out;
  for (const std::string& s : steps) {
    int k = count[s]++;
    if (s != "write" || k == 0) out.push_back({s, k, false});
  }
  if (!steps.empty()) out.push_back({steps.back(), count[steps.back()] - 1, true});
  return out;
}
bool killAt(const Moment& m, const std::vector<std::string>& before, const std::string& step) {
  const auto made = std::count(before.begin(), before.end(), m.name);
  return m.after ? made == m.k + 1 : step == m.name && made == m.k;
}

class KilledWrites : public testing::DevServerEnv {
 protected:
  void publish(const std::string& version, const std::map<std::string, std::string>& files) {
    const std::string src = tmp / ("src-" + version);
    for (const auto& [path, content] : files) {
      EXPECT_FALSE(files::mkdirAll(fs::path(src + "/" + path).parent_path()));
      EXPECT_FALSE(files::writeFile(src + "/" + path, content));
    }
    testing::ToolResult r =
        testing::runTool({testing::patcherTool(), "publish", src, version, "bin/game"}, server.env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::unique_ptr<patcher::Client> c = newPatcherClient(&caPem);
    c->setToken(server.token());  // builds on no channel are the release team's
    patcher::Manifest m;
    ASSERT_FALSE(c->Manifest(Context::Background(), version, m));
    builds[version] = m;
  }
  Error sync(const std::string& version) {
    return newPatcherClient(&caPem)->Sync(Context::Background(), builds[version], game, false);
  }
  // The planned paths of a build must be exactly its files that the folder
  // does not hold as they are.
  void expectPlanFetchesWhatIsWrong(const std::string& version, const std::string& why) {
    SCOPED_TRACE(why + ", planning " + version);
    const patcher::Manifest& m = builds[version];
    std::set<std::string> wrong, planned;
    for (const patcher::File& f : m.files) {
      std::string hash;
      std::int64_t n = 0;
      if (patcher::HashFile(game + "/" + f.path, hash, n) || hash != f.sha256) wrong.insert(f.path);
    }
    patcher::PlanResult plan;
    ASSERT_FALSE(patcher::Plan(m, game, false, plan));
    for (const patcher::File& f : plan.files) planned.insert(f.path);
    EXPECT_EQ(planned, wrong);
  }

  std::map<std::string, patcher::Manifest> builds;
  std::string game = tmp / "game";
};

TEST_F(KilledWrites, ASyncKilledAtAnyStepIsPlannedRightAfterwards) {
  // b changes two files at their size and one at another, drops one, adds
  // one in a new folder, and turns a file into a folder.
  publish("a", {{"bin/game", "#!/bin/sh\n"}, {"data/one", "one-a"}, {"data/two", "two-a"},
                {"data/three", "three"}, {"gone", "gone"}, {"x", "a file"}});
  publish("b", {{"bin/game", "#!/bin/sh\n"}, {"data/one", "one-b"}, {"data/two", "two-bb"},
                {"data/three", "three"}, {"new/four", "four"}, {"x/y", "a folder"}});
  // Once to b and back first: every later run starts from that same disk
  // (folders of b stay behind when emptied), so the steps are the same.
  for (const char* v : {"a", "b", "a"}) ASSERT_FALSE(sync(v)) << v;

  auto run = [&](const std::function<bool(const std::vector<std::string>&, const std::string&)>& killBefore) {
    return testing::traced(game, [&] { return sync("b") ? 1 : 0; }, killBefore);
  };
  testing::Traced whole = run([](auto&, auto&) { return false; });
  ASSERT_EQ(whole.exitCode, 0);
  ASSERT_TRUE(std::count(whole.steps.begin(), whole.steps.end(), "rename") >= 4);
  ASSERT_FALSE(sync("a"));

  for (const Moment& m : momentsOf(whole.steps)) {
    const std::string why = format("killed %s %s #%d", m.after ? "after" : "before", m.name, m.k);
    testing::Traced t = run([&](const auto& before, const std::string& step) { return killAt(m, before, step); });
    EXPECT_TRUE(t.killed) << why;
    ASSERT_TRUE(patcher::Installed(game)) << why << ": no readable marker";
    expectPlanFetchesWhatIsWrong("a", why);
    expectPlanFetchesWhatIsWrong("b", why);
    // And the next sync, either way, leaves exactly that build.
    for (const char* next : {m.k % 2 ? "b" : "a", "a"}) {
      Error err = sync(next);
      ASSERT_FALSE(err) << why << ", then syncing " << next << ": " << err.text();
    }
    if (HasFailure()) break;
  }
}

TEST_F(KilledWrites, ASaveOfTheSettingsKilledAtAnyStepKeepsTheOldOrTheNew) {
  set("ProgramFiles", tmp / "pf");
  const std::string before = R"({"channel":"live","username":"mirela","install_root":")" + tmp / "old/Ostrevan" + "\"}";
  const std::string moved = tmp / "new/Ostrevan";
  // Each run starts from the same disk, so that its steps are the same.
  auto put = [&] {
    std::error_code ec;
    fs::remove_all(tmp / "new", ec);
    fs::remove_all(home(), ec);
    ASSERT_FALSE(files::mkdirAll(home(), 0700));
    ASSERT_FALSE(files::writeFile(settingsFile(), before, 0600));
  };
  auto run = [&](const std::function<bool(const std::vector<std::string>&, const std::string&)>& killBefore) {
    return testing::traced(home(), [&] {
      auto app = App::NewApp({}, &caPem);
      return app->moveTo(moved) ? 1 : 0;
    }, killBefore);
  };
  put();
  testing::Traced whole = run([](auto&, auto&) { return false; });
  ASSERT_EQ(whole.exitCode, 0);
  ASSERT_TRUE(std::count(whole.steps.begin(), whole.steps.end(), "rename") >= 1);

  std::set<std::string> seen;
  for (const Moment& m : momentsOf(whole.steps)) {
    const std::string why = format("killed %s %s #%d", m.after ? "after" : "before", m.name, m.k);
    put();
    testing::Traced t = run([&](const auto& done, const std::string& step) { return killAt(m, done, step); });
    EXPECT_TRUE(t.killed) << why;
    auto next = newApp();
    const std::string root = next->Root();
    EXPECT_TRUE(root == tmp / "old/Ostrevan" || root == moved) << why << ": the next start found " << root;
    EXPECT_EQ(next->settingsCopy().Username, "mirela") << why;
    seen.insert(root == moved ? "new" : "old");
  }
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

#endif  // __x86_64__

}  // namespace
}  // namespace ost::launcher
