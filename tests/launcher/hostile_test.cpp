// A second local account against the launcher. The neighbour (a member of
// group users) plants symbolic links, hard links and replacement files
// wherever it may write before the launcher's steps write there, aiming at
// root's files and at a player's private ones. After every step those files
// keep their owner, mode, ACL and content, and a refusal names the place.
//
// On Windows the same tests with Windows' forms (see the end of the file).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "launcher/app.h"
#include "patcher/api/api.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tests/launcher/devserver_env.h"
#include "tests/launcher/game_folders.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/neighbour.h"
#include "tests/launcher/test_elevator.h"
#include "tests/tools/tool_runner.h"

namespace ost::launcher {
namespace {

namespace fs = std::filesystem;
using testing::Account;
using testing::aclOf;
using testing::kNeighbour;
using testing::kPlayer;
using testing::kSecondPlayer;
using testing::Plant;
using testing::slurp;
using testing::ToolResult;

constexpr Plant::Kind Sym = Plant::Symlink;
constexpr Plant::Kind Hard = Plant::Hardlink;
constexpr Plant::Kind Dir = Plant::Folder;

const char* const kIcons[] = {"16", "32", "48", "64", "128", "256"};
const char* const kGameFolders[] = {"_live_", "_test_", "_dev_"};

std::string launcherExe() { return testing::builtTool("launcher/OstrevanLauncher"); }

// The built launcher as root, with no window to open.
ToolResult runLauncher(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {launcherExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.insert(env.end(), {"DISPLAY=", "WAYLAND_DISPLAY="});
  return testing::runTool(argv, env);
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// The ACL lines that name the users group, one text.
std::string usersEntries(const std::string& path) {
  std::string out;
  for (const std::string& line : aclOf(path)) {
    if (line.find("users") != std::string::npos) out += line + "\n";
  }
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void setfacl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/setfacl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolResult r = testing::runTool(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// The grant a game folder has: every member of users may change it and what is made in it.
void grantUsers(const std::string& dir) { setfacl({"-m", "g:users:rwx,d:g:users:rwx", dir}); }

void own(const std::string& path, unsigned mode, const Account* owner) {
  ::chmod(path.c_str(), mode);  // exactly, whatever the umask
  if (owner && ::lchown(path.c_str(), owner->uid, owner->gid) != 0) ADD_FAILURE() << "chown " << path;
}
void folder(const std::string& path, unsigned mode, const Account* owner = nullptr) {
  ASSERT_FALSE(files::mkdirAll(path, 0755));
  own(path, mode, owner);
}
void file(const std::string& path, const std::string& content, unsigned mode, const Account* owner = nullptr) {
  ASSERT_FALSE(files::writeFile(path, content, mode));
  own(path, mode, owner);
}

// What a finished install must look like: nothing of the launcher's own
// changeable by players, every game folder open to them.
void expectInstalled(const std::string& root) {
  for (const std::string& dir : {root, root + "/Launcher"}) {
    struct stat st = lstatOf(dir);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_uid, 0u) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    EXPECT_EQ(usersEntries(dir), "") << dir;
  }
  std::vector<std::string> own = {"OstrevanLauncher", "installed.json"};
  for (const char* size : kIcons) own.push_back(std::string("ostrevan-") + size + ".png");
  for (const std::string& name : own) {
    const std::string path = root + "/Launcher/" + name;
    struct stat st = lstatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_mode & 022, 0u) << path;
    EXPECT_EQ(usersEntries(path), "") << path;
  }
  for (const char* game : kGameFolders) {
    const std::string dir = root + "/" + game;
    EXPECT_TRUE(S_ISDIR(lstatOf(dir).st_mode)) << dir;
    EXPECT_EQ(usersEntries(dir), "default:group:users:rwx\ngroup:users:rwx\n") << dir;
  }
}

// The launcher's environment with the victims in place: root's (a stand-in
// for /etc/shadow in a folder only root may enter) and the player's private
// files in the player's own closed folder.
template <class Base>
class HostileEnv : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    ::chmod(tmpDir().c_str(), 0755);  // every account may pass through
    this->unset("PKEXEC_UID");
    this->set("PUBLIC", tmpDir() + "/public");
    this->set("DISPLAY", "");
    this->set("WAYLAND_DISPLAY", "");
    folder(rootDir, 0700);
    file(shadow, "root:$6$secret:19000:0:99999:7:::\n", 0640);
    folder(playerDir, 0700, &kPlayer);
    file(secret, "the player's secret\n", 0600, &kPlayer);
    folder(docs, 0700, &kPlayer);
    file(docs + "/b", "the player's b\n", 0600, &kPlayer);
    victims.add(rootDir);
    victims.add(playerDir);
  }
  const std::string& tmpDir() const { return this->tmp.path(); }

  // Lays the plants, then remembers the victims as they are.
  void lay(const std::string& base, const std::vector<Plant>& plants, const Account& by = kNeighbour) {
    ASSERT_EQ(testing::plant(base, plants, by), "");
    victims.snapshot();
  }

  const std::string rootDir = tmpDir() + "/rootonly";
  const std::string shadow = rootDir + "/shadow";
  const std::string playerDir = tmpDir() + "/player";
  const std::string secret = playerDir + "/secret.txt";
  const std::string docs = playerDir + "/docs";
  testing::Victims victims;
};

using Hostile = HostileEnv<testing::LauncherEnv>;

// ---- the install step ----------------------------------------------------------------------------

TEST_F(Hostile, InstallRootMustBeHeldByRootOrTheAskingPlayer) {
  const std::string t = tmpDir();
  const gid_t users = testing::usersGid();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string root;
    std::vector<std::string> env;
    std::string refused;  // the place a refusal names; "" when the install goes through
  };
  const std::string relative = fs::relative(t + "/rel/Ostrevan", fs::current_path()).string();
  const Case cases[] = {
      {"relative", [] {}, relative, {}, relative},
      {"a link on the way",
       [&] {
         folder(t + "/real", 0755);
         fs::create_directory_symlink(t + "/real", t + "/via");
       },
       t + "/via/Ostrevan", {}, t + "/via"},
      {"the root is a link to root's folder",
       [&] {
         folder(t + "/alias", 0755);
         fs::create_directory_symlink(rootDir, t + "/alias/Ostrevan");
       },
       t + "/alias/Ostrevan", {}, t + "/alias/Ostrevan"},
      {"the neighbour's folder", [&] { folder(t + "/theirs", 0755, &kNeighbour); }, t + "/theirs/Ostrevan", {},
       t + "/theirs"},
      {"the group may write",
       [&] {
         folder(t + "/shared", 0775);
         ASSERT_EQ(::chown((t + "/shared").c_str(), 0, users), 0);
       },
       t + "/shared/Ostrevan", {}, t + "/shared"},
      {"others may write", [&] { folder(t + "/open", 0777); }, t + "/open/Ostrevan", {}, t + "/open"},
      {"users may write by ACL",
       [&] {
         folder(t + "/acl", 0755);
         setfacl({"-m", "g:users:rwx", t + "/acl"});
       },
       t + "/acl/Ostrevan", {}, t + "/acl"},
      {"the root exists, the neighbour's", [&] { folder(t + "/pre/Ostrevan", 0755, &kNeighbour); },
       t + "/pre/Ostrevan", {}, t + "/pre/Ostrevan"},
      {"a sticky folder like /tmp", [&] { folder(t + "/sticky", 01777); }, t + "/sticky/Ostrevan", {}, ""},
      {"the asking player's folder", [&] { folder(t + "/mine", 0755, &kPlayer); }, t + "/mine/Ostrevan",
       {"PKEXEC_UID=4243"}, ""},
      {"another player's folder", [&] { folder(t + "/yours", 0755, &kSecondPlayer); }, t + "/yours/Ostrevan",
       {"PKEXEC_UID=4243"}, t + "/yours"},
      {"a player's folder, nobody asking", [&] { folder(t + "/nobody", 0755, &kPlayer); }, t + "/nobody/Ostrevan",
       {}, t + "/nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    victims.snapshot();
    ToolResult r = runLauncher({"--install-elevated", c.root, "0", launcherExe()}, c.env);
    if (c.refused.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      expectInstalled(c.root);
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_TRUE(has(r.err, c.refused)) << r.err;
      EXPECT_FALSE(fs::exists(c.root + "/Launcher/OstrevanLauncher"));
    }
    EXPECT_EQ(victims.changed(), "");
  }
  EXPECT_FALSE(fs::exists(t + "/real/Ostrevan"));
}

// An install of the old layout gave users every folder of the root, the
// launcher's own too: the neighbour could plant anything there. In a current
// install it reaches the game folders only.
TEST_F(Hostile, InstallOverAnOldInstallNeverFollowsWhatWasPlanted) {
  struct Case {
    const char* name;
    std::vector<Plant> plants;
    bool current = false;  // over a current install rather than the old layout
  };
  const Case cases[] = {
      {"nothing", {}},
      {"the launcher's temporary name", {{Sym, "Launcher/OstrevanLauncher.new", shadow}}},
      {"the launcher", {{Sym, "Launcher/OstrevanLauncher", shadow}}},
      {"the launcher, hard", {{Hard, "Launcher/OstrevanLauncher", shadow}}},
      {"the marker", {{Sym, "Launcher/installed.json", secret}}},
      {"the marker, hard", {{Hard, "Launcher/installed.json", shadow}}},
      {"icons", {{Sym, "Launcher/ostrevan-256.png", shadow}, {Hard, "Launcher/ostrevan-16.png", secret}}},
      {"the launcher's folder", {{Sym, "Launcher", rootDir}}},
      // Root's files there would be the neighbour's to swap later.
      {"the launcher's folder, the neighbour's own", {{Dir, "Launcher", ""}}},
      {"game folders", {{Sym, "_live_", rootDir}, {Sym, "_test_", docs}}},
      {"inside a game folder",
       {{Hard, "_dev_/saved.bin", shadow}, {Sym, "_dev_/deep", rootDir}, {Sym, "_dev_/note", secret}}},
      {"inside a game folder of a current install",
       {{Hard, "_dev_/saved.bin", shadow}, {Sym, "_live_/deep", rootDir}, {Sym, "_test_/note", secret}},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = tmpDir() + "/old" + std::to_string(n++) + "/Ostrevan";
    if (c.current) {
      ToolResult first = runLauncher({"--install-elevated", root, "0", launcherExe()});
      ASSERT_EQ(first.exitCode, 0) << first.err;
    } else {
      folder(root + "/Launcher", 0755);
      for (const char* game : kGameFolders) folder(root + "/" + game, 0755);
      file(root + "/Launcher/OstrevanLauncher", "an old build", 0755);
      file(root + "/Launcher/installed.json", "{}", 0644);
      for (const char* size : kIcons) file(root + "/Launcher/ostrevan-" + size + ".png", "old icon", 0644);
      setfacl({"-R", "-m", "g:users:rwx,d:g:users:rwx", root});
    }
    lay(root, c.plants);

    ToolResult r = runLauncher({"--install-elevated", root, "0", launcherExe()});
    EXPECT_EQ(victims.changed(), "");
    if (c.plants.empty() || c.current) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    if (r.exitCode == 0) {
      expectInstalled(root);
      EXPECT_EQ(slurp(root + "/Launcher/OstrevanLauncher"), slurp(launcherExe()));
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_TRUE(has(r.err, root)) << r.err;
    }
  }
}

// Menu and desktop entries: a shared desktop and a Start menu that users may
// write, and the asking player's own desktop, where the player asking for
// root lays the traps.
TEST_F(Hostile, EntriesNeverFollowPlantedNames) {
  enum Where { SharedDesktop, OpenMenu, OwnDesktop };
  struct Case {
    const char* name;
    Where where;
    std::vector<Plant> plants;  // in the folder where the entry goes
  };
  const Case cases[] = {
      {"shared desktop, temporary name", SharedDesktop, {{Sym, "Ostrevan.desktop.tmp", shadow}}},
      {"shared desktop, entry", SharedDesktop, {{Sym, "Ostrevan.desktop", shadow}}},
      {"shared desktop, hard entry", SharedDesktop, {{Hard, "Ostrevan.desktop", shadow}}},
      {"open Start menu", OpenMenu,
       {{Sym, "Ostrevan.desktop", shadow}, {Sym, "Ostrevan.desktop.tmp", shadow},
        {Sym, "Uninstall Ostrevan.desktop", secret}}},
      {"the player's own desktop", OwnDesktop,
       {{Sym, "Ostrevan.desktop.tmp", shadow}, {Sym, "Ostrevan.desktop", secret}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = tmpDir() + "/entries" + std::to_string(n++);
    const std::string menu = base + "/programdata/Microsoft/Windows/Start Menu/Programs";
    set("ProgramData", base + "/programdata");
    set("PUBLIC", base + "/public");
    folder(menu, 0755);
    folder(base + "/public/Desktop", 0755);
    std::string planted = c.where == OpenMenu ? menu : base + "/public/Desktop";
    if (c.where == OwnDesktop) {
      // Without PUBLIC the desktop is the player's, found through XDG user dirs.
      unset("PUBLIC");
      const std::string home = base + "/home";
      set("HOME", home);
      folder(home + "/.config", 0755, &kPlayer);
      file(home + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", 0644, &kPlayer);
      folder(home + "/Desktop", 0755, &kPlayer);
      ASSERT_EQ(::lchown(home.c_str(), kPlayer.uid, kPlayer.gid), 0);
      planted = home + "/Desktop";
      victims.add(planted);  // the step writes nothing into it
    } else {
      grantUsers(planted);
    }
    lay(planted, c.plants, c.where == OwnDesktop ? kPlayer : kNeighbour);

    ToolResult r = runLauncher({"--install-elevated", base + "/Ostrevan", "1", launcherExe()}, {"PKEXEC_UID=4243"});
    EXPECT_EQ(victims.changed(), "");
    if (c.where == OwnDesktop) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
    } else if (r.exitCode != 0) {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_TRUE(has(r.err, planted)) << r.err;
    }
    // An entry root wrote stays root's: no other account may replace it.
    struct stat entry = lstatOf(planted + "/Ostrevan.desktop");
    if (S_ISREG(entry.st_mode) && entry.st_uid == 0 &&
        testing::slurp(planted + "/Ostrevan.desktop").rfind("[Desktop Entry]", 0) == 0) {
      EXPECT_EQ(usersEntries(planted), "") << planted;
      EXPECT_EQ(lstatOf(planted).st_mode & 022, 0u) << planted;
    }
  }
}

// ---- the "--prepare-folder" step -----------------------------------------------------------------

TEST_F(Hostile, PrepareFolderGrantsOnlyTheGameFoldersAndNeverThroughALink) {
  const std::string root = tmpDir() + "/prepared/Ostrevan";
  folder(root + "/Launcher", 0755);
  ToolResult r = runLauncher({"--prepare-folder", root});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(usersEntries(root), "");
  EXPECT_EQ(usersEntries(root + "/Launcher"), "");
  for (const char* game : kGameFolders)
    EXPECT_EQ(usersEntries(root + "/" + game), "default:group:users:rwx\ngroup:users:rwx\n") << game;

  // A folder everyone may write, like /tmp: the neighbour's links pass every other rule.
  const std::string theirs = tmpDir() + "/sticky";
  folder(theirs, 01777);
  struct Case {
    const char* name;
    std::string base;  // where the plants go
    std::vector<Plant> plants;
    std::string root;
    std::string refused;  // what a refusal names; "": it may go through
  };
  const Case cases[] = {
      {"the root is a link", theirs, {{Sym, "Ostrevan", rootDir}}, theirs + "/Ostrevan", theirs + "/Ostrevan"},
      {"a link on the way", theirs, {{Sym, "via", rootDir}}, theirs + "/via/Ostrevan", theirs + "/via"},
      {"a link to a player's folder", theirs, {{Sym, "mine", playerDir}}, theirs + "/mine", theirs + "/mine"},
      {"hard link in a game folder", root, {{Hard, "_live_/saved.bin", shadow}}, root, ""},
      {"links in game folders", root,
       {{Sym, "_live_/note", shadow}, {Sym, "_test_/deep", rootDir}, {Sym, "_dev_/mine", playerDir}}, root, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay(c.base, c.plants);
    r = runLauncher({"--prepare-folder", c.root});
    EXPECT_EQ(victims.changed(), "");
    if (!c.refused.empty()) {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_TRUE(has(r.err, c.refused)) << r.err;
    } else if (r.exitCode != 0) {
      EXPECT_TRUE(has(r.err, root)) << r.err;
    }
  }
}

// ---- the game's server configuration, written by a player ------------------------------------------

TEST_F(Hostile, ServerConfigReplacesPlantedLinks) {
  struct Case {
    const char* name;
    std::vector<Plant> plants;
  };
  const Case cases[] = {
      {"certificate", {{Sym, "cert.pem", secret}}},
      {"configuration", {{Sym, "server_config.cfg", secret}}},
      {"hard links", {{Hard, "cert.pem", secret}, {Hard, "server_config.cfg", docs + "/b"}}},
      {"fixed temporary names", {{Sym, "cert.pem.tmp", secret}, {Sym, "server_config.cfg.tmp", docs + "/b"}}},
  };
  patcher::Channel ch;
  ch.server_config = "[accounts]\nurl = \"https://127.0.0.1:1\"\n";
  ch.ca_cert = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmpDir() + "/cfg" + std::to_string(n++) + "/_live_";
    folder(dir, 0755);
    grantUsers(dir);
    lay(dir, c.plants);
    EXPECT_EQ(testing::asAccount(kPlayer, [&] {
                Error err = writeServerConfig(dir, ch);
                return err ? err.text() : std::string();
              }),
              "");
    EXPECT_EQ(victims.changed(), "");
    EXPECT_TRUE(S_ISREG(lstatOf(dir + "/cert.pem").st_mode));
    EXPECT_TRUE(S_ISREG(lstatOf(dir + "/server_config.cfg").st_mode));
    EXPECT_EQ(slurp(dir + "/cert.pem"), ch.ca_cert);
    EXPECT_TRUE(has(slurp(dir + "/server_config.cfg"), "tls_certificate=\"" + dir + "/cert.pem\""));
  }
}

// ---- syncing a game folder as a player -------------------------------------------------------------

class HostileSync : public HostileEnv<testing::DevServerEnv> {
 protected:
  void SetUp() override {
    HostileEnv::SetUp();
    if (HasFatalFailure()) return;
    file(tmpDir() + "/ca.pem", caPem, 0644);  // the players' copy of the server's CA
    publish("1.0", kBuild10);
  }

  void publish(const std::string& version, const std::map<std::string, std::string>& build) {
    const std::string dir = tmpDir() + "/builds/" + version;
    for (const auto& [path, content] : build) {
      ASSERT_FALSE(files::mkdirAll(fs::path(dir + "/" + path).parent_path()));
      ASSERT_FALSE(files::writeFile(dir + "/" + path, content));
    }
    run({testing::patcherTool(), "publish", dir, version, "bin/game"});
    run({testing::patcherTool(), "set-channel", "live", version});
  }
  void run(const std::vector<std::string>& argv) {
    ToolResult r = testing::runTool(argv, server.env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // A game folder of a granted root, as the install leaves it.
  std::string gameFolder() {
    const std::string dir = tmpDir() + "/games" + std::to_string(folders++) + "/_live_";
    folder(dir, 0755);
    grantUsers(dir);
    return dir;
  }

  ToolResult sync(const Account& who, const std::string& dir, bool verify) {
    std::vector<std::string> argv = {testing::patcherTool(), "sync", "live", dir};
    if (verify) argv.push_back("--verify");
    return testing::runAs(who, argv,
                          {"OSTREVAN_PATCHER_URL=" + server.base(), "OSTREVAN_PATCHER_CA=" + tmpDir() + "/ca.pem",
                           "HOME=/nonexistent", "PATH=/usr/bin:/bin"});
  }

  // Every file of the build as a real file with its content, the game executable.
  void expectBuild(const std::string& dir, const std::map<std::string, std::string>& build) {
    for (const auto& [path, content] : build) {
      struct stat st = lstatOf(dir + "/" + path);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_EQ(slurp(dir + "/" + path), content) << path;
    }
    EXPECT_NE(lstatOf(dir + "/bin/game").st_mode & 0100, 0u);
    EXPECT_TRUE(S_ISREG(lstatOf(dir + "/" + patcher::kMarkerName).st_mode));
    EXPECT_EQ(testing::installedVersion(dir), "1.0");
  }

  const std::map<std::string, std::string> kBuild10 = {
      {"bin/game", "#!/bin/sh\necho game 1.0\n"}, {"a/b", "b of 1.0\n"}, {"data/x.pak", "x of 1.0\n"}};
  int folders = 0;
};

TEST_F(HostileSync, NeverFollowsALinkInTheGameFolder) {
  // Files of the player's with the content the build has: a sync that looks
  // through a link finds them up to date.
  const std::string gameCopy = playerDir + "/game.copy", dataCopy = playerDir + "/x.copy";
  file(gameCopy, kBuild10.at("bin/game"), 0600, &kPlayer);
  file(dataCopy, kBuild10.at("data/x.pak"), 0600, &kPlayer);
  struct Case {
    const char* name;
    std::vector<Plant> plants;
    bool verify = false;
    bool oldMarker = false;  // an earlier build listed "old.pak" and "gone/b"
    std::string refused;     // what a refusal names; "": it must go through
  };
  const Case cases[] = {
      {"download names",
       {{Sym, "data/x.pak.download", secret}, {Sym, "bin/game.download", secret}, {Sym, "a/b.download", docs + "/b"}}},
      {"a file", {{Sym, "data/x.pak", secret}}},
      {"a file, hard", {{Hard, "data/x.pak", secret}}},
      {"a file with the build's content", {{Sym, "data/x.pak", dataCopy}}, true},
      {"the executable", {{Sym, "bin/game", secret}}},
      {"the executable with the build's content", {{Sym, "bin/game", gameCopy}}, true},
      {"a parent folder", {{Sym, "a", docs}}, false, false, "/a"},
      {"the marker", {{Sym, patcher::kMarkerName, secret}}},
      {"stale files", {{Sym, "old.pak", secret}, {Sym, "gone", docs}}, false, true, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = gameFolder();
    if (c.oldMarker) {
      patcher::Manifest old;
      old.version = "0.9";
      old.exe = "bin/game";
      old.filesNull = false;
      for (const char* path : {"old.pak", "gone/b"}) old.files.push_back({path, 4, sha256Hex("old\n")});
      file(dir + "/" + patcher::kMarkerName, patcher::encodeMarker(old), 0644, &kPlayer);
    }
    lay(dir, c.plants);
    ToolResult r = sync(kPlayer, dir, c.verify);
    EXPECT_EQ(victims.changed(), "");
    if (c.refused.empty() || r.exitCode == 0) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      expectBuild(dir, kBuild10);
    } else {
      EXPECT_TRUE(has(r.err, dir + c.refused)) << r.err;
    }
  }
}

// Folders one player's update makes stay open to every other player: the
// next update, by someone else, needs no administrator.
TEST_F(HostileSync, FoldersMadeByOnePlayerStayOpenToTheNext) {
  const std::string dir = gameFolder();
  ToolResult r = sync(kPlayer, dir, false);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* made : {"a", "bin", "data"}) {
    const std::set<std::string> acl = aclOf(dir + "/" + made);
    EXPECT_TRUE(acl.count("group:users:rwx")) << made << " (the mask takes w away when it is missing)";
    EXPECT_TRUE(acl.count("default:group:users:rwx")) << made;
  }

  const std::map<std::string, std::string> build11 = {{"bin/game", "#!/bin/sh\necho game 1.1\n"},
                                                       {"a/b", "b of 1.1\n"},
                                                       {"data/y.pak", "y of 1.1\n"},
                                                       {"new/deeper/c", "c of 1.1\n"}};
  publish("1.1", build11);
  r = sync(kSecondPlayer, dir, false);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testing::installedVersion(dir), "1.1");
  for (const auto& [path, content] : build11) EXPECT_EQ(slurp(dir + "/" + path), content) << path;
  EXPECT_FALSE(fs::exists(dir + "/data/x.pak"));
  EXPECT_TRUE(aclOf(dir + "/new/deeper").count("group:users:rwx"));
  // And back to the first player, repairing a file in a folder the second one made.
  ASSERT_FALSE(files::writeFile(dir + "/new/deeper/c", "damaged!\n"));
  r = sync(kPlayer, dir, true);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(slurp(dir + "/new/deeper/c"), build11.at("new/deeper/c"));
}

// ---- the launcher's own update ---------------------------------------------------------------------

class HostileSelfUpdate : public HostileSync {
 protected:
  void SetUp() override {
    HostileSync::SetUp();
    if (HasFatalFailure()) return;
    oldBuild = slurp(launcherExe());
    // Bytes after an ELF file's end do not keep it from running.
    newBuild = oldBuild + std::string("\0the next launcher build\0", 25);
    folder(tmpDir() + "/next", 0755);
    file(tmpDir() + "/next/OstrevanLauncher", newBuild, 0755);
    run({testing::patcherTool(), "set-launcher", tmpDir() + "/next/OstrevanLauncher", "--platform", launcherPlatform()});
    // The player's own launcher home, where a download may wait for the administrator step.
    folder(tmpDir() + "/playerhome", 0700, &kPlayer);
    set("OSTREVAN_LAUNCHER_HOME", tmpDir() + "/playerhome/launcher");
    set("XDG_CACHE_HOME", tmpDir() + "/playerhome/cache");
  }
  // The old build at `path`, whole, owned by `owner`.
  void putOld(const std::string& path, const Account* owner) {
    file(path + ".put", oldBuild, 0755, owner);
    fs::rename(path + ".put", path);
  }
  // updateSelfFile as the player: its error, then every administrator step asked for, one a line.
  std::string updateAsPlayer(const std::string& launcher) {
    return testing::asAccount(kPlayer, [&] {
      auto app = App::NewApp({}, &caPem);
      std::string fetched;
      auto elevator = std::make_shared<testing::TestElevator>([&](const std::vector<std::string>& args, int&) {
        if (args.size() == 2) fetched = slurp(args[1]);
        return errElevationRefused;
      });
      app->setElevator(elevator);
      bool swapped = false;
      Error err = app->updateSelfFile(launcher, swapped);
      std::string out = err ? err.text() : "";
      for (const auto& call : elevator->calls) {
        for (size_t i = 0; i < call.size(); i++) out += (i ? " " : "\n") + call[i];
      }
      return out + (fetched.empty() ? "" : fetched == newBuild ? "\nfetched whole" : "\nfetched other");
    });
  }

  std::string oldBuild, newBuild;
};

TEST_F(HostileSelfUpdate, InThePlayersFolderSwapsWithoutPromptOrFollowingLinks) {
  const std::string dir = tmpDir() + "/own";
  const std::string launcher = dir + "/OstrevanLauncher";
  folder(dir, 0755, &kPlayer);
  struct Case {
    const char* name;
    std::vector<Plant> plants;
  };
  const Case cases[] = {
      {".new", {{Sym, "OstrevanLauncher.new", secret}}},
      {".old", {{Sym, "OstrevanLauncher.old", secret}}},
      {".new, hard", {{Hard, "OstrevanLauncher.new", secret}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* left : {".new", ".old", ".new.moved", ".old.moved"}) fs::remove(launcher + left);
    putOld(launcher, &kPlayer);
    // Only the folder's owner (or root) may leave names here.
    lay(dir, c.plants, kPlayer);
    EXPECT_EQ(updateAsPlayer(launcher), "");
    EXPECT_EQ(victims.changed(), "");
    EXPECT_TRUE(S_ISREG(lstatOf(launcher).st_mode));
    EXPECT_TRUE(slurp(launcher) == newBuild) << "the launcher was not swapped";
  }
}

// Players may not change a machine-wide install's launcher folder: the
// downloaded build goes to an administrator step, whole.
TEST_F(HostileSelfUpdate, MachineWideAsksForTheElevatedSwap) {
  const std::string dir = tmpDir() + "/machine/Ostrevan/Launcher";
  const std::string launcher = dir + "/OstrevanLauncher";
  folder(dir, 0755);
  putOld(launcher, nullptr);
  const std::string got = updateAsPlayer(launcher);
  const size_t line = got.find('\n');
  ASSERT_NE(line, std::string::npos) << "no administrator step asked: " << got;
  EXPECT_NE(got.substr(0, line), "") << "a refused step is an error";
  EXPECT_TRUE(has(got, "\n--update-self-elevated /")) << got;
  EXPECT_TRUE(has(got, "\nfetched whole")) << got;
  EXPECT_FALSE(has(got, "\n--update-self-elevated " + dir)) << "the file to swap in lies in the launcher's folder";
}

}  // namespace
}  // namespace ost::launcher

#else  // _WIN32

// On Windows the neighbour is the test's own account (no test can sign in a
// second one), and what it plants are the names every account may make:
// hard links to files and junctions to folders. The victims, files of the
// player's, are compared by content after each step.
#include <windows.h>

#include <filesystem>
#include <map>

#include "launcher/app.h"
#include "patcher/api/api.h"
#include "platform/files.h"
#include "tests/launcher/devserver_env.h"
#include "tests/launcher/game_folders.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/test_elevator.h"
#include "tests/tools/tool_runner.h"
#include "tests/windows/junction.h"

namespace ost::launcher {
namespace {

using testing::native;
using testing::slurp;
using testing::ToolResult;

const char kSecondAccount[] =
    "the neighbour here would be a second account whose folders an administrator step must refuse; a test "
    "cannot sign in a second account (nor, under Wine, elevate a step), so this cannot be shown here";
const char kNoJunctions[] =
    "this system cannot make a junction (Wine 8 answers FSCTL_SET_REPARSE_POINT with ERROR_NOT_SUPPORTED), so a "
    "planted junction cannot be shown here";

// What the neighbour leaves at a name below `base`: a hard link to the file
// `to`, or a junction to the folder `to`. What was there is moved aside.
struct Plant {
  enum Kind { Hardlink, Junction } kind;
  std::string at;
  std::string to;
};

// The folder a path names its last element in.
std::string parentOf(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

// "" when every plant went in; with `junctionsMissing` set when the system made no junction.
std::string plant(const std::string& base, const std::vector<Plant>& plants, bool& junctionsMissing) {
  std::string errs;
  for (const Plant& p : plants) {
    const std::string at = native(base + "/" + p.at);
    EXPECT_FALSE(files::mkdirAll(parentOf(at)));
    const std::wstring w = win::widen(at);
    if (::GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES && !::MoveFileW(w.c_str(), (w + L".moved").c_str()))
      errs += "move " + at;
    if (p.kind == Plant::Hardlink) {
      if (!::CreateHardLinkW(w.c_str(), win::widen(native(p.to)).c_str(), nullptr) || slurp(at) != slurp(p.to))
        errs += "link " + at;
    } else if (!testing::makeJunction(w, win::widen(native(p.to)))) {
      junctionsMissing = true;
    }
  }
  return errs;
}

// The player's files an attacker is after, with their content.
template <class Base>
class HostileEnv : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    ASSERT_FALSE(files::mkdirAll(docs));
    ASSERT_FALSE(files::writeFile(secret, "the player's secret\n"));
    ASSERT_FALSE(files::writeFile(docs + "/b", "the player's b\n"));
  }
  const std::string& tmpDir() const { return this->tmp.path(); }
  // The victims that changed; "" when none.
  std::string changed() const {
    std::string out;
    if (slurp(secret) != "the player's secret\n") out += secret + ": " + slurp(secret) + "\n";
    if (slurp(docs + "/b") != "the player's b\n") out += docs + "/b: " + slurp(docs + "/b") + "\n";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(docs)))
      names.push_back(win::narrow(e.path().filename().native()));
    if (names != std::vector<std::string>{"b"}) out += docs + " holds more than b\n";
    return out;
  }

  const std::string playerDir = tmpDir() + "/player";
  const std::string secret = playerDir + "/secret.txt";
  const std::string docs = playerDir + "/docs";
};

using Hostile = HostileEnv<testing::LauncherEnv>;

TEST_F(Hostile, InstallRootMustBeHeldByRootOrTheAskingPlayer) { GTEST_SKIP() << kSecondAccount; }

TEST_F(Hostile, InstallOverAnOldInstallNeverFollowsWhatWasPlanted) {
  GTEST_SKIP() << "an old install opened its folders to players through access lists, and what they plant there "
                  "that an administrator step could follow is a junction; this system keeps no access list and makes "
                  "no junction (Wine 8), so this cannot be shown here";
}

TEST_F(Hostile, EntriesNeverFollowPlantedNames) {
  GTEST_SKIP() << "the shared desktop and Start menu are the machine's, writable by other accounts only through "
                  "access lists, and the names planted there would be junctions; this system keeps neither (Wine 8), "
                  "so this cannot be shown here";
}

TEST_F(Hostile, PrepareFolderGrantsOnlyTheGameFoldersAndNeverThroughALink) {
  // The folders the step opens to every player, one of them a junction to the player's.
  const std::string root = tmpDir() + "/machine/Ostrevan";
  bool junctionsMissing = false;
  ASSERT_EQ(plant(root, {{Plant::Junction, "_test_", docs}}, junctionsMissing), "");
  if (junctionsMissing) GTEST_SKIP() << kNoJunctions;
  ToolResult r = testing::runTool({testing::builtTool("launcher/OstrevanLauncher"), "--prepare-folder", root});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is a symbolic link or junction"), std::string::npos) << r.err;
  EXPECT_EQ(changed(), "");
}

TEST_F(Hostile, ServerConfigReplacesPlantedLinks) {
  struct Case {
    const char* name;
    std::vector<Plant> plants;
  };
  const Case cases[] = {
      {"hard links", {{Plant::Hardlink, "cert.pem", secret}, {Plant::Hardlink, "server_config.cfg", docs + "/b"}}},
      {"a junction at the name", {{Plant::Junction, "cert.pem", docs}}},
  };
  patcher::Channel ch;
  ch.server_config = "[accounts]\nurl = \"https://127.0.0.1:1\"\n";
  ch.ca_cert = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
  std::string notShown;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = native(tmpDir() + "/cfg" + std::to_string(n++) + "/_live_");
    ASSERT_FALSE(files::mkdirAll(dir));
    bool junctionsMissing = false;
    ASSERT_EQ(plant(dir, c.plants, junctionsMissing), "");
    if (junctionsMissing) {
      notShown = kNoJunctions;
      continue;
    }
    Error err = writeServerConfig(dir, ch);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(changed(), "");
    EXPECT_EQ(slurp(dir + "/cert.pem"), ch.ca_cert);
    EXPECT_NE(slurp(dir + "/server_config.cfg").find("[accounts]"), std::string::npos);
  }
  if (!notShown.empty()) GTEST_SKIP() << "the junction case: " << notShown;
}

class HostileSync : public HostileEnv<testing::DevServerEnv> {
 protected:
  void SetUp() override {
    HostileEnv::SetUp();
    if (HasFatalFailure()) return;
    const std::string dir = tmpDir() + "/builds/1.0";
    for (const auto& [path, content] : kBuild10) {
      ASSERT_FALSE(files::mkdirAll(parentOf(dir + "/" + path)));
      ASSERT_FALSE(files::writeFile(dir + "/" + path, content));
    }
    run({testing::patcherTool(), "publish", dir, "1.0", "bin/game"});
    run({testing::patcherTool(), "set-channel", "live", "1.0"});
  }
  void run(const std::vector<std::string>& argv) {
    ToolResult r = testing::runTool(argv, server.env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ToolResult sync(const std::string& dir) {
    return testing::runTool({testing::patcherTool(), "sync", "live", dir}, server.env());
  }

  const std::map<std::string, std::string> kBuild10 = {
      {"bin/game", "#!/bin/sh\necho game 1.0\n"}, {"a/b", "b of 1.0\n"}, {"data/x.pak", "x of 1.0\n"}};
  int folders = 0;
};

TEST_F(HostileSync, NeverFollowsALinkInTheGameFolder) {
  // A file of the player's with the content the build has: a sync that
  // writes through a second name finds it up to date, or changes it.
  const std::string dataCopy = playerDir + "/x.copy";
  ASSERT_FALSE(files::writeFile(dataCopy, kBuild10.at("data/x.pak")));
  struct Case {
    const char* name;
    std::vector<Plant> plants;
    std::string refused;  // what a refusal names; "": it must go through
  };
  const Case cases[] = {
      {"download names", {{Plant::Hardlink, "data/x.pak.download", secret}, {Plant::Hardlink, "a/b.download", docs + "/b"}}},
      {"a file, hard", {{Plant::Hardlink, "data/x.pak", secret}}},
      {"a file with the build's content, hard", {{Plant::Hardlink, "data/x.pak", dataCopy}}},
      {"the executable, hard", {{Plant::Hardlink, "bin/game", secret}}},
      {"a parent folder", {{Plant::Junction, "a", docs}}, "\\a"},
  };
  std::string notShown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = native(tmpDir() + "/games" + std::to_string(folders++) + "/_live_");
    ASSERT_FALSE(files::mkdirAll(dir));
    bool junctionsMissing = false;
    ASSERT_EQ(plant(dir, c.plants, junctionsMissing), "");
    if (junctionsMissing) {
      notShown = kNoJunctions;
      continue;
    }
    ToolResult r = sync(dir);
    EXPECT_EQ(changed(), "");
    EXPECT_EQ(slurp(dataCopy), kBuild10.at("data/x.pak"));
    if (c.refused.empty() || r.exitCode == 0) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      for (const auto& [path, content] : kBuild10) EXPECT_EQ(slurp(dir + "/" + path), content) << path;
      EXPECT_EQ(testing::installedVersion(dir), "1.0");
    } else {
      EXPECT_NE(r.err.find(dir + c.refused), std::string::npos) << r.err;
    }
  }
  if (!notShown.empty()) GTEST_SKIP() << "the junction cases: " << notShown;
}

TEST_F(HostileSync, FoldersMadeByOnePlayerStayOpenToTheNext) {
  GTEST_SKIP() << "the next player is a second account, and what opens one player's folders to it is an inherited "
                  "access list entry; a test cannot sign in a second account, and this system keeps no access list "
                  "(Wine 8), so this cannot be shown here";
}

class HostileSelfUpdate : public HostileSync {
 protected:
  void SetUp() override {
    HostileSync::SetUp();
    if (HasFatalFailure()) return;
    oldBuild = slurp(testing::builtTool("launcher/OstrevanLauncher"));
    // Bytes after a program's last section do not keep it from running.
    newBuild = oldBuild + std::string("\0the next launcher build\0", 25);
    ASSERT_FALSE(files::mkdirAll(tmpDir() + "/next"));
    ASSERT_FALSE(files::writeFile(tmpDir() + "/next/OstrevanLauncher.exe", newBuild));
    run({testing::patcherTool(), "set-launcher", tmpDir() + "/next/OstrevanLauncher.exe"});
    // The player's own launcher home, where a download may wait for the administrator step.
    set("OSTREVAN_LAUNCHER_HOME", tmpDir() + "/playerhome/launcher");
    set("LOCALAPPDATA", tmpDir() + "/playerhome/cache");
  }
  // updateSelfFile: its error, then every administrator step asked for, one a line.
  std::string update(const std::string& launcher) {
    auto app = App::NewApp({}, &caPem);
    auto elevator = std::make_shared<testing::TestElevator>([](auto&, int&) { return errElevationRefused; });
    app->setElevator(elevator);
    bool swapped = false;
    Error err = app->updateSelfFile(launcher, swapped);
    std::string out = err ? err.text() : "";
    for (const auto& call : elevator->calls) {
      for (size_t i = 0; i < call.size(); i++) out += (i ? " " : "\n") + call[i];
    }
    return out;
  }

  std::string oldBuild, newBuild;
};

TEST_F(HostileSelfUpdate, InThePlayersFolderSwapsWithoutPromptOrFollowingLinks) {
  const std::string dir = native(tmpDir() + "/own");
  const std::string launcher = dir + "\\OstrevanLauncher.exe";
  ASSERT_FALSE(files::mkdirAll(dir));
  struct Case {
    const char* name;
    std::vector<Plant> plants;
  };
  const Case cases[] = {
      {".new, hard", {{Plant::Hardlink, "OstrevanLauncher.exe.new", secret}}},
      {".old, hard", {{Plant::Hardlink, "OstrevanLauncher.exe.old", secret}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* left : {".new", ".old", ".new.moved", ".old.moved"})
      ::DeleteFileW(win::widen(launcher + left).c_str());
    ASSERT_FALSE(files::writeFile(launcher, oldBuild));
    bool junctionsMissing = false;
    ASSERT_EQ(plant(dir, c.plants, junctionsMissing), "");
    EXPECT_EQ(update(launcher), "");
    EXPECT_EQ(changed(), "");
    EXPECT_TRUE(slurp(launcher) == newBuild) << "the launcher was not swapped";
  }
}

TEST_F(HostileSelfUpdate, MachineWideAsksForTheElevatedSwap) {
  GTEST_SKIP() << "a launcher folder the player may not change is one whose access list lets only administrators "
                  "write; this system keeps no access list (Wine 8) and its accounts may write every folder, so this "
                  "cannot be shown here";
}

}  // namespace
}  // namespace ost::launcher

#endif  // _WIN32
