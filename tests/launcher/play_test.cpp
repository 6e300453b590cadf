// Starting the game: the server configuration written for it, and Play with
// its waiting thread, against fake services and against a running
// ostrevan-devserver with the sample game installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "launcher/app.h"
#include "patcher/api/client.h"
#include "platform/files.h"
#include "tests/launcher/fake_services.h"
#include "tests/launcher/devserver_env.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/recording_shell.h"
#include "tests/testing/tempdir.h"
#include "tests/tools/tool_runner.h"

namespace ost::launcher {
namespace {

using testing::slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}
#ifdef _WIN32
// Windows files carry no mode bits beyond read-only: a written file is not read-only.
constexpr unsigned kWrittenMode = 0666;
#else
constexpr unsigned kWrittenMode = 0644;
#endif

// A path as the server configuration names it: with "/" alone.
std::string forwardSlashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string sampleGame() { return testing::builtTool("tools/sample-game/ostrevan-sample-game"); }

// ---- the server configuration ---------------------------------------------------------------------

TEST(ServerConfig, TextAndCertificate) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\r\nQUJD\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string folder;  // below the temporary folder
    std::string text;
    std::string ca;
    // The expected file with LINE standing for the "tls_certificate=" line.
    std::string want;
  };
  const Case cases[] = {
      {"no accounts section", "a", "[game]\nname = \"x\"\n", cert, "[accounts]\nLINE\n[game]\nname = \"x\"\n"},
      {"empty text with a certificate", "b", "", cert, "[accounts]\nLINE\n"},
      {"header with CR LF", "c", "[accounts]\r\nurl = \"https://h\"\r\n", cert,
       "[accounts]\nLINE\r\nurl = \"https://h\"\r\n"},
      {"only the first of two headers", "d", "# x\n[accounts]\nurl = \"u\"\n[chat]\n[accounts]\n", cert,
       "# x\n[accounts]\nLINE\nurl = \"u\"\n[chat]\n[accounts]\n"},
      {"a header inside a line", "e", "x=[accounts]y", cert, "x=[accounts]\nLINEy"},
      {"no certificate: byte for byte", "f", "[accounts]\r\nurl = \"u\"\n\n; kept\n", "",
       "[accounts]\r\nurl = \"u\"\n\n; kept\n"},
      {"no certificate, empty text", "g", "", "", ""},
#ifdef _WIN32
      // A quote or a colon cannot stand in a Windows name; a backslash separates.
      {"backslashes in the folder", "Games\\O", "[accounts]\n", cert, "[accounts]\nLINE\n"},
#else
      {"quote in the folder", "q\"uo", "[accounts]\n", cert, "[accounts]\nLINE\n"},
      {"backslash in the folder", "C:\\Games\\O", "[accounts]\n", cert, "[accounts]\nLINE\n"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string folder = tmp / c.folder;
    ASSERT_FALSE(files::mkdirAll(folder));
    // What an earlier update left: replaced whole, whatever its mode.
    EXPECT_FALSE(files::writeFile(folder + "/server_config.cfg", "old configuration, longer than any new one\n", 0600));
    EXPECT_FALSE(files::writeFile(folder + "/cert.pem", "old certificate", 0600));

    patcher::Channel ch;
    ch.server_config = c.text;
    ch.ca_cert = c.ca;
    ASSERT_FALSE(writeServerConfig(folder, ch));

    std::string want = c.want;
    if (size_t at = want.find("LINE"); at != std::string::npos) {
      const std::string path = forwardSlashes(folder + "/cert.pem");
      std::string quoted = "\"";
      for (char ch : path) {
        if (ch == '"') quoted += '\\';
        quoted += ch;
      }
      want.replace(at, 4, "tls_certificate=" + quoted + "\"");
    }
    EXPECT_EQ(slurp(folder + "/server_config.cfg"), want);
    EXPECT_EQ(modeOf(folder + "/server_config.cfg"), kWrittenMode);
    if (c.ca.empty()) {
      EXPECT_EQ(slurp(folder + "/cert.pem"), "old certificate");
    } else {
      EXPECT_EQ(slurp(folder + "/cert.pem"), c.ca);
      EXPECT_EQ(modeOf(folder + "/cert.pem"), kWrittenMode);
    }
  }
}

TEST(ServerConfig, NamedExactlyAsWritten) {
  testing::TempDir tmp;
  patcher::Channel ch;
  ch.server_config = "[accounts]\n";
  ch.ca_cert = "PEM";
  ASSERT_FALSE(files::mkdirAll(tmp / "x"));
  ASSERT_FALSE(files::mkdirAll(tmp / "game"));
  ASSERT_FALSE(writeServerConfig(tmp / "x/../game", ch));
  // The path is cleaned, so the game opens the file that was written.
  EXPECT_EQ(slurp(tmp / "game/server_config.cfg"),
            "[accounts]\ntls_certificate=\"" + forwardSlashes(tmp.path() + "/game/cert.pem") + "\"\n");
}

TEST(ServerConfig, AFailedCertificateLeavesTheConfigurationAlone) {
  testing::TempDir tmp;
  EXPECT_FALSE(files::writeFile(tmp / "server_config.cfg", "old"));
  fs::create_directory(tmp / "cert.pem");  // cannot be written as a file
  patcher::Channel ch;
  ch.server_config = "[accounts]\nurl = \"u\"\n";
  ch.ca_cert = "PEM";
  EXPECT_TRUE(writeServerConfig(tmp.path(), ch));
  EXPECT_EQ(slurp(tmp / "server_config.cfg"), "old");

  // A folder that does not exist fails too.
  ch.ca_cert = "";
  EXPECT_TRUE(writeServerConfig(tmp / "missing", ch));
}

// ---- Play against fake services ----------------------------------------------------------------------

class PlayFake : public testing::LauncherEnv {
 protected:
  void SetUp() override {
    testing::LauncherEnv::SetUp();
    set("OSTREVAN_PATCHER_URL", fake.base());
    set("OSTREVAN_SAMPLE_REPORT", report);
    unset("OSTREVAN_SAMPLE_EXIT");
    unset("OSTREVAN_SAMPLE_SLEEP_MS");
    app = newApp();
    app->startup(&shell, Context::Background());
  }
  void TearDown() override {
    // No waiting thread may outlive the shell it reports to.
    shell.waitUntil([&] { return shell.count("show") == shell.count("hide"); }, std::chrono::seconds(20));
    testing::LauncherEnv::TearDown();
  }
  void signIn() {
    fake.reply("/v1/auth/login", R"({"session_token":"S1","username":"Player"})");
    fake.reply("/v1/launcher/channels", R"({"channels":["live","dev"],"patch_token":"P1"})");
    View v = app->SignIn("player", "pw", false);
    ASSERT_TRUE(v.SignedIn) << v.Error;
  }
  // The sample game put into the "live" folder by hand, with a marker naming `exe`.
  void installByHand(const std::string& exe) {
    const std::string folder = app->GameDir("live");
    ASSERT_FALSE(files::mkdirAll(folder + "/bin"));
    fs::copy_file(sampleGame(), folder + "/bin/game", fs::copy_options::overwrite_existing);
    patcher::Manifest m;
    m.version = "1.0";
    m.exe = exe;
    ASSERT_FALSE(files::writeFile(folder + "/" + patcher::kMarkerName, patcher::encodeMarker(m)));
    patcher::Channel ch;
    ch.server_config = "[accounts]\nurl = \"" + fake.base() + "\"\n";
    ch.ca_cert = testing::testCA().certPem;
    ASSERT_FALSE(writeServerConfig(folder, ch));
  }

  testing::FakeServices fake;
  testing::RecordingShell shell;
  std::string report = tmp.path() + "/report.json";
  std::unique_ptr<App> app;
};

TEST_F(PlayFake, NotInstalledAsksNothing) {
  signIn();
  Error err = app->Play();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "the game is not installed yet");
  EXPECT_TRUE(fake.seen("/v1/auth/launch-code").empty());
  EXPECT_TRUE(shell.log().empty());
}

TEST_F(PlayFake, ARefusedLaunchCodeStartsNothing) {
  installByHand("bin/game");
  signIn();
  fake.reply("/v1/auth/launch-code", R"({"error":"AUTH_ERROR_EXPIRED"})");
  Error err = app->Play();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "signing the game in: Please sign in again.");
  auto asked = fake.seen("/v1/auth/launch-code");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].authorization, "Bearer S1");
  EXPECT_TRUE(shell.log().empty());

  // The same folder starts once a code is given: only the refusal held it back.
  fake.reply("/v1/auth/launch-code", R"({"code":"C-42"})");
  fake.reply("/v1/launcher/redeem", R"({"username":"Player"})");
  ASSERT_FALSE(app->Play());
  ASSERT_TRUE(shell.waitForEvent("game-closed", seconds(20)));
  json r = json::parse(slurp(report));
  EXPECT_EQ(r["launch_code"], "C-42");
  EXPECT_EQ(r["redeemed"], true);
  EXPECT_EQ(shell.log(), (std::vector<std::string>{"hide", "show", "emit game-closed"}));
}

TEST_F(PlayFake, AMissingProgramKeepsTheWindow) {
  installByHand("bin/missing");
  Error err = app->Play();
  ASSERT_TRUE(err);
#ifdef _WIN32
  const std::string program = app->GameDir("live") + "\\bin\\missing";
  EXPECT_EQ(err.text(), "start the game: start " + program + ": " + win::systemMessage(ERROR_FILE_NOT_FOUND));
#else
  const std::string program = app->GameDir("live") + "/bin/missing";
  EXPECT_EQ(err.text(), "start the game: start " + program + ": No such file or directory");
#endif
  EXPECT_TRUE(shell.log().empty());
}

// A build may only start a program of its own folder.
TEST_F(PlayFake, AProgramOutsideTheFolderIsRefused) {
  for (const char* exe : {"../../../../bin/true", "/bin/true", "bin/../../x", ""}) {
    installByHand(exe);
    Error err = app->Play();
    ASSERT_TRUE(err) << exe;
    EXPECT_EQ(err.text(), "start the game: the build names " + quote(exe) +
                              " as its program, which is not inside its folder");
  }
  EXPECT_TRUE(shell.log().empty());
}

TEST_F(PlayFake, WithoutAShellTheGameStillRuns) {
  installByHand("bin/game");
  auto bare = newApp();  // never started up: no shell context
  ASSERT_FALSE(bare->Play());
  ASSERT_TRUE(waitForFile(report, std::chrono::seconds(20)));
  json r = json::parse(slurp(report));
  EXPECT_EQ(r["launcher"], "1");
  EXPECT_EQ(r["launch_code"], nullptr);  // nobody signed in
  EXPECT_TRUE(shell.log().empty());
}

// ---- Play against the devserver ----------------------------------------------------------------------

class PlayDevServer : public testing::DevServerEnv {
 protected:
  void SetUp() override {
    testing::DevServerEnv::SetUp();
    if (HasFatalFailure()) return;
    set("OSTREVAN_SAMPLE_REPORT", report);
    set("OSTREVAN_SAMPLE_SLEEP_MS", "300");
    unset("OSTREVAN_SAMPLE_EXIT");
    // Inherited values of the launcher's own variables give way to the launcher's.
    set("OSTREVAN_LAUNCHER", "0");

    // The sample game in a subfolder of its build, beside a data file.
    const std::string build = tmp.path() + "/build";
    ASSERT_FALSE(files::mkdirAll(build + "/bin"));
    ASSERT_FALSE(files::mkdirAll(build + "/data"));
    fs::copy_file(sampleGame(), build + "/bin/ostrevan-sample-game");
    ASSERT_FALSE(files::writeFile(build + "/data/levels.txt", "level 1\n"));
    tool({testing::patcherTool(), "publish", build, "1.0", "bin/ostrevan-sample-game"});
    tool({testing::patcherTool(), "set-channel", "live", "1.0"});
    tool({testing::patcherTool(), "set-channel", "dev", "1.0"});
    testing::ToolResult added = server.addAccount({"ann", "Ann-pass-1", "ann@example.com", "--channels", "live,dev"});
    ASSERT_EQ(added.exitCode, 0) << added.err;

    app = newApp({}, &caPem);
    app->startup(&shell, Context::Background());
    View v = app->SignIn("ann", "Ann-pass-1", false);
    ASSERT_TRUE(v.SignedIn) << v.Error;
  }
  void TearDown() override {
    shell.waitUntil([&] { return shell.count("show") == shell.count("hide"); }, std::chrono::seconds(20));
    testing::LauncherEnv::TearDown();
  }

  void tool(const std::vector<std::string>& argv) {
    testing::ToolResult r = testing::runTool(argv, server.env());
    ASSERT_EQ(r.exitCode, 0) << argv[1] << ": " << r.err;
  }

  // What an update does: the channel's build synced into its folder, then its configuration.
  void install(const std::string& channel) {
    Context ctx = Context::Background();
    patcher::Channel ch;
    patcher::Manifest m;
    ASSERT_FALSE(app->patcher().Channel(ctx, channel, ch));
    ASSERT_FALSE(ch.ca_cert.empty());
    ASSERT_FALSE(app->patcher().Manifest(ctx, ch.version, m));
    ASSERT_FALSE(app->patcher().Sync(ctx, m, app->GameDir(channel), false));
    ASSERT_FALSE(writeServerConfig(app->GameDir(channel), ch));
  }

  // Plays and waits for the `nth` "game-closed"; the game's report.
  json playAndWait(size_t nth = 0) {
    fs::remove(report);
    Error err = app->Play();
    EXPECT_FALSE(err) << err.text();
    if (err) return json();
    EXPECT_TRUE(shell.waitForEvent("game-closed", seconds(30), nth));
    std::string text = slurp(report);
    EXPECT_FALSE(text.empty());
    return text.empty() ? json() : json::parse(text);
  }

  testing::RecordingShell shell;
  std::string report = tmp.path() + "/report.json";
  std::unique_ptr<App> app;
};

TEST_F(PlayDevServer, LiveRedeemsItsCodeWhileTheWindowIsHidden) {
  install("live");
  const std::string folder = app->GameDir("live");
  ASSERT_FALSE(app->Play());
  ASSERT_TRUE(waitForFile(report, std::chrono::seconds(20)));
  // The game wrote its report and runs on for a while: the window is hidden meanwhile.
  EXPECT_EQ(shell.log(), std::vector<std::string>{"hide"});
  auto closed = shell.waitForEvent("game-closed", seconds(30));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->argJson, "null");
  EXPECT_EQ(shell.log(), (std::vector<std::string>{"hide", "show", "emit game-closed"}));

  json r = json::parse(slurp(report));
  EXPECT_EQ(r["launcher"], "1");
  ASSERT_TRUE(r["launch_code"].is_string());
  EXPECT_FALSE(r["launch_code"].get<std::string>().empty());
  EXPECT_EQ(r["redeemed"], true) << r["error"];
  EXPECT_EQ(r["username"], "ann");
  // Started in the game folder, not the folder of the program inside it.
  EXPECT_EQ(r["folder"], fs::canonical(folder).string());
  EXPECT_EQ(r["accounts_url"], server.base());
  EXPECT_EQ(r["tls_certificate"], forwardSlashes(folder + "/cert.pem"));

#ifdef _WIN32
  // The game had ended before the window came back, and the launcher keeps
  // no handle to it: once every handle is closed (the headless console host
  // Wine starts for the game lets go of its own a moment later), its id
  // names nothing.
  const DWORD pid = r["pid"].get<DWORD>();
  HANDLE game = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (game) {
    EXPECT_EQ(::WaitForSingleObject(game, 0), WAIT_OBJECT_0);
    ::CloseHandle(game);
  }
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while ((game = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) && std::chrono::steady_clock::now() < deadline) {
    ::CloseHandle(game);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(game, nullptr) << "a handle to the ended game is still open";
  if (game) ::CloseHandle(game);
#else
  // The game was reaped before the window came back: no zombie is left.
  pid_t pid = r["pid"].get<pid_t>();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
#endif
}

TEST_F(PlayDevServer, DevStartsWithoutACode) {
  install("dev");
  ASSERT_EQ(app->SetChannel("dev").Channel, "dev");
  json r = playAndWait();
  EXPECT_EQ(r["launcher"], "1");
  EXPECT_EQ(r["launch_code"], nullptr);
  EXPECT_EQ(r["redeemed"], false);
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["folder"], fs::canonical(app->GameDir("dev")).string());
}

TEST_F(PlayDevServer, EveryStartClosesOnceWhateverTheExitCode) {
  install("live");
  set("OSTREVAN_SAMPLE_EXIT", "3");
  set("OSTREVAN_SAMPLE_SLEEP_MS", "0");
  json first = playAndWait(0);
  EXPECT_EQ(first["redeemed"], true);
  json second = playAndWait(1);
  EXPECT_EQ(second["redeemed"], true);
  // A fresh code for every start.
  EXPECT_NE(first["launch_code"], second["launch_code"]);
  EXPECT_EQ(shell.log(), (std::vector<std::string>{"hide", "show", "emit game-closed", "hide", "show",
                                                   "emit game-closed"}));
  for (const auto& e : shell.events("game-closed")) EXPECT_EQ(e.argJson, "null");
}

// A game this launcher started holds its folder: no update, repair or move
// writes into it until it has ended, and then they work again.
TEST_F(PlayDevServer, NothingWritesIntoTheFolderOfARunningGame) {
  install("live");
  set("OSTREVAN_SAMPLE_SLEEP_MS", "600000");  // ended by the test below
  ASSERT_FALSE(app->Play());
  ASSERT_TRUE(waitForFile(report, std::chrono::seconds(20)));
  const json r = json::parse(slurp(report));

  for (bool verify : {false, true}) {
    View v;
    Error err = app->Update(verify, v);
    ASSERT_TRUE(err) << verify;
    EXPECT_EQ(err.text(), kCloseTheGameFirst);
  }
  shell.queueFolder(tmp.path() + "/elsewhere");
  View moved;
  EXPECT_FALSE(app->ChooseFolder(moved));
  EXPECT_EQ(moved.Error, kCloseTheGameBeforeMoving);
  EXPECT_TRUE(patcher::Installed(app->GameDir("live")));
  EXPECT_FALSE(fs::exists(tmp.path() + "/elsewhere"));

#ifdef _WIN32
  HANDLE game = ::OpenProcess(PROCESS_TERMINATE, FALSE, r["pid"].get<DWORD>());
  ASSERT_NE(game, nullptr);
  ::TerminateProcess(game, 9);
  ::CloseHandle(game);
#else
  ASSERT_EQ(::kill(r["pid"].get<pid_t>(), SIGKILL), 0);
#endif
  ASSERT_TRUE(shell.waitForEvent("game-closed", seconds(30)));
  View v;
  Error err = app->Update(true, v);
  EXPECT_FALSE(err) << err.text();
}

}  // namespace
}  // namespace ost::launcher
