// The application object against fake services: settings and folders, the
// View, discovery, sign-in and external sign-in, texts byte for byte.
#include "launcher/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "launcher/secret.h"
#include "patcher/api/json_util.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "tests/launcher/fake_services.h"
#include "tests/launcher/launcher_env.h"
#include "tests/testing/tempdir.h"
#include "tests/tools/tool_runner.h"

namespace ost::launcher {
namespace {

using testing::native;
using testing::slurp;

namespace fs = std::filesystem;
using testing::FakeServices;
using testing::TempDir;

nlohmann::json bodyOf(const testing::SeenRequest& r) { return nlohmann::json::parse(r.body); }

// A channel's record publishing the launcher build `sha` of `size` bytes for this platform.
std::string withOwnLauncher(const std::string& channel, const std::string& sha, int size = 1) {
  return R"({"channel":")" + channel + R"(","version":"1","launchers":{")" + launcherPlatform() +
         R"(":{"sha256":")" + sha + R"(","size":)" + std::to_string(size) + "}}}";
}

// A text as a JSON string: Windows paths hold backslashes.
std::string jsonText(const std::string& s) { return nlohmann::json(s).dump(); }

class LauncherEnv : public testing::LauncherEnv {
 protected:
  void SetUp() override {
    testing::LauncherEnv::SetUp();
    set("OSTREVAN_PATCHER_URL", fake.base());
  }
  void writeSettings(const std::string& json) {
    EXPECT_FALSE(files::mkdirAll(home()));
    EXPECT_FALSE(files::writeFile(settingsFile(), json));
  }
  // A signed-in app: login answered with these tokens, channels with these names.
  std::unique_ptr<App> signedInApp(const std::string& channelsJson = R"(["live","test"])") {
    fake.reply("/v1/auth/login", R"({"session_token":"S1","username":"Player","remember_token":"R1"})");
    fake.reply("/v1/launcher/channels", R"({"channels":)" + channelsJson + R"(,"patch_token":"P1"})");
    auto app = newApp();
    View v = app->SignIn("player", "pw", true);
    EXPECT_TRUE(v.SignedIn) << v.Error;
    return app;
  }

  FakeServices fake;
};

// ---- settings and folders ---------------------------------------------------------------------

TEST(Settings, FileLayout) {
  Settings s;
  EXPECT_EQ(encodeSettings(s), R"({"channel":"live"})");
  s.Channel = "test";
  s.Username = "ann";
  s.Remember = "cmVt";
  s.InstallRoot = "/games/o";
  EXPECT_EQ(encodeSettings(s), R"({"channel":"test","username":"ann","remember":"cmVt","install_root":"/games/o"})");

  struct Case {
    std::string json;
    std::string channel, username;
  };
  const Case cases[] = {
      {R"({"channel":"test"})", "test", ""},
      {R"({"CHANNEL":"dev","Username":"bo","unknown":[1]})", "dev", "bo"},
      {"", "live", ""},
      {"not json at all", "live", ""},
      {R"({"channel":5,"username":"cy"})", "live", "cy"},
  };
  for (const Case& c : cases) {
    Settings d;
    decodeSettings(c.json, d);
    EXPECT_EQ(d.Channel, c.channel) << c.json;
    EXPECT_EQ(d.Username, c.username) << c.json;
    EXPECT_EQ(d.Remember, "") << c.json;
  }
}

TEST_F(LauncherEnv, HomeFolderAndSetupDecision) {
  auto app = newApp();
  EXPECT_EQ(app->home(), home());
  EXPECT_TRUE(fs::is_directory(home()));
  EXPECT_FALSE(app->setupMode());  // the home variable rules setup mode out

  unset("OSTREVAN_LAUNCHER_HOME");
  app = newApp();
  EXPECT_EQ(app->home(), native(tmp.path() + "/cache/Ostrevan"));
  EXPECT_TRUE(app->setupMode());
  EXPECT_FALSE(newApp({"x", "--portable"})->setupMode());
  EXPECT_FALSE(newApp({"--portable", "--portable"})->setupMode());
  EXPECT_TRUE(newApp({"--PORTABLE"})->setupMode());
  set("SteamAppId", "12345");
  EXPECT_FALSE(newApp()->setupMode());
}

TEST_F(LauncherEnv, RootAndGameDir) {
#ifdef _WIN32
  // Every Windows has a folder for programs: without the variable, the system's own.
  unset("ProgramFiles");
  auto app = newApp();
  ASSERT_TRUE(before("ProgramFiles"));
  EXPECT_EQ(app->Root(), *before("ProgramFiles") + "\\Ostrevan");
#else
  auto app = newApp();
  EXPECT_EQ(app->Root(), tmp.path() + "/user/Games/Ostrevan");
#endif
  set("ProgramFiles", tmp.path() + "/pf/");
  EXPECT_EQ(app->Root(), native(tmp.path() + "/pf/Ostrevan"));
  EXPECT_EQ(app->GameDir("live"), native(tmp.path() + "/pf/Ostrevan/_live_"));
  EXPECT_EQ(app->GameDir(""), native(tmp.path() + "/pf/Ostrevan/_live_"));
  EXPECT_EQ(app->GameDir("test"), native(tmp.path() + "/pf/Ostrevan/_test_"));
  EXPECT_EQ(app->GameDir("dev"), native(tmp.path() + "/pf/Ostrevan/_dev_"));
  EXPECT_EQ(app->GameDir("beta"), native(tmp.path() + "/pf/Ostrevan"));

  // The oldest layout: the root is the home folder itself.
  writeSettings(R"({"channel":"live","install_root":)" + jsonText(home()) + "}");
  app = newApp();
  EXPECT_EQ(app->GameDir("live"), native(home() + "/game"));
  EXPECT_EQ(app->GameDir("test"), native(home() + "/test"));
}

TEST_F(LauncherEnv, OldestLayoutIsAdopted) {
  EXPECT_FALSE(files::mkdirAll(home() + "/game"));
  patcher::Manifest m;
  m.version = "0.9";
  EXPECT_FALSE(files::writeFile(home() + "/game/" + patcher::kMarkerName, patcher::encodeMarker(m)));
  auto app = newApp();
  EXPECT_EQ(app->settingsCopy().InstallRoot, home());
  EXPECT_EQ(slurp(settingsFile()), R"({"channel":"live","install_root":)" + jsonText(home()) + "}");
#ifndef _WIN32  // Windows files carry no mode bits
  struct stat st {};
  ASSERT_EQ(::stat(settingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(LauncherEnv, RegisteredRootNeedsTheLauncherFile) {
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ostrevan";
  const std::string root = tmp.path() + "/installed root";
  // The machine's own registry on Windows: no entry of an earlier run, none left behind.
  ASSERT_FALSE(registry::deleteKey(key));
  EXPECT_EQ(registeredRoot(), "");
  ASSERT_FALSE(registry::setString(key, "InstallLocation", root));
  EXPECT_EQ(registeredRoot(), "");
  EXPECT_FALSE(files::mkdirAll(root + "/Launcher"));
  EXPECT_FALSE(files::writeFile(root + "/Launcher/" + kExeName, ""));
  EXPECT_EQ(registeredRoot(), root);
  EXPECT_FALSE(registry::deleteKey(key));
}

// ---- the settings file, shared by the windows of one home ---------------------------------------

class AppSettings : public LauncherEnv {
 protected:
  Settings onDisk() {
    Settings s;
    EXPECT_TRUE(decodeSettings(slurp(settingsFile()), s));
    return s;
  }
  // Temporary files of settings writes left in the home folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home())) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".launcher.json")) out.push_back(n);
    }
    return out;
  }
};

#ifndef _WIN32  // Windows lists nobody waiting for a lock
// Whether /proc/locks shows a process waiting for a lock on the file with this inode.
bool someoneWaitsForLock(ino_t inode) {
  std::istringstream locks(slurp("/proc/locks"));
  const std::string suffix = ":" + std::to_string(inode);
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") == std::string::npos) continue;
    std::istringstream fields(line);
    for (std::string f; fields >> f;) {
      if (f.size() > suffix.size() && f.ends_with(suffix) && std::count(f.begin(), f.end(), ':') == 2) return true;
    }
  }
  return false;
}

template <class Pred>
bool waitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
#endif

TEST_F(AppSettings, TwoWindowsKeepEachOthersChanges) {
  fake.reply("/v1/launcher/channels", R"({"channels":["live","test"],"patch_token":"P"})");
  auto first = newApp();
  auto second = newApp();
  fake.reply("/v1/auth/login", R"({"session_token":"S2","username":"Bo","remember_token":"R2"})");
  ASSERT_TRUE(second->SignIn("bo", "pw", false).SignedIn);
  fake.reply("/v1/auth/login", R"({"session_token":"S1","username":"Ann","remember_token":"R1"})");
  ASSERT_TRUE(first->SignIn("ann", "pw", true).SignedIn);
  const std::string remembered = first->settingsCopy().Remember;
  ASSERT_FALSE(remembered.empty());

  // The second window saves its channel from a copy older than the first one's sign-in.
  second->SetChannel("test");
  Settings s = onDisk();
  EXPECT_EQ(s.Channel, "test");
  EXPECT_EQ(s.Username, "ann");
  EXPECT_EQ(s.Remember, remembered);
  // The first window's next save keeps the channel, and takes it in.
  first->saveSettings();
  EXPECT_EQ(onDisk().Channel, "test");
  EXPECT_EQ(first->settingsCopy().Channel, "test");
  EXPECT_EQ(onDisk().Remember, remembered);

  // Signing out of the second window leaves the first one's remembered sign-in.
  second->SignOut();
  EXPECT_EQ(onDisk().Remember, remembered);
  fake.reply("/v1/auth/resume", R"({"session_token":"S3","username":"Ann","remember_token":"R3"})");
  auto third = newApp();
  EXPECT_TRUE(third->Start().SignedIn);
  ASSERT_EQ(fake.seen("/v1/auth/resume").size(), 1u);
  EXPECT_EQ(bodyOf(fake.seen("/v1/auth/resume").back())["remember_token"], "R1");
  const std::string rotated = third->settingsCopy().Remember;
  ASSERT_NE(rotated, remembered);

  // The first window forgets only the token it stored, not the newer one.
  first->SignOut();
  EXPECT_EQ(onDisk().Remember, rotated);
  third->SignOut();
  EXPECT_EQ(onDisk().Remember, "");
  EXPECT_EQ(onDisk().Channel, "test");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AppSettings, SaveWaitsForTheHomeLockAndReadsAgain) {
  auto app = signedInApp();
  const std::string lockFile = home() + "/launcher.json.lock";
  files::Info info;
  ASSERT_FALSE(files::infoOf(lockFile, info));
  EXPECT_TRUE(info.isFile());
  if (!kWindows) {  // Windows files carry no mode bits
    EXPECT_EQ(info.mode & 0777, 0600u);
  }

  // Another launcher holds the lock and writes meanwhile, from the file as it
  // was before the save began: a save that did not wait would be overwritten.
  Settings other = onDisk();
  other.InstallRoot = tmp.path() + "/elsewhere";
  files::File held;
  ASSERT_FALSE(files::File::openRead(lockFile, held));
  ASSERT_FALSE(held.lock());
  std::atomic<bool> saved{false};
  std::thread saver([&] {
    app->SetChannel("test");
    saved = true;
  });
#ifdef _WIN32
  // Windows shows nobody waiting for a lock: the save gets time to reach it,
  // and must not have ended while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
#else
  struct stat st {};
  ASSERT_EQ(::lstat(lockFile.c_str(), &st), 0);
  const bool waiting = waitUntil([&] { return someoneWaitsForLock(st.st_ino); });
#endif
  EXPECT_FALSE(files::writeFile(settingsFile(), encodeSettings(other)));
#ifdef _WIN32
  const bool waited = !saved;
#else
  const bool waited = waiting && !saved;
#endif
  (void)held.close();
  saver.join();

  ASSERT_TRUE(waited) << "the save did not wait for the lock";
  Settings s = onDisk();
  EXPECT_EQ(s.Channel, "test");
  EXPECT_EQ(s.InstallRoot, tmp.path() + "/elsewhere");
  EXPECT_EQ(s.Remember, app->settingsCopy().Remember);
  EXPECT_EQ(app->Root(), tmp.path() + "/elsewhere");
}

// Settings as a killed write finds them.
std::string settingsBeforeTheKill(const std::string& root) {
  return R"({"channel":"live","username":"ann","remember":"cmVt","install_root":)" + jsonText(root) + "}";
}

#ifndef _WIN32  // a full disk and a kill mid-save are made with fork, setrlimit and SIGKILL
TEST_F(AppSettings, AnInterruptedWriteLeavesTheOldFile) {
  const std::string before = settingsBeforeTheKill(tmp.path() + "/root");
  writeSettings(before);
  auto app = newApp();

  // A full disk: no file may grow past 8 bytes.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    app->forget();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(settingsFile()), before);
  EXPECT_TRUE(leftovers().empty());

  // Killed while saving, after a varying number of saves.
  for (int round = 0; round < 20; round++) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      for (;;) {
        app->saveSettings();
        char c = 1;
        if (::write(p[1], &c, 1) != 1) ::_exit(1);
      }
    }
    ::close(p[1]);
    char buf[1];
    for (int saves = 0; saves <= round % 4; saves++) {
      if (::read(p[0], buf, 1) != 1) break;
    }
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(p[0]);
    EXPECT_EQ(slurp(settingsFile()), before) << "round " << round;
  }
}
#endif

// A temporary file left by a kill: the next start reads the old settings,
// and its first save clears the leftover away.
TEST_F(AppSettings, ALeftoverOfAKilledWriteIsClearedAway) {
  const std::string before = settingsBeforeTheKill(tmp.path() + "/root");
  writeSettings(before);
  EXPECT_FALSE(files::writeFile(home() + "/.launcher.json.killed00.tmp", R"({"channel":"te)"));
  auto again = newApp();
  EXPECT_EQ(again->settingsCopy().InstallRoot, tmp.path() + "/root");
  EXPECT_EQ(again->settingsCopy().Remember, "cmVt");
  EXPECT_EQ(again->settingsCopy().Username, "ann");
  again->saveSettings();
  EXPECT_EQ(slurp(settingsFile()), before);
  EXPECT_TRUE(leftovers().empty());
}

// ---- channels and the View ---------------------------------------------------------------------

TEST_F(LauncherEnv, StateOutcomes) {
  auto app = signedInApp();
  const std::string folder = app->GameDir("live");
  EXPECT_FALSE(files::mkdirAll(folder));
  patcher::Manifest m;
  m.version = "1.2.0.7";
  EXPECT_FALSE(files::writeFile(folder + "/" + patcher::kMarkerName, patcher::encodeMarker(m)));

  struct Case {
    int status;
    std::string body;
    std::string error, latest;
    bool ready;
  };
  const std::string cfg = R"(,"server_config":"[accounts]\nurl = \")" + fake.base() + R"(\"")";
  const Case cases[] = {
      {200, R"({"channel":"live","version":"1.2.0.7")" + cfg + "}", "", "1.2.0.7", true},
      {200, R"({"channel":"live","version":"1.2.0.8")" + cfg + "}", "", "1.2.0.8", false},
      {404, "{}", "Nothing is published for this version yet.", "", false},
      {403, R"({"error":"forbidden"})", "Your account has no access to this version.", "", false},
  };
  for (const Case& c : cases) {
    fake.channel("live", c.status, c.body);
    View v = app->State();
    EXPECT_EQ(v.Error, c.error) << c.body;
    EXPECT_EQ(v.Latest, c.latest);
    EXPECT_EQ(v.Ready, c.ready);
    EXPECT_EQ(v.Installed, "1.2.0.7");
    EXPECT_EQ(v.Folder, folder);
    EXPECT_FALSE(v.SelfNew);
    EXPECT_TRUE(v.SignedIn);
    EXPECT_EQ(v.Username, "Player");
  }

  // A launcher record whose hash differs from the running file.
  fake.channel("live", 200, withOwnLauncher("live", std::string(64, '0')));
  EXPECT_TRUE(app->State().SelfNew);
  std::string selfHash;
  std::int64_t n;
  EXPECT_FALSE(patcher::HashFile(selfPath(), selfHash, n));
  fake.channel("live", 200, withOwnLauncher("live", selfHash));
  EXPECT_FALSE(app->State().SelfNew);

  // On another channel the launcher still follows the live channel's record,
  // the one the update itself reads: never a loop of restarts into the same build.
  app->SetChannel("test");
  ASSERT_EQ(app->State().Channel, "test");
  fake.channel("test", 200, withOwnLauncher("test", std::string(64, '1')));
  EXPECT_FALSE(app->State().SelfNew);
  fake.channel("live", 200, withOwnLauncher("live", std::string(64, '0')));
  fake.channel("test", 200, withOwnLauncher("test", selfHash));
  EXPECT_TRUE(app->State().SelfNew);
  app->SetChannel("live");

  set("OSTREVAN_PATCHER_URL", "https://127.0.0.1:1");
  View v = newApp()->State();
  EXPECT_EQ(v.Error.rfind("The update server cannot be reached: patcher GET /v1/channels/live: ", 0), 0u) << v.Error;
  EXPECT_EQ(v.Latest, "");
}

TEST_F(LauncherEnv, DiscoveryMessages) {
  set("OSTREVAN_PATCHER_URL", "");
  EXPECT_EQ(newApp()->discover(Context::Background()).text(),
            "This launcher was built without the update server's address: build it in mintforge.");
  set("OSTREVAN_PATCHER_URL", fake.base());

  fake.channel("live", 404, "{}");
  EXPECT_EQ(newApp()->Start().Error, "The game is not published yet. Try again later.");

  fake.channel("live", 200, R"({"channel":"live","version":"1","server_config":"[server]\nurl = \"x\"\n"})");
  auto app = newApp();
  View v = app->Start();
  EXPECT_EQ(v.Error, "The update server names no account service.");
  EXPECT_FALSE(v.SignedIn);
  EXPECT_FALSE(v.Providers);  // no account service: no external sign-in
  size_t asked = fake.seen("/v1/channels/live").size();
  app->SignIn("a", "b", false);
  EXPECT_EQ(fake.seen("/v1/channels/live").size(), asked + 1);  // asks again

  fake.channel("live", 503, "busy");
  EXPECT_EQ(newApp()->Start().Error,
            "The update server cannot be reached: patcher GET /v1/channels/live: 503 Service Unavailable busy");
}

TEST_F(LauncherEnv, ChannelsAndSetChannel) {
  auto app = newApp();
  View v = app->SetChannel("test");  // signed out: "live" alone
  EXPECT_EQ(app->settingsCopy().Channel, "live");
  EXPECT_EQ(slurp(settingsFile()), "");  // nothing was written
  EXPECT_EQ(app->channels(), std::vector<std::string>{"live"});

  app = signedInApp(R"(["live","test"])");
  fake.channel("test", 200, R"({"channel":"test","version":"2.0-test"})");
  v = app->SetChannel("test");
  EXPECT_EQ(v.Channel, "test");
  EXPECT_EQ(v.Latest, "2.0-test");
  EXPECT_EQ(*v.Channels, (std::vector<std::string>{"live", "test"}));
  EXPECT_EQ(fake.seen("/v1/channels/test").back().patchToken, "P1");
  EXPECT_NE(slurp(settingsFile()).find(R"("channel":"test")"), std::string::npos);

  // The same channel again still rewrites the file.
  fs::remove(settingsFile());
  app->SetChannel("test");
  EXPECT_TRUE(fs::exists(settingsFile()));
}

// The account service's channel names become folder names: one that could
// lead out of the launcher's home is never offered or selected.
TEST_F(LauncherEnv, ChannelNamesThatLeadElsewhereAreNotOffered) {
  auto app = signedInApp(R"(["live","../../.ssh","..","a/b","a\\b","","test-2","x.y_z"])");
  EXPECT_EQ(app->channels(), (std::vector<std::string>{"live", "test-2", "x.y_z"}));
  for (const char* name : {"../../.ssh", "..", "a/b"}) {
    app->SetChannel(name);
    EXPECT_EQ(app->settingsCopy().Channel, "live") << name;
  }
  app->SetChannel("x.y_z");
  EXPECT_EQ(app->settingsCopy().Channel, "x.y_z");
}

// ---- sign-in ------------------------------------------------------------------------------------

TEST_F(LauncherEnv, SignInTrimsNameAndRefusesEmptyInput) {
  auto app = newApp();
  View v = app->SignIn("  bob ", "pw", false);
  EXPECT_EQ(v.Error, "Please sign in again.");  // the fake refuses by default
  auto login = fake.seen("/v1/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(bodyOf(login[0])["username"], "bob");
  EXPECT_EQ(bodyOf(login[0])["remember"], false);
  EXPECT_EQ(app->settingsCopy().Username, "bob");

  fs::remove(settingsFile());
  for (auto [name, pw] : {std::pair{"   ", "pw"}, {"bob", ""}}) {
    v = app->SignIn(name, pw, true);
    EXPECT_EQ(v.Error, "Enter your account name and password.");
  }
  EXPECT_EQ(fake.seen("/v1/auth/login").size(), 1u);
  EXPECT_FALSE(fs::exists(settingsFile()));

  // A password of blanks is a password.
  app->SignIn("bob", "   ", false);
  EXPECT_EQ(bodyOf(fake.seen("/v1/auth/login").back())["password"], "   ");
}

TEST_F(LauncherEnv, EmailCodeStep) {
  auto app = newApp();
  fake.reply("/v1/auth/login", R"({"error":"AUTH_ERROR_VERIFY_EMAIL","username":"BoB","email_hint":"b***@example.com"})");
  View v = app->SignIn("bob", "pw", false);
  EXPECT_EQ(v.CodeFor, "BoB");
  EXPECT_EQ(v.CodeHint, "b***@example.com");
  EXPECT_EQ(v.Error, "");
  EXPECT_NE(encode(v).find(R"("code_for":"BoB","code_hint":"b***@example.com")"), std::string::npos);

  fake.reply("/v1/auth/login", R"({"error":"AUTH_ERROR_VERIFY_EMAIL","username":"BoB"})");
  v = app->SignIn("bob", "pw", false);
  EXPECT_EQ(v.Error, "This account has no e-mail yet. Contact support to add one.");
  EXPECT_EQ(v.CodeFor, "");

  fake.reply("/v1/auth/verify-email", R"({"error":"AUTH_ERROR_CODE_INVALID"})");
  v = app->VerifyEmail("BoB", " 123456 ");
  EXPECT_EQ(bodyOf(fake.seen("/v1/auth/verify-email").back())["code"], "123456");
  EXPECT_EQ(bodyOf(fake.seen("/v1/auth/verify-email").back())["remember"], true);
  EXPECT_EQ(v.Error, "That code is wrong or expired. Ask for a new one.");
  EXPECT_EQ(v.CodeFor, "BoB");
  EXPECT_EQ(v.CodeHint, "");

  // A confirmed code always leaves a remembered sign-in.
  fake.reply("/v1/auth/verify-email", R"({"session_token":"S9","username":"BoB","remember_token":"R9"})");
  fake.reply("/v1/launcher/channels", R"({"channels":["live"],"patch_token":"P9"})");
  v = app->VerifyEmail("BoB", "123456");
  EXPECT_TRUE(v.SignedIn) << v.Error;
  EXPECT_FALSE(app->settingsCopy().Remember.empty());

  app->ResendCode("BoB");
  EXPECT_EQ(bodyOf(fake.seen("/v1/auth/resend-code").back())["username"], "BoB");
}

TEST_F(LauncherEnv, RememberedSignInLifecycle) {
  auto app = signedInApp();
  const std::string stored = app->settingsCopy().Remember;
  ASSERT_FALSE(stored.empty());
  // Never in the clear: as a JSON string of its own (the sealed Base64 text
  // may hold the two letters by chance, but never a quote).
  EXPECT_EQ(slurp(settingsFile()).find("\"R1\""), std::string::npos);
  std::string sealed;
  EXPECT_TRUE(base64Decode(stored, sealed));
  EXPECT_EQ(base64Encode(sealed), stored);  // standard alphabet with padding

  // Ticked, but the reply brings no remember token: the stored value stays.
  fake.reply("/v1/auth/login", R"({"session_token":"S2","username":"Player"})");
  app->SignIn("player", "pw", true);
  EXPECT_EQ(app->settingsCopy().Remember, stored);

  // Resumed at the next start with the stored token.
  fake.reply("/v1/auth/resume", R"({"session_token":"S3","username":"Player","remember_token":"R3"})");
  auto again = newApp();
  View v = again->Start();
  EXPECT_TRUE(v.SignedIn) << v.Error;
  EXPECT_EQ(bodyOf(fake.seen("/v1/auth/resume").back())["remember_token"], "R1");
  EXPECT_NE(again->settingsCopy().Remember, stored);  // rotated

  // Unticked: the remembered sign-in is dropped.
  fake.reply("/v1/auth/login", R"({"session_token":"S4","username":"Player","remember_token":"R4"})");
  again->SignIn("player", "pw", false);
  EXPECT_EQ(slurp(settingsFile()).find("remember"), std::string::npos);
}

TEST_F(LauncherEnv, RefusedRememberTokenIsForgotten) {
  signedInApp();
  fake.reply("/v1/auth/resume", R"({"error":"AUTH_ERROR_EXPIRED"})");
  auto app = newApp();
  View v = app->Start();
  EXPECT_FALSE(v.SignedIn);
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(app->settingsCopy().Remember, "");
  EXPECT_EQ(slurp(settingsFile()).find("remember"), std::string::npos);
}

TEST_F(LauncherEnv, ResumeFailuresKeepOrForgetTheToken) {
  signedInApp();
  const std::string stored = newApp()->settingsCopy().Remember;
  ASSERT_FALSE(stored.empty());

#ifndef _WIN32  // the key stores of Linux; Windows' data protection always has the user's key
  // Key stores that do not give the value's key for one start: the token is
  // kept (and not sent), without a message.
  EXPECT_FALSE(files::mkdirAll(tmp.path() + "/key-is-a-folder/ostrevan/remember.key"));
  EXPECT_FALSE(files::writeFile(tmp.path() + "/data-is-a-file", ""));
  set("XDG_DATA_HOME", tmp.path() + "/keyed-user");
  std::string othersValue;
  ASSERT_FALSE(protect("another user's token", othersValue));
  for (const char* data : {"no-key-yet", "key-is-a-folder", "data-is-a-file", "keyed-user"}) {
    set("XDG_DATA_HOME", tmp.path() + "/" + data);
    auto app = newApp();
    View v = app->Start();
    EXPECT_FALSE(v.SignedIn) << data;
    EXPECT_EQ(v.Error, "") << data;
    EXPECT_EQ(app->settingsCopy().Remember, stored) << data;
    EXPECT_NE(slurp(settingsFile()).find(stored), std::string::npos) << data;
  }
  EXPECT_TRUE(fake.seen("/v1/auth/resume").empty());

  // With the key back, the next start resumes with it.
  set("XDG_DATA_HOME", tmp.path() + "/data");
#endif
  fake.reply("/v1/auth/resume", R"({"session_token":"S3","username":"Player","remember_token":"R3"})");
  auto app = newApp();
  EXPECT_TRUE(app->Start().SignedIn);
  ASSERT_EQ(fake.seen("/v1/auth/resume").size(), 1u);
  EXPECT_EQ(bodyOf(fake.seen("/v1/auth/resume").back())["remember_token"], "R1");

  // The account service breaks down: kept too.
  signedInApp();
  fake.channel("live", 200, R"({"channel":"live","version":"1","server_config":"[accounts]\nurl = \"https://127.0.0.1:1\"\n"})");
  app = newApp();
  View v = app->Start();
  EXPECT_EQ(v.Error.rfind("the account service cannot be reached: ", 0), 0u) << v.Error;
  EXPECT_FALSE(app->settingsCopy().Remember.empty());
}

TEST_F(LauncherEnv, RememberedValueThatCanNeverOpenIsForgotten) {
  signedInApp();
  std::string sealed;
  ASSERT_TRUE(base64Decode(newApp()->settingsCopy().Remember, sealed));
  const size_t n = sealed.size();
  auto flipped = [&](size_t i) {
    std::string v = sealed;
    v[i] = char(v[i] ^ 0x20);
    return base64Encode(v);
  };
  struct Case {
    std::string name, stored;
    bool kept;
  };
#ifdef _WIN32
  // The system's blob: the encrypted data and its signature at its end. No
  // value can show a key not at hand: the user's key is always there.
  const Case cases[] = {
      {"signature changed", flipped(n - 1), false},
      {"encrypted data changed", flipped(n - 30), false},
      {"cut short", base64Encode(sealed.substr(0, n / 2)), false},
      {"not base64", "*not base64*", false},
  };
#else
  // Layout: version (1) | key id (4) | nonce (12) | ciphertext | tag (16).
  const Case cases[] = {
      {"nonce changed", flipped(1 + 4), false},
      {"ciphertext changed", flipped(1 + 4 + 12), false},
      {"tag changed", flipped(n - 1), false},
      {"cut short", base64Encode(sealed.substr(0, 20)), false},
      {"not base64", "*not base64*", false},
      // No key with that id is at hand: nothing is proven.
      {"key id changed", flipped(1), true},
      // A later build's format, perhaps.
      {"unknown version", flipped(0), true},
  };
#endif
  for (const Case& c : cases) {
    writeSettings(R"({"channel":"live","remember":")" + c.stored + R"("})");
    auto app = newApp();
    View v = app->Start();
    EXPECT_FALSE(v.SignedIn) << c.name;
    EXPECT_EQ(v.Error, "") << c.name;
    EXPECT_EQ(app->settingsCopy().Remember, c.kept ? c.stored : "") << c.name;
    EXPECT_EQ(slurp(settingsFile()).find("remember") != std::string::npos, c.kept) << c.name;
  }
  EXPECT_TRUE(fake.seen("/v1/auth/resume").empty());
}

TEST_F(LauncherEnv, ChannelListDecidesChannelAndSession) {
  writeSettings(R"({"channel":"test"})");
  auto app = signedInApp("[]");
  EXPECT_EQ(app->settingsCopy().Channel, "live");
  EXPECT_NE(slurp(settingsFile()).find(R"("channel":"live")"), std::string::npos);

  writeSettings(R"({"channel":"test"})");
  app = signedInApp(R"(["test"])");
  EXPECT_EQ(app->settingsCopy().Channel, "test");
  EXPECT_EQ(app->channels(), std::vector<std::string>{"test"});

  // Refused after a successful login: signed out, the remember token already stored.
  fake.reply("/v1/auth/login", R"({"session_token":"S5","username":"Player","remember_token":"R5"})");
  fake.reply("/v1/launcher/channels", R"({"error":"AUTH_ERROR_EXPIRED"})");
  app = newApp();
  View v = app->SignIn("player", "pw", true);
  EXPECT_FALSE(v.SignedIn);
  EXPECT_EQ(v.Error, "Please sign in again.");
  EXPECT_FALSE(app->settingsCopy().Remember.empty());
  EXPECT_EQ(fake.seen("/v1/launcher/channels").back().authorization, "Bearer S5");
}

TEST_F(LauncherEnv, SignOutNeverWaitsForTheService) {
  auto app = signedInApp();
  fake.channel("live", 200, R"({"channel":"live","version":"1"})");
  View v = app->SignOut();
  EXPECT_FALSE(v.SignedIn);
  EXPECT_EQ(v.Username, "");
  EXPECT_EQ(app->settingsCopy().Remember, "");
  EXPECT_EQ(app->patcher().patchToken(), "");
  EXPECT_EQ(fake.seen("/v1/auth/logout").back().authorization, "Bearer S1");
  EXPECT_EQ(app->channels(), std::vector<std::string>{"live"});
}

TEST_F(LauncherEnv, SetupModeStartAsksNoServer) {
  unset("OSTREVAN_LAUNCHER_HOME");
  set("ProgramFiles", tmp.path() + "/pf");
  auto app = newApp();
  ASSERT_TRUE(app->setupMode());
  size_t before = fake.seen().size();
  View v = app->Start();
  EXPECT_TRUE(v.Setup);
  EXPECT_EQ(v.Root, native(tmp.path() + "/pf/Ostrevan"));
  EXPECT_EQ(v.InstalledAt, "");
  EXPECT_FALSE(v.SignedIn);
  EXPECT_EQ(fake.seen().size(), before);
  EXPECT_EQ(encode(v), R"({"signed_in":false,"username":"","last_name":"","providers":null,"channel":"",)"
                       R"("channels":null,"installed":"","latest":"","ready":false,"self_new":false,"setup":true,)"
                       R"("installed_at":"","folder":"","root":)" + jsonText(v.Root) + "}");
}

// ---- external sign-in ------------------------------------------------------------------------------

TEST_F(LauncherEnv, ExternalSignInResults) {
  auto app = newApp();
  std::string token;
  fake.reply("/v1/oauth/steam/begin", R"({"browser_url":"https://127.0.0.1/dev","poll_token":"PT","poll_interval_ms":1500})");
  ASSERT_FALSE(app->OAuthBegin("steam", token));
  EXPECT_EQ(token, "PT");
  EXPECT_EQ(fake.seen("/v1/oauth/steam/begin").back().body, "{}");

  fake.reply("/v1/oauth/google/begin", R"({"error":"AUTH_ERROR_PROVIDER_UNAVAILABLE"})");
  EXPECT_EQ(app->OAuthBegin("google", token).text(), "That sign-in is not set up on this server.");
  fake.reply("/v1/oauth/google/begin", R"({"browser_url":"file:///etc/passwd","poll_token":"X"})");
  EXPECT_EQ(app->OAuthBegin("google", token).text(),
            "the account service gave \"file:///etc/passwd\" as the sign-in page, which is not a web address");
  EXPECT_EQ(token, "");

  struct Case {
    std::string reply, json;
  };
  const Case cases[] = {
      {R"({"error":"AUTH_ERROR_PENDING"})", R"({"status":"pending"})"},
      {R"({"error":"AUTH_ERROR_CHOICE_NEEDED","provider":"google","identity_name":"Ann G","email_needed":true})",
       R"({"status":"choice","provider":"google","identity":"Ann G","email_needed":true})"},
      {R"({"error":"AUTH_ERROR_VERIFY_EMAIL","username":"Ann"})", R"({"status":"code","username":"Ann"})"},
      {R"({"error":"AUTH_ERROR_BANNED","ban_reason":"cheating"})",
       R"({"status":"error","message":"This account is banned: cheating"})"},
      {R"({})", R"({"status":"error","message":"the account service answered with neither a session nor an error code"})"},
  };
  for (const Case& c : cases) {
    fake.reply("/v1/oauth/poll", c.reply);
    EXPECT_EQ(encode(app->OAuthPoll("PT")), c.json) << c.reply;
  }
  EXPECT_EQ(bodyOf(fake.seen("/v1/oauth/poll").back())["remember"], true);

  fake.reply("/v1/oauth/poll", R"({"session_token":"S7","username":"Ann","remember_token":"R7"})");
  fake.reply("/v1/launcher/channels", R"({"channels":["live"],"patch_token":"P7"})");
  OAuthResult done = app->OAuthPoll("PT");
  EXPECT_EQ(done.Status, "done");
  ASSERT_TRUE(done.View);
  EXPECT_TRUE(done.View->SignedIn);
  EXPECT_FALSE(app->settingsCopy().Remember.empty());

  fake.reply("/v1/oauth/finish", R"({"error":"AUTH_ERROR_USERNAME_TAKEN"})");
  OAuthResult r = app->OAuthFinish("PT", true, "  Ann ", " pw ", " ann@example.com ");
  EXPECT_EQ(encode(r), R"({"status":"error","message":"That account name is taken."})");
  auto finish = bodyOf(fake.seen("/v1/oauth/finish").back());
  EXPECT_EQ(finish["username"], "Ann");
  EXPECT_EQ(finish["email"], "ann@example.com");
  EXPECT_EQ(finish["password"], " pw ");
  EXPECT_EQ(finish["create"], true);
  EXPECT_EQ(fake.seen("/v1/oauth/finish").back().authorization, "");
}

TEST_F(LauncherEnv, LinkThroughASecondProvider) {
  auto app = newApp();
  ASSERT_FALSE(app->discover(Context::Background()));
  fake.reply("/v1/oauth/poll", R"({"error":"AUTH_ERROR_CHOICE_NEEDED"})");
  EXPECT_EQ(app->OAuthLinkPoll("A", "B", "steam").Message,
            "That Steam login is not linked to a Ostrevan account either.");
  EXPECT_EQ(app->OAuthLinkPoll("A", "B", "itch").Message, "That itch login is not linked to a Ostrevan account either.");
  EXPECT_EQ(bodyOf(fake.seen("/v1/oauth/poll").back()).count("remember"), 0u);

  fake.reply("/v1/oauth/poll", R"({})");
  EXPECT_EQ(encode(app->OAuthLinkPoll("A", "B", "steam")),
            R"({"status":"error","message":"the account service answered with neither a session nor an error code"})");

  // The finish reuses the proving session: nothing is logged out.
  fake.reply("/v1/oauth/poll", R"({"session_token":"PROVE","username":"Ann"})");
  fake.reply("/v1/oauth/finish", R"({"session_token":"PROVE","username":"Ann"})");
  fake.reply("/v1/launcher/channels", R"({"channels":["live"],"patch_token":"P"})");
  EXPECT_EQ(app->OAuthLinkPoll("A", "B", "steam").Status, "done");
  EXPECT_TRUE(fake.seen("/v1/auth/logout").empty());
  auto finish = fake.seen("/v1/oauth/finish").back();
  EXPECT_EQ(finish.authorization, "Bearer PROVE");
  EXPECT_EQ(bodyOf(finish)["poll_token"], "A");
  EXPECT_EQ(bodyOf(finish)["username"], "");
  EXPECT_EQ(bodyOf(finish)["create"], false);

  // Another session: the proving one is ended first.
  fake.reply("/v1/oauth/finish", R"({"session_token":"NEW","username":"Ann"})");
  EXPECT_EQ(app->OAuthLinkPoll("A", "B", "steam").Status, "done");
  ASSERT_EQ(fake.seen("/v1/auth/logout").size(), 1u);
  EXPECT_EQ(fake.seen("/v1/auth/logout")[0].authorization, "Bearer PROVE");
}

TEST_F(LauncherEnv, PlanWhenTheSpeedTestFails) {
  const std::string sha = sha256Hex("content of the game");
  fake.channel("live", 200, fake.liveRecord("9"));
  fake.get("/v1/manifests/9", 200,
           R"({"version":"9","exe":"g","files":[{"path":"g","size":19,"sha256":")" + sha + R"("}]})");
  // No blob is served: the probe gets an empty 404.
  Plan plan;
  ASSERT_FALSE(newApp()->PlanUpdate(false, plan));
  EXPECT_EQ(encode(plan), R"x({"version":"9","needed":true,"bytes":19,"files":1,"speed":0,)x"
                          R"x("download":"unknown (speed test failed)","install":"under a minute","fresh":true})x");
  EXPECT_EQ(fake.seen("/v1/blobs/" + sha).size(), 1u);
}

}  // namespace
}  // namespace ost::launcher

namespace ost::launcher {
namespace {

class SelfUpdate : public LauncherEnv {};

TEST_F(SelfUpdate, AvailableWhenThePublishedHashDiffers) {
  std::string self;
  std::int64_t n = 0;
  ASSERT_FALSE(patcher::HashFile(selfPath(), self, n));
  std::string upper = self;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string record;
    bool available;
  };
  const Case cases[] = {
      {withOwnLauncher("live", self), false},
      {withOwnLauncher("live", std::string(64, '0')), true},
      {withOwnLauncher("live", upper), true},  // compared byte for byte
      {R"({"channel":"live","version":"1"})", false},
  };
  auto app = newApp();
  for (const Case& c : cases) {
    fake.channel("live", 200, c.record);
    EXPECT_EQ(app->SelfUpdateAvailable(), c.available) << c.record;
  }
  fake.channel("live", 503, "");
  EXPECT_FALSE(app->SelfUpdateAvailable());
}

TEST_F(SelfUpdate, FailuresLeaveTheRunningLauncherAlone) {
  auto app = newApp();
  fake.channel("live", 200, R"({"channel":"live","version":"1"})");
  EXPECT_EQ(app->UpdateSelf().text(), "no launcher published: <nil>");

  // A download that does not match its name: the ".new" file goes, nothing else changes.
  const std::string wanted = sha256Hex("the next launcher");
  fake.channel("live", 200, withOwnLauncher("live", wanted, 17));
  fake.get("/v1/blobs/" + wanted, 200, "something else");
  std::string before;
  std::int64_t n = 0;
  EXPECT_FALSE(patcher::HashFile(selfPath(), before, n));
  Error err = app->UpdateSelf();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("the file arrived damaged"), std::string::npos) << err.text();
  EXPECT_FALSE(fs::exists(selfPath() + ".new"));
  std::string after;
  EXPECT_FALSE(patcher::HashFile(selfPath(), after, n));
  EXPECT_EQ(after, before);
}

// A channel publishing builds for Windows and for Linux: the launcher takes
// its own platform's and never the other's. "launcher", the Windows build for
// launchers that know only that key, stands in for a missing entry on Windows
// alone.
TEST_F(SelfUpdate, TakesItsOwnPlatformsBuildOnly) {
  std::string built;
  ASSERT_FALSE(files::readFile(testing::builtTool("launcher/OstrevanLauncher"), built));
  // Bytes after a program's end do not keep it from running: each build is
  // one that would pass the check here, with a hash of its own.
  const std::string own = built + std::string("\0own platform\0", 14);
  const std::string other = built + std::string("\0other platform\0", 16);
  const std::string legacy = built + std::string("\0launcher key\0", 14);
  for (const std::string* b : {&own, &other, &legacy}) fake.get("/v1/blobs/" + sha256Hex(*b), 200, *b);
  const std::string mine = launcherPlatform();
  const std::string theirs = mine.starts_with("windows-") ? "linux-x86_64" : "windows-x86_64";
  auto entry = [](const std::string& build) {
    return R"({"sha256":")" + sha256Hex(build) + R"(","size":)" + std::to_string(build.size()) + "}";
  };
  const std::string head = R"({"channel":"live","version":"1")";
#ifdef _WIN32
  const std::string* withoutOwnEntry = &legacy;
  const char* name = "OstrevanLauncher.exe";
#else
  const std::string* withoutOwnEntry = nullptr;
  const char* name = "OstrevanLauncher";
#endif
  struct Case {
    std::string record;
    const std::string* taken;  // null: none published for this platform
  };
  const Case cases[] = {
      {head + R"(,"launcher":)" + entry(legacy) + R"(,"launchers":{")" + theirs + R"(":)" + entry(other) + R"(,")" +
           mine + R"(":)" + entry(own) + "}}",
       &own},
      {head + R"(,"launcher":)" + entry(legacy) + R"(,"launchers":{")" + theirs + R"(":)" + entry(other) + "}}",
       withoutOwnEntry},
      {head + R"(,"launchers":{")" + theirs + R"(":)" + entry(other) + "}}", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    fake.channel("live", 200, c.record);
    auto app = newApp();
    EXPECT_EQ(app->SelfUpdateAvailable(), c.taken != nullptr);
    EXPECT_EQ(app->State().SelfNew, c.taken != nullptr);
    // The update of a copy of the built launcher standing in for the running one.
    const std::string self = tmp.path() + format("/bin%d/", ++n) + name;
    EXPECT_FALSE(files::mkdirAll(tmp.path() + format("/bin%d", n)));
    ASSERT_FALSE(files::writeFile(self, built, 0755));
    bool swapped = false;
    Error err = app->updateSelfFile(self, swapped);
    if (!c.taken) {
      EXPECT_EQ(err.text(), "no launcher published: <nil>");
      EXPECT_FALSE(swapped);
      EXPECT_EQ(slurp(self), built);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(swapped);
    EXPECT_EQ(sha256Hex(slurp(self)), sha256Hex(*c.taken));
  }
}

TEST(SwapSelf, PutsTheNewFileInPlaceOrTheOldNameBack) {
  TempDir d;
  const std::string running = d.path() + "/OstrevanLauncher";
  EXPECT_FALSE(files::writeFile(running, "old build"));
  EXPECT_FALSE(files::writeFile(running + ".old", "older build"));
  EXPECT_FALSE(files::writeFile(running + ".new", "new build"));
  ASSERT_FALSE(swapSelf(running, running + ".new"));
  EXPECT_EQ(slurp(running), "new build");
  EXPECT_EQ(slurp(running + ".old"), "old build");
  EXPECT_FALSE(fs::exists(running + ".new"));

  // The new file cannot take the name (it is missing): the old name comes back.
  Error err = swapSelf(running, running + ".gone");
  ASSERT_TRUE(err);
  EXPECT_EQ(slurp(running), "new build");
}

}  // namespace
}  // namespace ost::launcher
