// Installing for every user and uninstalling again: the setup copy's
// operations in this process, the administrator steps as real runs of the
// built launcher, every machine-wide place steered into a temporary folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "launcher/app.h"
#include "launcher/setup.h"
#include "patcher/api/api.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "tests/launcher/game_folders.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/recording_shell.h"
#include "tests/launcher/test_elevator.h"
#include "tests/tools/tool_runner.h"

namespace ost::launcher {
namespace {

namespace fs = std::filesystem;
using testing::RecordingShell;
using testing::slurp;
using testing::TestElevator;
using testing::installGame;
using testing::installedVersion;
using testing::aclOf;
using testing::ToolResult;

const char* const kRefused = "installing needs administrator permission once: allow it, or choose a folder of your own";

std::string launcherExe() { return testing::builtTool("launcher/OstrevanLauncher"); }

// Runs the built launcher with these arguments, as the consent prompt would.
ToolResult runLauncher(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {launcherExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  // No window may open: an installed copy started by the test fails fast instead.
  return testing::runTool(argv, {"DISPLAY=", "WAYLAND_DISPLAY="}, std::chrono::seconds(60));
}

// The real administrator step. The setup copy here is this test program, so
// the launcher it asks to install in its place is the built one.
Error realStep(const std::vector<std::string>& args, int& exitCode) {
  std::vector<std::string> step = args;
  if (step.size() == 4 && step[0] == "--install-elevated" && step[3] == selfPath()) step[3] = launcherExe();
  ToolResult r = runLauncher(step);
  exitCode = r.exitCode;
  // The step's own words reach only its exit code; the test log keeps them.
  if (exitCode != 0) std::fprintf(stderr, "%s %s: %s\n", step[0].c_str(), step.size() > 1 ? step[1].c_str() : "", r.err.c_str());
  return {};
}

// An entry's keys and values, as written.
std::map<std::string, std::string> entryOf(const std::string& file) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(slurp(file));
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

nlohmann::json registryValues() {
  return nlohmann::json::parse(slurp(registry::keyFile(kUninstallKey)), nullptr, false);
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Waits up to `limit` for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class SetupTest : public testing::LauncherEnv {
 protected:
  void SetUp() override {
    LauncherEnv::SetUp();
    set("PUBLIC", tmp / "public");
    set("ProgramFiles", tmp / "programs");
    set("DISPLAY", "");
    set("WAYLAND_DISPLAY", "");
    files::mkdirAll(desktop());
  }
  std::string startMenuDir() const { return tmp / "programdata/Microsoft/Windows/Start Menu/Programs"; }
  std::string desktop() const { return tmp / "public/Desktop"; }
  std::string menuEntry() const { return startMenuDir() + "/Ostrevan.desktop"; }
  std::string uninstallEntry() const { return startMenuDir() + "/Uninstall Ostrevan.desktop"; }
  std::string desktopEntry() const { return desktop() + "/Ostrevan.desktop"; }

  // An application with a window and the real administrator step.
  std::unique_ptr<App> appWithShell(std::shared_ptr<TestElevator>& elevator) {
    auto app = newApp();
    app->startup(&shell, Context::Background());
    elevator = std::make_shared<TestElevator>(realStep);
    app->setElevator(elevator);
    return app;
  }

  // Installs into `root` through the real administrator step.
  void installInto(const std::string& root, bool desktopEntry) {
    std::shared_ptr<TestElevator> elevator;
    auto app = appWithShell(elevator);
    Error err = app->Install(root, desktopEntry);
    ASSERT_FALSE(err) << err.text();
  }

  bool quitAsked() const {
    auto log = shell.log();
    return std::find(log.begin(), log.end(), "quit") != log.end();
  }

  RecordingShell shell;
};

TEST_F(SetupTest, InstallPutsEverythingInPlaceAndHandsOverToTheInstalledCopy) {
  const std::string root = tmp / "machine/Ostrevan";
  const std::string exe = root + "/Launcher/OstrevanLauncher";
  // Versions of the old per-user layout, to be adopted.
  installGame(home() + "/game", "1.0");
  installGame(home() + "/test", "2.0");

  std::shared_ptr<TestElevator> elevator;
  auto app = appWithShell(elevator);
  ASSERT_FALSE(app->Install(root, true));

  ASSERT_EQ(elevator->calls.size(), 1u);
  EXPECT_EQ(elevator->calls[0], (std::vector<std::string>{"--install-elevated", root, "1", selfPath()}));

  // The launcher, a program of the administrators' that every player runs, and its marker.
  EXPECT_EQ(slurp(exe), slurp(launcherExe()));
  EXPECT_EQ(modeOf(exe) & 07777, 0755u);
  EXPECT_EQ(fs::directory_iterator(root + "/Launcher") == fs::directory_iterator(), false);
  for (const auto& e : fs::directory_iterator(root + "/Launcher"))
    EXPECT_FALSE(e.path().extension() == ".new" || e.path().extension() == ".tmp") << e.path();
  EXPECT_EQ(slurp(root + "/Launcher/installed.json"), nlohmann::json({{"root", root}}).dump());
  EXPECT_EQ(modeOf(root + "/Launcher/installed.json") & 07777, 0644u);
  for (const char* size : {"16", "32", "48", "64", "128", "256"})
    EXPECT_TRUE(fs::exists(root + "/Launcher/ostrevan-" + size + ".png")) << size;

  // Every user may change the game folders and whatever is made in them
  // later; the root and the launcher's folder stay the administrators'.
  for (const char* game : {"_live_", "_test_", "_dev_"}) {
    std::set<std::string> acl = aclOf(root + "/" + game);
    EXPECT_TRUE(acl.count("group:users:rwx")) << game;
    EXPECT_TRUE(acl.count("default:group:users:rwx")) << game;
  }
  for (const std::string& path : {root, root + "/Launcher", exe, root + "/Launcher/installed.json"})
    EXPECT_EQ(aclOf(path).size(), 3u) << path << " has more than the owner, group and other entries";

  // The three entries start the installed launcher from its folder.
  for (const std::string& file : {menuEntry(), desktopEntry()}) {
    auto e = entryOf(file);
    EXPECT_EQ(e["Type"], "Application") << file;
    EXPECT_EQ(e["Name"], "Ostrevan");
    EXPECT_EQ(e["Comment"], "Ostrevan");
    EXPECT_EQ(e["Exec"], "\"" + exe + "\"");
    EXPECT_EQ(e["Path"], root + "/Launcher");
    EXPECT_EQ(e["Icon"], root + "/Launcher/ostrevan-256.png");
  }
  auto u = entryOf(uninstallEntry());
  EXPECT_EQ(u["Name"], "Uninstall Ostrevan");
  EXPECT_EQ(u["Exec"], "\"" + exe + "\" \"--uninstall\"");

  // The uninstall entry, every value.
  nlohmann::json values = registryValues();
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(values, nlohmann::json({{"DisplayName", "Ostrevan"},
                                    {"Publisher", "Vantorel, Inc."},
                                    {"URLInfoAbout", ""},
                                    {"DisplayIcon", exe},
                                    {"InstallLocation", root},
                                    {"UninstallString", "\"" + exe + "\" --uninstall"},
                                    {"NoModify", 1},
                                    {"NoRepair", 1},
                                    {"EstimatedSize", st.st_size / 1024}}));
  EXPECT_EQ(registeredRoot(), root);

  // Back in the setup copy: the old versions adopted, the root saved, the installed copy started.
  EXPECT_EQ(installedVersion(root + "/_live_"), "1.0");
  EXPECT_EQ(installedVersion(root + "/_test_"), "2.0");
  EXPECT_FALSE(fs::exists(home() + "/game"));
  EXPECT_EQ(app->settingsCopy().InstallRoot, root);
  EXPECT_NE(slurp(settingsFile()).find("\"install_root\":\"" + root + "\""), std::string::npos);
  EXPECT_TRUE(quitAsked());
}

TEST_F(SetupTest, InstallWithoutARootUsesTheProposedOne) {
  std::shared_ptr<TestElevator> elevator;
  auto app = appWithShell(elevator);
  const std::string proposed = app->Root();
  EXPECT_EQ(proposed, tmp / "programs/Ostrevan");
  ASSERT_FALSE(app->Install("", false));
  ASSERT_EQ(elevator->calls.size(), 1u);
  EXPECT_EQ(elevator->calls[0][1], proposed);
  EXPECT_EQ(elevator->calls[0][2], "0");
  EXPECT_TRUE(fs::exists(proposed + "/Launcher/OstrevanLauncher"));
  EXPECT_FALSE(fs::exists(desktopEntry()));
}

// A refused prompt or a failed step changes nothing on this side.
TEST_F(SetupTest, InstallFailuresLeaveTheSettingsAndOldVersionsAlone) {
  struct Case {
    const char* name;
    TestElevator::Answer answer;
    std::string want;
  };
  const Case cases[] = {
      {"refused", [](auto&, int&) { return errElevationRefused; }, kRefused},
      {"no prompt", [](auto&, int&) { return Error::New("no agent"); }, "administrator prompt: no agent"},
      {"the step fails",
       // A root the step cannot make: its parent is a file.
       [&](const std::vector<std::string>& args, int& code) {
         std::vector<std::string> a = args;
         a[1] = tmp / "blocker/Ostrevan";
         return realStep(a, code);
       },
       "the administrator step failed (code 1)"},
  };
  files::writeFile(tmp / "blocker", "a file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installGame(home() + "/game", "1.0");
    auto app = newApp();
    app->startup(&shell, Context::Background());
    auto elevator = std::make_shared<TestElevator>(c.answer);
    app->setElevator(elevator);
    const std::string before = slurp(settingsFile());
    Error err = app->Install(tmp / "machine/Ostrevan", true);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(app->settingsCopy().InstallRoot, home()) << "the old layout's root stays";
    EXPECT_EQ(slurp(settingsFile()), before);
    EXPECT_EQ(installedVersion(home() + "/game"), "1.0");
    EXPECT_FALSE(quitAsked());
  }
}

// The administrator step itself: the desktop flag, installing from the
// installed copy, and which failures stop it.
TEST_F(SetupTest, ElevatedStepDesktopFlagAndSelfInstall) {
  const std::string root = tmp / "machine/Ostrevan";
  const std::string exe = root + "/Launcher/OstrevanLauncher";
  for (const char* flag : {"0", "yes", "", "11", "true"}) {
    SCOPED_TRACE(flag);
    ToolResult r = runLauncher({"--install-elevated", root, flag, launcherExe()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(menuEntry()));
    EXPECT_FALSE(fs::exists(desktopEntry()));
  }
  ASSERT_EQ(runLauncher({"--install-elevated", root, "1", launcherExe()}).exitCode, 0);
  EXPECT_TRUE(fs::exists(desktopEntry()));

  // From the installed copy itself (named in other letter cases), nothing is
  // copied, and the rest is written again.
  struct stat before {};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  fs::remove(root + "/Launcher/installed.json");
  fs::remove(menuEntry());
  registry::deleteKey(kUninstallKey);
  std::string shouted = root + "/LAUNCHER/ostrevanlauncher";
  ToolResult r = testing::runTool({exe, "--install-elevated", root, "0", shouted}, {"DISPLAY="});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  struct stat after {};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the launcher was copied over itself";
  EXPECT_TRUE(fs::exists(root + "/Launcher/installed.json"));
  EXPECT_TRUE(fs::exists(menuEntry()));
  EXPECT_EQ(registryValues()["InstallLocation"], root);
}

TEST_F(SetupTest, ElevatedStepFailureRules) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> arrange;
    std::string source;
    int code;
    std::string stderrHas;
    bool markerWritten;
    bool registered;
  };
  const std::string menuParent = tmp / "programdata/Microsoft";
  const Case cases[] = {
      {"missing source", [](auto&) {}, tmp / "nowhere/OstrevanLauncher", 1, "copy the launcher: open ", false, false},
      {"no Start menu",
       [&](auto&) {
         files::mkdirAll(tmp / "programdata");
         files::writeFile(menuParent, "a file where the menu folders go");
       },
       launcherExe(), 1, "Start menu shortcut: ", true, false},
      // Neither of these two entries is needed for the install to work.
      {"uninstall entry blocked",
       [&](auto&) { files::mkdirAll(uninstallEntry() + "/in-the-way"); },
       launcherExe(), 0, "", true, true},
      {"no desktop", [&](auto&) { fs::remove_all(tmp / "public"); }, launcherExe(), 0, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "machine");
    fs::remove_all(tmp / "programdata");
    files::mkdirAll(desktop());
    const std::string root = tmp / "machine/Ostrevan";
    c.arrange(root);
    ToolResult r = runLauncher({"--install-elevated", root, "1", c.source});
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    if (!c.stderrHas.empty()) {
      EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    }
    EXPECT_EQ(fs::exists(root + "/Launcher/installed.json"), c.markerWritten);
    EXPECT_EQ(fs::exists(registry::keyFile(kUninstallKey)), c.registered);
  }
}

TEST_F(SetupTest, UninstallEntrySizeAndCommand) {
  const std::string exe = tmp / "Games/Ostrevan/Launcher/OstrevanLauncher";
  files::mkdirAll(tmp / "Games/Ostrevan/Launcher");
  files::writeFile(exe, "");
  ASSERT_EQ(::truncate(exe.c_str(), 10'000'000), 0);
  ASSERT_FALSE(register_(tmp / "Games/Ostrevan", exe));
  nlohmann::json values = registryValues();
  EXPECT_EQ(values["EstimatedSize"], 9765);
  EXPECT_EQ(values["UninstallString"], "\"" + exe + "\" --uninstall");
  // Without a file to measure there is no size, and still no error.
  registry::deleteKey(kUninstallKey);
  ASSERT_FALSE(register_(tmp / "Games/Ostrevan", exe + "-gone"));
  EXPECT_FALSE(registryValues().contains("EstimatedSize"));
}

// An entry whose folder holds every character an Exec line treats specially
// starts exactly that program, with its argument, in its folder.
TEST_F(SetupTest, EntriesStartTheirTargetWhateverItsPathHolds) {
  const std::string folder = tmp / "Spiele 'Ostrevan' \xc3\xa9t\xc3\xa9 $HOME `id` \\\"q\\\" back\\slash";
  files::mkdirAll(folder);
  const std::string target = folder + "/OstrevanLauncher";
  files::writeFile(target, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\npwd > \"$0.cwd\"\n", 0755);
  ::chmod(target.c_str(), 0755);
  const std::string entry = tmp / "Uninstall Ostrevan.desktop";
  ASSERT_FALSE(shortcut(entry, target, "--uninstall"));

  ToolResult r = testing::runTool({"/usr/bin/gio", "launch", entry});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return fs::exists(target + ".cwd"); }));
  EXPECT_EQ(slurp(target + ".args"), "1\n--uninstall\n");
  EXPECT_EQ(slurp(target + ".cwd"), folder + "\n");

  // A value can never start a line of its own.
  ASSERT_FALSE(shortcut(tmp / "x.desktop", tmp / "a\nExec=/bin/false\n50%/OstrevanLauncher", ""));
  auto e = entryOf(tmp / "x.desktop");
  EXPECT_EQ(e["Exec"], "\"" + tmp / "a\\nExec=/bin/false\\n50%%/OstrevanLauncher\"");
  EXPECT_EQ(e["Path"], tmp / "a\\nExec=/bin/false\\n50%");
}

TEST_F(SetupTest, ChooseInstallFolder) {
  auto app = newApp();
  const std::string proposed = app->Root();
  EXPECT_EQ(app->ChooseInstallFolder(), proposed) << "before the window there is nothing to ask";

  app->startup(&shell, Context::Background());
  struct Case {
    std::string chosen;
    std::string want;
  };
  const Case cases[] = {
      {"", proposed},  // cancelled
      {"/srv/games", "/srv/games/Ostrevan"},
      {"/srv/games/", "/srv/games/Ostrevan"},
      {"/srv/OSTREVAN", "/srv/OSTREVAN"},
      {"/srv/Ostrevan Beta", "/srv/Ostrevan Beta/Ostrevan"},
  };
  for (const Case& c : cases) {
    shell.queueFolder(c.chosen);
    EXPECT_EQ(app->ChooseInstallFolder(), c.want) << c.chosen;
  }
  auto requests = shell.folderRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].start, tmp / "programs");
  EXPECT_EQ(requests[0].title, "Where should Ostrevan be installed?");
  EXPECT_EQ(app->settingsCopy().InstallRoot, "") << "choosing changes nothing";
}

TEST_F(SetupTest, OpenInstalledStartsTheInstalledCopyOrSaysWhy) {
  auto app = newApp();
  app->startup(&shell, Context::Background());
  // Nothing installed or registered.
  EXPECT_TRUE(app->OpenInstalled(""));
  EXPECT_TRUE(app->OpenInstalled(tmp / "nothing/Ostrevan"));
  EXPECT_FALSE(quitAsked());

  // A stand-in for the installed launcher that says it was started.
  const std::string root = tmp / "machine/Ostrevan";
  files::mkdirAll(root + "/Launcher");
  files::writeFile(root + "/Launcher/OstrevanLauncher", "#!/bin/sh\necho \"$#\" > \"$0.started\"\n", 0755);
  ::chmod((root + "/Launcher/OstrevanLauncher").c_str(), 0755);
  ASSERT_FALSE(register_(root, root + "/Launcher/OstrevanLauncher"));
  ASSERT_FALSE(app->OpenInstalled(""));
  ASSERT_TRUE(eventually([&] { return !slurp(root + "/Launcher/OstrevanLauncher.started").empty(); }));
  EXPECT_EQ(slurp(root + "/Launcher/OstrevanLauncher.started"), "0\n") << "started without arguments";
  EXPECT_TRUE(quitAsked());
}

// ---- uninstalling ----

struct ScriptedDialogs {
  bool answer = true;
  std::vector<std::string> asked;  // title, then text
  std::vector<std::string> told;

  UninstallDialogs dialogs() {
    return {[this](const std::string& title, const std::string& text) {
              asked.push_back(title);
              asked.push_back(text);
              return answer;
            },
            [this](const std::string& title, const std::string& text) {
              told.push_back(title);
              told.push_back(text);
            }};
  }
};

std::string question(const std::string& root) {
  return "Remove Ostrevan from this PC?\n\n" + root +
         "\n\nThe launcher and every installed game version are deleted. Your account and characters stay on the "
         "servers.";
}

TEST_F(SetupTest, UninstallRemovesEverythingAfterYes) {
  // A root with a quote, blanks and letters beyond ASCII.
  const std::string root = tmp / "Jeux d'\xc3\xa9t\xc3\xa9/Ostrevan";
  installInto(root, true);
  ASSERT_EQ(registeredRoot(), root);
  // The player's data at its default place, and a home that the variable points elsewhere.
  const std::string cacheHome = tmp / "cache/Ostrevan";
  installGame(cacheHome + "/game", "1.0");
  files::writeFile(home() + "/launcher.json", "{}");

  ScriptedDialogs d;
  TestElevator elevator(realStep);
  uninstall(d.dialogs(), elevator);

  EXPECT_EQ(d.asked, (std::vector<std::string>{"Uninstall Ostrevan", question(root)}));
  EXPECT_EQ(elevator.calls, (std::vector<std::vector<std::string>>{{"--uninstall-elevated", root}}));
  EXPECT_EQ(d.told, (std::vector<std::string>{"Ostrevan", "Ostrevan was removed."}));
  for (const std::string& f : {menuEntry(), uninstallEntry(), desktopEntry(), registry::keyFile(kUninstallKey)})
    EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(cacheHome));
  EXPECT_TRUE(fs::exists(home() + "/launcher.json")) << "a home placed by OSTREVAN_LAUNCHER_HOME stays";
  // The root goes a moment later, by a process of its own.
  EXPECT_TRUE(eventually([&] { return !fs::exists(root); }));
  EXPECT_TRUE(fs::exists(tmp / "Jeux d'\xc3\xa9t\xc3\xa9"));
}

TEST_F(SetupTest, UninstallThatStopsChangesNothingOfTheRootOrHome) {
  const std::string root = tmp / "machine/Ostrevan";
  installInto(root, false);
  const std::string cacheHome = tmp / "cache/Ostrevan";
  files::mkdirAll(cacheHome);

  struct Case {
    const char* name;
    bool answer;
    TestElevator::Answer elevate;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"No", false, realStep, {}},
      {"refused", true, [](auto&, int&) { return errElevationRefused; },
       {"Ostrevan", "Uninstall stopped: administrator permission was not given"}},
      {"no prompt", true, [](auto&, int&) { return Error::New("no agent"); },
       {"Ostrevan", "Uninstall stopped: administrator prompt: no agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDialogs d;
    d.answer = c.answer;
    TestElevator elevator(c.elevate);
    uninstall(d.dialogs(), elevator);
    EXPECT_EQ(d.told, c.told);
    EXPECT_EQ(elevator.calls.size(), c.answer ? 1u : 0u);
    for (const std::string& f : {menuEntry(), uninstallEntry(), registry::keyFile(kUninstallKey), root, cacheHome})
      EXPECT_TRUE(fs::exists(f)) << f;
  }
}

TEST_F(SetupTest, UninstallWithNothingInstalledSaysSo) {
  ScriptedDialogs d;
  TestElevator elevator(realStep);
  // A registered root whose launcher is gone does not count.
  ASSERT_FALSE(registry::setString(kUninstallKey, "InstallLocation", tmp / "gone/Ostrevan"));
  uninstall(d.dialogs(), elevator);
  EXPECT_TRUE(d.asked.empty());
  EXPECT_TRUE(elevator.calls.empty());
  EXPECT_EQ(d.told, (std::vector<std::string>{"Ostrevan", "Ostrevan is not installed on this PC."}));
}

TEST(RootSafety, OnlyCleanedRootsNamingTheProductAreDeleted) {
  struct Case {
    std::string root;
    bool accepted;
    std::string cleaned;
  };
  const Case cases[] = {
      {"", false, ""},
      {"/", false, "/"},
      {"/a/", false, "/a"},
      {"/ab", false, "/ab"},
      {"/srv/games", false, "/srv/games"},
      {"/srv/games/Ostrevan/..", false, "/srv/games"},
      {"/srv/Ostrevan/../../Ostrevan-x/..", false, "/"},
      {"/srv/games/Ostrevan\"", false, "/srv/games/Ostrevan\""},
      {"/srv/games/Ostrevan", true, "/srv/games/Ostrevan"},
      {"/srv//games/./Ostrevan/", true, "/srv/games/Ostrevan"},
      {"/OSTREVAN-old", true, "/OSTREVAN-old"},
      {"/srv/my ostrevan stuff", true, "/srv/my ostrevan stuff"},
      {"/srv/Jeux d'\xc3\xa9t\xc3\xa9/Ostrevan", true, "/srv/Jeux d'\xc3\xa9t\xc3\xa9/Ostrevan"},
  };
  for (const Case& c : cases) {
    std::string cleaned;
    EXPECT_EQ(deletableRoot(c.root, cleaned), c.accepted) << c.root;
    EXPECT_EQ(cleaned, c.cleaned) << c.root;
  }
}

// A folder marked as an install of Ostrevan at `named`.
void plantInstall(const std::string& folder, const std::string& named) {
  ASSERT_FALSE(files::mkdirAll(folder + "/Launcher"));
  ASSERT_FALSE(files::writeFile(folder + "/Launcher/installed.json", nlohmann::json({{"root", named}}).dump()));
}

// A refused root stops the step with code 1 after the entries are gone; the
// folder itself stays. Each of these passes every rule but one; the real
// install beside them still goes.
TEST_F(SetupTest, ElevatedUninstallRefusesUnsafeRoots) {
  const std::string real = tmp / "games/Ostrevan";
  files::mkdirAll(tmp / "games");
  files::writeFile(tmp / "games/notes.txt", "not ours");
  // Reached through a linked parent: deleting it would delete what the link points into.
  plantInstall(tmp / "elsewhere/sub", tmp / "ostrevan-link/sub");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "ostrevan-link");
  plantInstall(tmp / "aliased", tmp / "ostrevan-alias");
  fs::create_directory_symlink(tmp / "aliased", tmp / "ostrevan-alias");
  plantInstall(tmp / "ann-ostrevan", tmp / "ann-ostrevan");
  // Relative to the folder the step runs in, which is this process's.
  const std::string relative = fs::relative(tmp / "rel/Ostrevan", fs::current_path()).string();
  plantInstall(tmp / "rel/Ostrevan", relative);
  plantInstall(tmp / "other/Ostrevan", real);
  files::mkdirAll(tmp / "plain/Ostrevan");

  struct Case {
    std::string root;
    std::string home;  // HOME of the step when set
    std::string kept;  // still there after the step
  };
  const Case cases[] = {
      {tmp / "games", "", tmp / "games/notes.txt"},
      {tmp / "games/Ostrevan/..", "", tmp / "games/notes.txt"},
      {tmp / "games/Ostrevan\"x", "", tmp / "games/notes.txt"},
      {"/", "", tmp / "games/notes.txt"},
      {tmp / "ostrevan-link/sub", "", tmp / "elsewhere/sub/Launcher/installed.json"},
      {tmp / "ostrevan-alias", "", tmp / "ostrevan-alias/Launcher/installed.json"},
      {tmp / "ann-ostrevan", tmp / "ann-ostrevan", tmp / "ann-ostrevan/Launcher/installed.json"},
      {relative, "", tmp / "rel/Ostrevan/Launcher/installed.json"},
      {tmp / "other/Ostrevan", "", tmp / "other/Ostrevan/Launcher/installed.json"},
      {tmp / "plain/Ostrevan", "", tmp / "plain/Ostrevan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    installInto(real, true);
    std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY="};
    if (!c.home.empty()) env.push_back("HOME=" + c.home);
    ToolResult r = testing::runTool({launcherExe(), "--uninstall-elevated", c.root}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("refusing to delete \""), std::string::npos) << r.err;
    for (const std::string& f : {menuEntry(), uninstallEntry(), desktopEntry(), registry::keyFile(kUninstallKey)})
      EXPECT_FALSE(fs::exists(f)) << f;
  }
  installInto(real, true);
  ToolResult r = runLauncher({"--uninstall-elevated", real});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Past the moment a removal would have run.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  for (const Case& c : cases) EXPECT_TRUE(fs::exists(c.kept)) << c.root;
  EXPECT_TRUE(eventually([&] { return !fs::exists(real); }));
}

// Which rule keeps which root beyond the text rule: each refused root would
// pass every other rule; an install marked by itself or registered passes.
TEST_F(SetupTest, SafeRootToDeleteWantsARealMarkedInstallAwayFromHomesAndTheSystem) {
  const std::string home = tmp / "ann-ostrevan";
  set("HOME", home);
  plantInstall(home, home);
  plantInstall(tmp / "elsewhere/sub", tmp / "ostrevan-link/sub");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "ostrevan-link");
  plantInstall(tmp / "aliased", tmp / "ostrevan-alias");
  fs::create_directory_symlink(tmp / "aliased", tmp / "ostrevan-alias");
  files::writeFile(tmp / "file-ostrevan", "");
  plantInstall(tmp / "other/Ostrevan", tmp / "marked/Ostrevan");
  files::mkdirAll(tmp / "plain/Ostrevan");
  // A marker, or its folder, reached through a link counts for nothing.
  plantInstall(tmp / "marker-target", tmp / "linked-marker/Ostrevan");
  files::mkdirAll(tmp / "linked-marker/Ostrevan/Launcher");
  fs::create_symlink(tmp / "marker-target/Launcher/installed.json", tmp / "linked-marker/Ostrevan/Launcher/installed.json");
  files::mkdirAll(tmp / "linked-launcher/Ostrevan");
  plantInstall(tmp / "launcher-target", tmp / "linked-launcher/Ostrevan");
  fs::create_directory_symlink(tmp / "launcher-target/Launcher", tmp / "linked-launcher/Ostrevan/Launcher");
  // Named as the install step writes it: uncleaned.
  plantInstall(tmp / "marked/Ostrevan", tmp / "marked//./Ostrevan/");
  // Registered, without a marker.
  files::mkdirAll(tmp / "registered/Ostrevan/Launcher");
  files::writeFile(tmp / "registered/Ostrevan/Launcher/OstrevanLauncher", "");
  ASSERT_FALSE(registry::setString(kUninstallKey, "InstallLocation", tmp / "registered/Ostrevan/"));

  const std::string unmarked = "no install of Ostrevan is marked there";
  struct Case {
    std::string root;
    std::string why;  // empty: accepted
  };
  const Case cases[] = {
      {"", "not an absolute path"},
      {"games/Ostrevan", "not an absolute path"},
      {"/", "the file system's root"},
      {"/usr", "a folder of the system"},
      {"/usr/share", "a folder of the system"},
      {"/var/lib", "a folder of the system"},
      {"/etc", "a folder of the system"},
      {home, "a home folder"},
      {tmp.path(), "holds the home folder " + home},
      {tmp / "ostrevan-link/sub", tmp / "ostrevan-link is a symbolic link"},
      {tmp / "ostrevan-alias", tmp / "ostrevan-alias is a symbolic link"},
      {tmp / "gone/Ostrevan", tmp / "gone does not exist"},
      {tmp / "file-ostrevan", tmp / "file-ostrevan is not a folder"},
      {tmp / "other/Ostrevan", unmarked},
      {tmp / "plain/Ostrevan", unmarked},
      {tmp / "linked-marker/Ostrevan", unmarked},
      {tmp / "linked-launcher/Ostrevan", unmarked},
      {tmp / "marked/Ostrevan", ""},
      {tmp / "registered/Ostrevan", ""},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(safeRootToDelete(c.root, why), c.why.empty()) << c.root;
    EXPECT_EQ(why, c.why) << c.root;
  }

  // Every home the system knows is kept, wherever it is. Listed first: the
  // check walks the same user list.
  std::vector<std::string> homes;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    const std::string dir = pw->pw_dir ? pw->pw_dir : "";
    if (dir.size() >= 2 && dir[0] == '/' && dir.back() != '/') homes.push_back(dir);
  }
  ::endpwent();
  ASSERT_FALSE(homes.empty());
  for (const std::string& dir : homes) {
    std::string why;
    EXPECT_FALSE(safeRootToDelete(dir, why)) << dir;
    EXPECT_TRUE(why == "a home folder" || why == "a folder of the system") << dir << ": " << why;
  }
}

// Without PUBLIC the desktop entry is in the player's own desktop: the
// administrator step leaves it, and the player's side removes it once that
// step has succeeded; a link there goes, never what it points to.
TEST_F(SetupTest, UninstallRemovesThePlayersOwnDesktopEntryAsThePlayer) {
  unset("PUBLIC");
  const std::string desk = tmp / "user/Bureau";
  files::mkdirAll(tmp / "user/.config");
  files::writeFile(tmp / "user/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  files::mkdirAll(desk);
  const std::string entry = desk + "/Ostrevan.desktop";
  files::writeFile(tmp / "keep.txt", "the player's");
  auto present = [](const std::string& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; };

  struct Case {
    std::string name;
    bool linked;  // the entry is a link to keep.txt rather than the installed entry
    bool allowed;  // the administrator step may run
  };
  const Case cases[] = {
      {"installed entry", false, true},
      {"linked entry", true, true},
      {"step refused", false, false},
  };
  std::vector<std::string> roots;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = tmp / (c.name + "/Ostrevan");
    installInto(root, !c.linked);
    if (c.linked) fs::create_symlink(tmp / "keep.txt", entry);
    ASSERT_TRUE(present(entry));

    bool leftByStep = false;
    TestElevator elevator([&](const std::vector<std::string>& args, int& code) -> Error {
      if (!c.allowed) return errElevationRefused;
      Error err = realStep(args, code);
      leftByStep = present(entry);
      return err;
    });
    ScriptedDialogs d;
    uninstall(d.dialogs(), elevator);
    ASSERT_EQ(elevator.calls.size(), 1u);
    if (c.allowed) {
      EXPECT_TRUE(leftByStep) << "the administrator step changed the player's desktop";
      EXPECT_EQ(d.told, (std::vector<std::string>{"Ostrevan", "Ostrevan was removed."}));
      roots.push_back(root);
    }
    EXPECT_EQ(present(entry), !c.allowed);
    EXPECT_EQ(slurp(tmp / "keep.txt"), "the player's");
    fs::remove(entry);
  }
  for (const std::string& root : roots) EXPECT_TRUE(eventually([&] { return !fs::exists(root); })) << root;
}

}  // namespace
}  // namespace ost::launcher
