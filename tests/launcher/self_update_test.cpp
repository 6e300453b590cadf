// The launcher's self-update cannot leave a broken launcher behind: the real
// download and swap run on a copy of the built launcher in a child process
// that is killed with SIGKILL right before each of its steps on the
// launcher's folder, and after every kill the launcher file is whole and
// starts. The steps are found by tracing the child's system calls.
#include <gtest/gtest.h>
#ifndef _WIN32  // the traced update below is Linux's
#include <signal.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "launcher/app.h"
#include "platform/files.h"
#include "tests/launcher/devserver_env.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/tracer.h"
#include "tests/tools/tool_runner.h"

namespace ost::launcher {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

TEST(SwapSelf, AnOldFileThatCannotBeDeletedStopsTheSwapUntilItIsGone) {
  TempDir d;
  const std::string running = d / "OstrevanLauncher";
  EXPECT_FALSE(files::writeFile(running, "old build"));
  EXPECT_FALSE(files::writeFile(running + ".new", "new build"));
  EXPECT_FALSE(files::mkdirAll(running + ".old"));
  EXPECT_FALSE(files::writeFile(running + ".old/kept", "x"));

  ASSERT_TRUE(swapSelf(running, running + ".new"));
  EXPECT_EQ(slurp(running), "old build");
  EXPECT_EQ(slurp(running + ".new"), "new build");
  EXPECT_EQ(slurp(running + ".old/kept"), "x");

  fs::remove_all(running + ".old");
  ASSERT_FALSE(swapSelf(running, running + ".new"));
  EXPECT_EQ(slurp(running), "new build");
  EXPECT_EQ(slurp(running + ".old"), "old build");
}

// A build takes the launcher's place only when it is a program of this
// machine's kind that names itself and this platform when asked.
TEST(CheckLauncherBuild, TakesOnlyAProgramForThisPlatformThatNamesItself) {
  TempDir d;
  std::string launcher;
  ASSERT_FALSE(files::readFile(testing::builtTool("launcher/OstrevanLauncher"), launcher));
  std::string otherMachine = launcher;
#ifdef _WIN32
  // The PE header's machine, where the DOS header points: ARM64's build of the same program.
  ASSERT_GT(launcher.size(), 0x40u);
  const size_t pe = size_t(std::uint8_t(launcher[0x3C])) | size_t(std::uint8_t(launcher[0x3D])) << 8;
  ASSERT_EQ(launcher.compare(pe, 4, std::string("PE\0\0", 4)), 0);
  otherMachine[pe + 4] = char(0x64);
  otherMachine[pe + 5] = char(0xAA);
#else
  otherMachine[18] = char(183);  // e_machine: another architecture's build of the same program
  otherMachine[19] = 0;
#endif
  std::string coreutil;
  const auto program = [&](const char* path) {
    EXPECT_FALSE(files::readFile(path, coreutil)) << path;
    return coreutil;
  };
  const std::string platform = launcherPlatform();
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {"the launcher itself", launcher, ""},
      {"a build that stops at its real start", program(testing::builtTool("tests/launcher/ost_stopping_launcher").c_str()), ""},
      {"a text file", "Ostrevan launcher 2.0 release notes\n", "not a program for " + platform},
      {"a script that prints the right line", "#!/bin/sh\necho OstrevanLauncher 9.9.9 " + platform + "\n",
       "not a program for " + platform},
      {"the launcher built for another machine", otherMachine, "not a program for " + platform},
#ifdef _WIN32
      {"a Linux program", "\x7f" "ELF\x02\x01\x01" + std::string(4089, '\0'), "not a program for " + platform},
      // No program at hand here ends well without a word; the patcher fails at "--version".
      {"a program that fails", program(testing::patcherTool().c_str()), "ended with code 2"},
#else
      {"a Windows program", "MZ" + std::string(4094, '\0'), "not a program for " + platform},
      {"a program that says nothing", program("/bin/true"), "does not name itself as a launcher for " + platform},
      {"a program that fails", program("/bin/false"), "ended with code 1"},
#endif
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d / format("build%d", ++n);
    ASSERT_FALSE(files::writeFile(path, c.content, 0755));
    Error err = checkLauncherBuild(path);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      EXPECT_EQ(err.text().find("the published launcher build "), 0u) << err.text();
    }
  }
}

// The tracer reads system-call arguments from x86-64 registers (with Linux's ptrace).
#if defined(__x86_64__) && !defined(_WIN32)
using testing::Traced;
using testing::traced;

// ---- killing the update at every step --------------------------------------------------------------

class SelfUpdateKilled : public testing::DevServerEnv {
 protected:
  void SetUp() override {
    testing::DevServerEnv::SetUp();
    if (HasFatalFailure()) return;

    EXPECT_FALSE(files::mkdirAll(dir));
    ASSERT_FALSE(files::readFile(testing::builtTool("launcher/OstrevanLauncher"), oldBuild));
    // Bytes after an ELF file's end do not keep it from running.
    newBuild = oldBuild + std::string("\0the next launcher build\0", 25);
    putOld();
    const std::string next = tmp / "next/OstrevanLauncher";
    EXPECT_FALSE(files::mkdirAll(tmp / "next"));
    EXPECT_FALSE(files::writeFile(next, newBuild));
    const std::string game = tmp / "game";
    EXPECT_FALSE(files::mkdirAll(game + "/bin"));
    EXPECT_FALSE(files::writeFile(game + "/bin/game", "#!/bin/sh\n"));
    run({testing::patcherTool(), "publish", game, "1.0", "bin/game"});
    run({testing::patcherTool(), "set-channel", "live", "1.0"});
    run({testing::patcherTool(), "set-launcher", next, "--platform", launcherPlatform()});
  }
  void run(const std::vector<std::string>& argv) {
    testing::ToolResult r = testing::runTool(argv, server.env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The old build in the launcher's place, whole at once, as a program.
  void putOld() {
    EXPECT_FALSE(files::writeFile(launcher + ".tmp", oldBuild));
    ::chmod((launcher + ".tmp").c_str(), 0755);
    fs::rename(launcher + ".tmp", launcher);
  }
  // The update of the launcher file in a traced child.
  Traced update(const std::function<bool(const std::vector<std::string>&, const std::string&)>& killBefore) {
    return traced(dir, [&] {
      auto app = App::NewApp({}, &caPem);
      bool swapped = false;
      return app->updateSelfFile(launcher, swapped) || !swapped ? 1 : 0;
    }, killBefore);
  }
  // The launcher file is one of the two builds, a program, and it runs: its
  // folder step makes the folder it is given.
  void expectStarts(const std::string& why) {
    SCOPED_TRACE(why);
    struct stat st {};
    ASSERT_EQ(::lstat(launcher.c_str(), &st), 0) << "no launcher left";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    const std::string content = slurp(launcher);
    EXPECT_TRUE(content == oldBuild || content == newBuild) << "a launcher of " << content.size() << " bytes";
    const std::string folder = tmp / format("started/%d/Ostrevan", ++starts);
    testing::ToolResult r = testing::runTool({launcher, "--prepare-folder", folder});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(folder));
  }

  // The ".new" files in the launcher's folder.
  int newFiles() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".new";
    return n;
  }

  std::string dir = tmp / "bin";
  std::string launcher = dir + "/OstrevanLauncher";
  std::string oldBuild, newBuild;
  int starts = 0;
};

TEST_F(SelfUpdateKilled, AtAnyStepLeavesALauncherThatStarts) {
  // A whole update first, to learn its steps.
  Traced whole = update([](auto&, auto&) { return false; });
  ASSERT_FALSE(whole.killed);
  ASSERT_EQ(whole.exitCode, 0);
  EXPECT_EQ(slurp(launcher), newBuild);
  EXPECT_EQ(slurp(launcher + ".old"), oldBuild);
  EXPECT_EQ(newFiles(), 0) << "a .new file was left";
  expectStarts("after the whole update");

  // The moments: before each step, named by the step and how many of that
  // name came before it (of the many writes of the download, the first and
  // one half-way), and right after the last one.
  struct Moment {
    std::string name;
    int k;
    bool after;
  };
  std::map<std::string, int> count;
  std::vector<Moment> moments;
  for (const std::string& s : whole.steps) {
    int k = count[s]++;
    if (s != "write" || k == 0) moments.push_back({s, k, false});
  }
  for (const char* needed : {"open", "write", "close", "rename"})
    ASSERT_TRUE(count.count(needed)) << "no step " << needed << " seen in the update";
  ASSERT_GT(count["write"], 1);
  moments.push_back({"write", count["write"] / 2, false});
  moments.push_back({whole.steps.back(), count[whole.steps.back()] - 1, true});

  std::set<std::string> builds;
  for (const Moment& m : moments) {
    const std::string why = format("killed %s %s #%d", m.after ? "after" : "before", m.name, m.k);
    putOld();
    Traced t = update([&](const std::vector<std::string>& before, const std::string& step) {
      const auto made = std::count(before.begin(), before.end(), m.name);
      return m.after ? made == m.k + 1 : step == m.name && made == m.k;
    });
    EXPECT_TRUE(t.killed) << why;
    expectStarts(why);
    builds.insert(slurp(launcher) == newBuild ? "new" : "old");
  }
  EXPECT_EQ(builds, (std::set<std::string>{"old", "new"}));

  // After all that debris, an update still goes through.
  putOld();
  Traced last = update([](auto&, auto&) { return false; });
  EXPECT_EQ(last.exitCode, 0);
  EXPECT_EQ(slurp(launcher), newBuild);
  expectStarts("after an update over the debris");
}

#endif  // __x86_64__ && !_WIN32

}  // namespace
}  // namespace ost::launcher
