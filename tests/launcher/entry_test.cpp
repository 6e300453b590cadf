// The built OstrevanLauncher's entry: which first arguments are modes, and
// that a mode with the wrong number of arguments does nothing but end with 1.
// The same on Windows, where the windowed start looks for the WebView2
// runtime first (and Wine has none).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/testing/tempdir.h"
#include "tests/tools/tool_runner.h"

namespace ost::testing {
namespace {

namespace fs = std::filesystem;

std::string launcher() { return builtTool("launcher/OstrevanLauncher"); }

// Runs the launcher with every place it could write to inside `dir`.
ToolResult runLauncher(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {launcher()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv,
                 {"OSTREVAN_LAUNCHER_HOME=" + dir / "home", "XDG_CACHE_HOME=" + dir / "cache",
                  "XDG_DATA_HOME=" + dir / "data", "HOME=" + dir / "user", "ProgramFiles=" + dir / "programs",
                  "ProgramData=" + dir / "programdata", "PUBLIC=" + dir / "public", "SteamAppId=",
                  "LOCALAPPDATA=" + dir / "cache", "APPDATA=" + dir / "data", "USERPROFILE=" + dir / "user",
                  "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=", "DISPLAY=", "WAYLAND_DISPLAY="},
                 std::chrono::seconds(30));
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

// A path as the launcher's messages quote it: backslashes doubled.
std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "] ";
  return s;
}

TEST(LauncherEntry, WrongArgumentCountEndsWithOneAndDoesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--prepare-folder"},
      {"--prepare-folder", "/opt/Ostrevan", "extra"},
      {"--install-elevated"},
      {"--install-elevated", "/opt/Ostrevan", "1"},
      {"--install-elevated", "/opt/Ostrevan", "1", "/tmp/OstrevanLauncher", "extra"},
      {"--uninstall-elevated"},
      {"--uninstall-elevated", "/opt/Ostrevan", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(show(args));
    TempDir dir;
    ToolResult r = runLauncher(dir, args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{});
  }
}

// Each mode with its count runs its own step and builds no App. Nothing is
// installed here, so each step ends early, each in its own way.
TEST(LauncherEntry, ModesWithTheirCountReachTheirHandler) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errStart;
  };
  TempDir dir;
  const Case cases[] = {
      {{"--install-elevated", dir / "machine/Ostrevan", "1", dir / "missing/OstrevanLauncher"},
       1,
       "copy the launcher: open " + dir / "missing/OstrevanLauncher"},
#ifdef _WIN32
      // The message box shows nothing on Wine without a display, and writes nothing; the mode still ends with 0.
      {{"--uninstall"}, 0, ""},
      {{"--uninstall", "further", "--portable"}, 0, ""},
#else
      // Without a display the message box goes to standard error; the mode still ends with 0.
      {{"--uninstall"}, 0, "Ostrevan: Ostrevan is not installed on this PC.\n"},
      {{"--uninstall", "further", "--portable"}, 0, "Ostrevan: Ostrevan is not installed on this PC.\n"},
#endif
      {{"--uninstall-elevated", dir / "games"}, 1, "refusing to delete " + quoted(dir / "games")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.args));
    ToolResult r = runLauncher(dir, c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
#ifdef _WIN32
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, "");
    }
#endif
    EXPECT_FALSE(fs::exists(dir / "home")) << "the App was built for a mode";
  }
}

// The folder step really runs: it makes the folder, and still builds no App.
TEST(LauncherEntry, PrepareFolderRunsItsStep) {
  TempDir dir;
  ToolResult r = runLauncher(dir, {"--prepare-folder", dir / "machine/Ostrevan"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_directory(dir / "machine/Ostrevan"));
  EXPECT_FALSE(fs::exists(dir / "home")) << "the App was built for a mode";
}

// Anything else, a mode name in another case included, is the windowed
// launcher: the App is built (its home folder appears) before the window.
// On Windows the window's runtime is looked for before anything else: Wine
// has none, so the start ends having written nothing at all.
TEST(LauncherEntry, OtherArgumentsStartTheWindowedLauncher) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--Uninstall"},
      {"--PREPARE-FOLDER", "/opt/Ostrevan"},
      {"-uninstall"},
      {"--uninstall-elevated2", "/opt/Ostrevan"},
      {"--portable", "--uninstall"},
      {""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(show(args));
    TempDir dir;
    ToolResult r = runLauncher(dir, args);
    EXPECT_EQ(r.exitCode, 1);
#ifdef _WIN32
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{}) << "a mode ran, or the App was built";
    const std::string missing = "cannot open the launcher window: the WebView2 runtime is not installed";
    EXPECT_EQ(r.err.substr(0, missing.size()), missing) << r.err;
#else
    EXPECT_TRUE(fs::is_directory(dir / "home/Ostrevan")) << "no App was built";
    // Without a display the window cannot open: its reason, and 1.
    EXPECT_EQ(r.err, "cannot open the launcher window: no display (DISPLAY and WAYLAND_DISPLAY are not set)\n");
#endif
  }
}

}  // namespace
}  // namespace ost::testing
