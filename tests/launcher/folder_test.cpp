// Administrator steps and install folders: the "--prepare-folder" step of the
// built launcher, the write probe, ensureFolder with its prompt outcomes (as an
// unprivileged user), the folder choice, moves, adopting the old per-user
// layout, and opening a game folder.
//
// On Windows the same tests run with Windows' own forms: the Users group's
// entry in an access list for the users group's ACL entries, a junction for a
// symbolic link. There the real step runs as the test's own account (Wine's
// runas does not elevate), and no test can act as a second account.
#include <gtest/gtest.h>
#ifdef _WIN32
#include "tests/windows/junction.h"
#include "tests/windows/users_grant.h"
#else
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "launcher/app.h"
#include "platform/files.h"
#include "tests/launcher/game_folders.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/recording_shell.h"
#include "tests/launcher/test_elevator.h"
#include "tests/testing/tempdir.h"
#include "tests/tools/tool_runner.h"

namespace ost::launcher {
namespace {

using testing::slurp;

namespace fs = std::filesystem;
using testing::RecordingShell;
using testing::TestElevator;
using testing::installGame;
using testing::installedVersion;
using testing::native;
using testing::TempDir;
#ifdef _WIN32
using testing::kNoAccessLists;
using testing::usersMayModify;
using testing::usersMayWrite;
#else
using testing::aclOf;

constexpr uid_t kNobody = 65534;
#endif

const char* const kRefused =
    "installing into %s needs administrator permission once; allow it, or choose another folder (Change...)";
const char* const kStillUnwritable = "%s still cannot be written: choose another folder (Change...)";
const char* const kNotMoved = "%s could not be moved (another drive?); it downloads again into the new folder";

std::string launcherExe() { return testing::builtTool("launcher/OstrevanLauncher"); }

// A file with its missing folders.
void put(const std::string& path, const std::string& content) {
  EXPECT_FALSE(files::mkdirAll(fs::path(path).parent_path().string()));
  EXPECT_FALSE(files::writeFile(path, content));
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

// A string as the settings file holds it, between its quotes.
std::string jsonText(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

#ifdef _WIN32
// The built launcher with `args`: the real step, as the test's own account
// (as Wine's runas starts it too).
Error runLauncherAsRoot(const std::vector<std::string>& args, int& exitCode) {
  std::vector<std::string> argv = {launcherExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  exitCode = testing::runTool(argv).exitCode;
  return {};
}

// No test can become another account here: `body` runs as the test's own.
std::string asNobody(const std::function<std::string()>& body) { return body(); }

// A file's identity on its volume; "" when it cannot be opened.
std::string folderId(const std::string& path) {
  HANDLE h = ::CreateFileW(win::widen(native(path)).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return "";
  return format("%d:%d:%d", std::int64_t(info.dwVolumeSerialNumber), std::int64_t(info.nFileIndexHigh),
                std::int64_t(info.nFileIndexLow));
}

// What one account cannot show: a player who may not write a folder that an
// administrator step then opens to every player.
const char kOneAccount[] =
    "the administrator step runs as the test's own account here (Wine's runas does not elevate, and a test "
    "cannot sign in a second account), so a folder this account cannot write stays unwritable for the step too";
#else
// The built launcher with `args`, as a child that is fully root again (the
// saved user of an unprivileged test child is still root): a real elevated copy.
Error runLauncherAsRoot(const std::vector<std::string>& args, int& exitCode) {
  std::vector<std::string> argv = {launcherExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Error::New("fork failed");
  if (pid == 0) {
    if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0) ::_exit(120);
    ::execv(cargv[0], cargv.data());
    ::_exit(121);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {};
}

// Runs `body` in a forked child whose effective user is nobody, in the users
// group only; gives what `body` returned, or what went wrong with the child.
std::string asNobody(const std::function<std::string()>& body) {
  const group* users = ::getgrnam("users");
  if (!users) return "no users group";
  const gid_t usersGid = users->gr_gid;
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    // The saved user stays root so that a test elevator can become root again.
    if (::setgroups(1, &usersGid) != 0 || ::setresgid(kNobody, kNobody, 0) != 0 ||
        ::setresuid(kNobody, kNobody, 0) != 0)
      ::_exit(3);
    const std::string out = body();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child ended with status " + std::to_string(status) + " (3: could not become nobody)";
  return out;
}
#endif

class FolderTest : public testing::LauncherEnv {
 protected:
  // Root-owned folders an unprivileged child may look into but not write.
  void SetUp() override {
    testing::LauncherEnv::SetUp();
#ifndef _WIN32
    ::chmod(tmp.path().c_str(), 0755);
#endif
  }
};

// ---- the "--prepare-folder" step -------------------------------------------------------------------

TEST_F(FolderTest, PrepareFolderModeGrantsTheUsersGroup) {
  const std::string root = tmp / "machine/Ostrevan";
  const std::vector<std::string> wrongCounts[] = {{"--prepare-folder"}, {"--prepare-folder", root, "extra"}};
  for (const auto& args : wrongCounts) {
    std::vector<std::string> argv = {launcherExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(testing::runTool(argv).exitCode, 1) << args.size();
    EXPECT_FALSE(fs::exists(tmp / "machine")) << args.size();
  }

  // The game folders get the grant, the root and the launcher's folder
  // never; what is already in a game folder is not walked as root.
  put(root + "/_live_/game.bin", "x");
  EXPECT_FALSE(files::mkdirAll(root + "/Launcher"));
  testing::ToolResult r = testing::runTool({launcherExe(), "--prepare-folder", root});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* game : {"_live_", "_test_", "_dev_"}) EXPECT_TRUE(fs::is_directory(root + "/" + game)) << game;

  // A folder that cannot be made, even by root.
  EXPECT_FALSE(files::writeFile(tmp / "file", ""));
  EXPECT_EQ(testing::runTool({launcherExe(), "--prepare-folder", tmp / "file/Ostrevan"}).exitCode, 1);

#ifdef _WIN32
  if (!testing::keepsAccessLists(tmp.path())) GTEST_SKIP() << kNoAccessLists;
  for (const char* game : {"_live_", "_test_", "_dev_"}) EXPECT_TRUE(usersMayModify(native(root + "/" + game), true));
  for (const std::string& dir : {root, root + "/Launcher", root + "/_live_/game.bin"})
    EXPECT_FALSE(usersMayWrite(native(dir))) << dir << ": only administrators may change it";
#else
  for (const char* game : {"_live_", "_test_", "_dev_"}) {
    std::set<std::string> acl = aclOf(root + "/" + game);
    EXPECT_TRUE(acl.count("group:users:rwx")) << game;
    EXPECT_TRUE(acl.count("default:group:users:rwx")) << game;
  }
  for (const std::string& dir : {root, root + "/Launcher", root + "/_live_/game.bin"})
    EXPECT_EQ(aclOf(dir).size(), 3u) << dir << ": only the owner, group and other entries";
#endif
}

TEST_F(FolderTest, SystemElevatorAsRootRunsTheProgramDirectly) {
#ifndef _WIN32
  ASSERT_EQ(::geteuid(), 0u) << "tests run as root";
#endif
  // On Windows through runas, which starts it without a prompt under Wine
  // (and for a caller that is elevated already).
  auto elevator = systemElevator();
  int code = -1;
  ASSERT_FALSE(elevator->run(launcherExe(), {"--prepare-folder", tmp / "direct"}, code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::is_directory(tmp / "direct"));
  ASSERT_FALSE(elevator->run(launcherExe(), {"--prepare-folder"}, code));
  EXPECT_EQ(code, 1);
}

TEST_F(FolderTest, WritableProbe) {
  EXPECT_TRUE(writable(tmp / "new/deeper"));
  EXPECT_TRUE(fs::is_directory(tmp / "new/deeper"));
  EXPECT_TRUE(fs::is_empty(tmp / "new/deeper")) << "the probe file stays behind";

  EXPECT_FALSE(files::writeFile(tmp / "file", ""));
  EXPECT_FALSE(writable(tmp / "file/below"));
  EXPECT_FALSE(files::mkdirAll(tmp / "machine", 0755));
#ifdef _WIN32
  if (!testing::denyWriting(native(tmp / "machine")))
    GTEST_SKIP() << "this system does not refuse writing into a folder whose access list denies it (Wine keeps no "
                    "denying entry), so a folder the player may not write cannot be shown here";
#endif
  EXPECT_EQ(asNobody([&] { return std::string(writable(tmp / "machine") ? "yes" : "no"); }), "no");
  EXPECT_EQ(asNobody([&] { return std::string(writable(tmp / "machine/sub") ? "yes" : "no"); }), "no");
}

// ---- ensureFolder, run by an unprivileged user -------------------------------------------------

TEST_F(FolderTest, EnsureFolderOutcomes) {
  using Answer = TestElevator::Answer;
  const Answer refuse = [](auto&, int&) { return errElevationRefused; };
  const Answer noPrompt = [](auto&, int&) { return Error::New("no prompt here"); };
  const Answer changeNothing = [](auto&, int& code) {
    code = 0;
    return Error();
  };
  struct Case {
    const char* name;
    std::optional<Answer> elevator;  // none: the system's own (pkexec)
    bool rootBelowFile;              // not even root can create the install root
    std::string want;                // with ROOT and FOLDER replaced
    bool wantPrefix = false;
    bool granted = false;
  };
  const Case cases[] = {
      {"granted by the real step", runLauncherAsRoot, false, "", false, true},
      {"refused", refuse, false, kRefused},
      {"prompt cannot start", noPrompt, false, "administrator prompt: no prompt here"},
      {"still unwritable", changeNothing, false, kStillUnwritable},
      {"the elevated step fails", runLauncherAsRoot, true, "the administrator step failed (code 1)"},
#ifndef _WIN32
      // Not on Windows: runas starts the program itself (this test) without a prompt under Wine;
      // SystemElevatorAsRootRunsTheProgramDirectly starts the launcher through it.
      {"pkexec", std::nullopt, false, "administrator prompt: ", true},
#endif
  };
  std::string notShown;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool belowFile = c.rootBelowFile;
#ifdef _WIN32
    if (c.granted) {
      notShown = kOneAccount;
      continue;
    }
    // The test's account writes wherever its folders let it: below a file nobody can.
    belowFile = true;
#endif
    const std::string machine = tmp / ("machine" + std::to_string(n++));
    EXPECT_FALSE(files::mkdirAll(machine, 0755));
    if (belowFile) {
      EXPECT_FALSE(files::writeFile(machine + "/file", ""));
    }
    set("ProgramFiles", belowFile ? machine + "/file" : machine);
    auto app = newApp();
    const std::string root = app->Root();
    const std::string folder = app->GameDir("live");
    ASSERT_EQ(folder, native(root + "/_live_"));
    std::shared_ptr<TestElevator> elevator;
    if (c.elevator) {
      elevator = std::make_shared<TestElevator>(*c.elevator);
      app->setElevator(elevator);
    }

    // The error text, then one line per elevation asked for.
    std::string got = asNobody([&] {
      Error err = app->ensureFolder(folder);
      // Once granted, later writes anywhere in the root need no prompt.
      if (!err) err = app->ensureFolder(app->GameDir("test"));
      std::string out = err ? err.text() : "";
      for (const auto& call : elevator ? elevator->calls : std::vector<std::vector<std::string>>{})
        out += "\n" + joined(call, " ");
      return out;
    });

    std::string want = c.want;
    if (want == kRefused) want = format(kRefused, root);
    if (want == kStillUnwritable) want = format(kStillUnwritable, folder);
    if (c.wantPrefix) {
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
      continue;
    }
    EXPECT_EQ(got, want + "\n--prepare-folder " + root);
    if (c.granted) {
#ifndef _WIN32
      EXPECT_FALSE(aclOf(root).count("group:users:rwx")) << "the root stays the administrators'";
      EXPECT_TRUE(aclOf(folder).count("group:users:rwx"));
      EXPECT_TRUE(aclOf(folder).count("default:group:users:rwx"));
#endif
    } else {
      EXPECT_FALSE(fs::exists(folder));
    }
  }
  if (!notShown.empty()) GTEST_SKIP() << "the case granted by the real step: " << notShown;
}

// ---- choosing a folder and moving --------------------------------------------------------------

class MoveTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    set("ProgramFiles", tmp / "pf");
    app = newApp();
    app->setElevator(elevator);
    app->startup(&shell, Context::Background());
  }
  std::string savedSettings() { return slurp(settingsFile()); }

  std::shared_ptr<TestElevator> elevator =
      std::make_shared<TestElevator>([](auto&, int&) { return errElevationRefused; });
  RecordingShell shell;
  std::unique_ptr<App> app;
};

TEST_F(MoveTest, NoChooserBeforeTheWindowStarts) {
  auto fresh = newApp();
  View v;
  v.Error = "stale";
  EXPECT_FALSE(fresh->ChooseFolder(v));
  EXPECT_EQ(v.Error, "");
}

// Chosen folders that this root cannot be moved to: the refused prompt names
// the root the choice led to, and nothing is saved.
TEST_F(MoveTest, ChosenFolderBecomesTheRoot) {
  EXPECT_FALSE(files::writeFile(tmp / "file", ""));
  set("ProgramFiles", tmp / "file");  // nothing below a file can be written, even by root
  const std::string f = tmp / "file";
  struct Case {
    std::string answer;
    std::string newRoot;  // "": no move is tried
  };
  const Case cases[] = {
      {"", ""},  // cancelled
      {f + "/Ostrevan/", ""},
#ifdef _WIN32
      {f + "/OSTREVAN", ""},  // the same folder: Windows' names ignore case
#else
      {f + "/OSTREVAN", f + "/OSTREVAN"},  // another folder where names keep their case
#endif
      {f + "//./Ostrevan", ""},
      {f + "/games", f + "/games/Ostrevan"},
      {f + "/games/", f + "/games/Ostrevan"},
      {f + "/games/ostrevan", f + "/games/ostrevan"},
      {f + "/Ostrevan2", f + "/Ostrevan2/Ostrevan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    elevator->calls.clear();
    shell.queueFolder(c.answer);
    View v;
    EXPECT_FALSE(app->ChooseFolder(v));
    if (c.newRoot.empty()) {
      EXPECT_EQ(v.Error, "");
      EXPECT_TRUE(elevator->calls.empty());
    } else {
      EXPECT_EQ(v.Error, format(kRefused, native(c.newRoot)));
      EXPECT_EQ(elevator->calls, (std::vector<std::vector<std::string>>{{"--prepare-folder", native(c.newRoot)}}));
    }
    EXPECT_EQ(app->Root(), native(f + "/Ostrevan"));
    EXPECT_FALSE(fs::exists(settingsFile()));
  }
  auto requests = shell.folderRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].start, native(f));
  EXPECT_EQ(requests[0].title, "Where should Ostrevan be installed?");
}

TEST_F(MoveTest, MoveRenamesInstalledVersionsOnly) {
  const std::string oldRoot = tmp / "pf/Ostrevan";
  const std::string newRoot = tmp / "games/Ostrevan";
  installGame(oldRoot + "/_live_", "1.0");
  installGame(oldRoot + "/_test_", "2.0-test");
  EXPECT_FALSE(files::mkdirAll(oldRoot + "/_dev_/partial"));  // not installed: stays
  put(newRoot + "/_live_/stale.bin", "old");
  EXPECT_FALSE(files::mkdirAll(newRoot + "/_dev_/other"));  // not ours to delete

  shell.queueFolder(tmp / "games");
  View v;
  EXPECT_FALSE(app->ChooseFolder(v));
  EXPECT_EQ(v.Error, "");

  EXPECT_EQ(savedSettings(), R"({"channel":"live","install_root":")" + jsonText(native(newRoot)) + R"("})");
  EXPECT_EQ(installedVersion(newRoot + "/_live_"), "1.0");
  EXPECT_EQ(installedVersion(newRoot + "/_test_"), "2.0-test");
  EXPECT_FALSE(fs::exists(newRoot + "/_live_/stale.bin"));
  EXPECT_FALSE(fs::exists(oldRoot + "/_live_"));
  EXPECT_FALSE(fs::exists(oldRoot + "/_test_"));
  EXPECT_TRUE(fs::is_directory(oldRoot + "/_dev_/partial"));
  EXPECT_TRUE(fs::is_directory(newRoot + "/_dev_/other"));
  EXPECT_TRUE(elevator->calls.empty()) << "root writes everywhere: no prompt";
}

TEST_F(MoveTest, OnlyLiveInstalledMovesOnlyLive) {
  const std::string newRoot = tmp / "games/Ostrevan";
  installGame(tmp / "pf/Ostrevan/_live_", "1.0");
  EXPECT_FALSE(app->moveTo(newRoot));
  EXPECT_EQ(installedVersion(newRoot + "/_live_"), "1.0");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(newRoot)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"_live_"});
}

TEST_F(MoveTest, RenameAcrossFileSystemsReportsEveryVersion) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows program cannot mount a second file system for the test (the tmpfs mount of Linux), "
                  "so a rename that fails across drives cannot be shown here";
#else
  const std::string other = tmp / "other";
  EXPECT_FALSE(files::mkdirAll(other));
  if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{other};

  const std::string oldRoot = tmp / "pf/Ostrevan";
  const std::string newRoot = other + "/Ostrevan";
  installGame(oldRoot + "/_test_", "2.0-test");
  installGame(oldRoot + "/_live_", "1.0");
  put(newRoot + "/_live_/stale.bin", "old");

  EXPECT_EQ(app->moveTo(newRoot).text(), format(kNotMoved, "Live, Test realm"));
  EXPECT_EQ(app->Root(), newRoot);
  EXPECT_EQ(savedSettings(), R"({"channel":"live","install_root":")" + jsonText(native(newRoot)) + R"("})");
  EXPECT_EQ(installedVersion(oldRoot + "/_live_"), "1.0");
  EXPECT_EQ(installedVersion(oldRoot + "/_test_"), "2.0-test");
  EXPECT_EQ(slurp(newRoot + "/_live_/stale.bin"), "old") << "nothing is cleared before the new place is complete";
#endif
}

// A player moving into a root for every player (prepared by the real step):
// the root and its game folders stay the administrators', the content moves
// into them and gets the grant, so the next player may update it.
TEST_F(MoveTest, MoveIntoARootForEveryPlayerMovesTheContent) {
  const std::string oldRoot = tmp / "pf/Ostrevan";
  const std::string newRoot = tmp / "machine/Ostrevan";
  installGame(oldRoot + "/_live_", "1.0");
  put(oldRoot + "/_live_/data/maps/a.bin", "map");
#ifndef _WIN32
  for (const auto& e : fs::recursive_directory_iterator(tmp / "pf")) ::lchown(e.path().c_str(), kNobody, kNobody);
  ::lchown((tmp / "pf").c_str(), kNobody, kNobody);
#endif
  int code = -1;
  ASSERT_FALSE(runLauncherAsRoot({"--prepare-folder", newRoot}, code));
  ASSERT_EQ(code, 0);
#ifdef _WIN32
  const std::string prepared = folderId(newRoot + "/_live_");
  ASSERT_FALSE(prepared.empty());
#endif

  shell.queueFolder(tmp / "machine");
  EXPECT_EQ(asNobody([&] {
              View v;
              (void)app->ChooseFolder(v);  // what the page is told is in the View
              return v.Error;
            }),
            "");
  EXPECT_TRUE(elevator->calls.empty()) << "the game folders are writable already";
  EXPECT_EQ(installedVersion(newRoot + "/_live_"), "1.0");
  EXPECT_EQ(slurp(newRoot + "/_live_/data/maps/a.bin"), "map");
  EXPECT_FALSE(fs::exists(oldRoot + "/_live_"));
#ifdef _WIN32
  // Without a kept grant the game folder is not one for every player: it is replaced whole.
  if (!testing::keepsAccessLists(tmp.path())) GTEST_SKIP() << kNoAccessLists;
  EXPECT_EQ(folderId(newRoot + "/_live_"), prepared) << "the prepared game folder stays in place";
  EXPECT_TRUE(usersMayModify(native(newRoot + "/_live_"), true));
  EXPECT_TRUE(usersMayModify(native(newRoot + "/_live_/data/maps"), true));
  EXPECT_TRUE(usersMayModify(native(newRoot + "/_live_/data/maps/a.bin"), false));
#else
  struct stat st {};
  ASSERT_EQ(::stat((newRoot + "/_live_").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the prepared game folder stays in place";
  EXPECT_TRUE(aclOf(newRoot + "/_live_").count("default:group:users:rwx"));
  EXPECT_TRUE(aclOf(newRoot + "/_live_/data/maps").count("default:group:users:rwx"));
  EXPECT_TRUE(aclOf(newRoot + "/_live_/data/maps/a.bin").count("group:users:rw-"));
#endif
}

// Moves that once lost builds: the same folder under another name, into a
// version's own folder, two at once, during an update. Every build stays
// whole and reachable from the root the settings name.
TEST_F(MoveTest, MovesNeverLoseABuild) {
  const std::string pf = tmp / "pf";
  installGame(pf + "/Ostrevan/_live_", "1.0");
  installGame(pf + "/Ostrevan/_test_", "2.0-test");
  auto intact = [&](const std::string& why) {
    SCOPED_TRACE(why);
    auto saved = newApp();  // what the next start finds
    EXPECT_EQ(saved->Root(), app->Root());
    EXPECT_EQ(installedVersion(saved->GameDir("live")), "1.0");
    EXPECT_EQ(slurp(saved->GameDir("live") + "/data.bin"), "1.0");
    EXPECT_EQ(installedVersion(saved->GameDir("test")), "2.0-test");
  };

  // The same folder through a linked parent (a junction on Windows): the root takes the new name, nothing moves.
  std::string root = pf + "/Ostrevan", notShown;
#ifdef _WIN32
  const bool linked = testing::makeJunction(win::widen(native(tmp / "linked")), win::widen(native(pf)));
  if (!linked)
    notShown = "this system cannot make a junction (Wine 8 answers FSCTL_SET_REPARSE_POINT with ERROR_NOT_SUPPORTED), "
               "so a move to the same folder through a linked parent cannot be shown here";
#else
  fs::create_directory_symlink(pf, tmp / "linked");
  const bool linked = true;
#endif
  if (linked) {
    EXPECT_FALSE(app->moveTo(tmp / "linked/Ostrevan"));
    root = tmp / "linked/Ostrevan";
    EXPECT_EQ(app->Root(), native(root));
    intact("through a linked parent");
  }

  // Into a version's own folder, or around it: refused, nothing changes.
  const std::string live = app->GameDir("live");
  Error err = app->moveTo(live + "/Ostrevan");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), format("Live cannot be moved into itself or around itself: choose a folder outside %s", live));
  EXPECT_EQ(app->Root(), native(root));
  intact("into its own folder");

  // During an update: refused with a sentence.
  {
    std::lock_guard lock(app->mu);
    app->busy = true;
  }
  err = app->moveTo(tmp / "elsewhere/Ostrevan");
  {
    std::lock_guard lock(app->mu);
    app->busy = false;
  }
  EXPECT_EQ(err.text(), "An update or a move is running; try again when it has finished.");
  intact("during an update");

  // Two at once, many times: one of each pair runs, the other is refused or finds nothing to do.
  for (int round = 0; round < 200; round++) {
    const std::string a = tmp / format("a%d/Ostrevan", round % 3), b = tmp / format("b%d/Ostrevan", round % 3);
    // Either may be refused: what is checked is the folders after them.
    std::thread other([&] { (void)app->moveTo(b); });
    (void)app->moveTo(a);
    other.join();
    if (::testing::Test::HasFailure()) break;
    if (round % 40 == 0) intact(format("round %d", round));
  }
  intact("after the rounds");
  if (!notShown.empty()) GTEST_SKIP() << notShown;
}

TEST_F(MoveTest, AdoptOldInstalls) {
  const std::string root = tmp / "pf/Ostrevan";
  installGame(home() + "/game", "1.0");
  installGame(home() + "/test", "2.0-test");
  installGame(home() + "/dev", "3.0-dev");
  installGame(root + "/_test_", "1.9-test");        // already has a build: the old one stays
  put(root + "/_dev_/stale.bin", "");  // no build: replaced
  app->adoptOldInstalls(root);

  EXPECT_EQ(installedVersion(root + "/_live_"), "1.0");
  EXPECT_FALSE(fs::exists(home() + "/game"));
  EXPECT_EQ(installedVersion(root + "/_test_"), "1.9-test");
  EXPECT_EQ(installedVersion(home() + "/test"), "2.0-test");
  EXPECT_EQ(installedVersion(root + "/_dev_"), "3.0-dev");
  EXPECT_FALSE(fs::exists(root + "/_dev_/stale.bin"));
}

TEST_F(MoveTest, OpenFolderCreatesTheMissingFolder) {
  EXPECT_FALSE(files::writeFile(settingsFile(), R"({"channel":"test"})"));
  auto fresh = newApp();
  fresh->OpenFolder();  // whether gio can show it here does not matter
  EXPECT_TRUE(fs::is_directory(tmp / "pf/Ostrevan/_test_"));
  EXPECT_TRUE(fs::is_empty(tmp / "pf/Ostrevan/_test_"));
}

}  // namespace
}  // namespace ost::launcher
