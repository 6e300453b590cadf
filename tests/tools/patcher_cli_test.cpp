// ostrevan-patcher as a user runs it: its command line, its errors, and a
// publish / set-channel / sync round trip against the development server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "patcher/api/api.h"
#include "patcher/api/names.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tests/testing/pe_image.h"
#include "tests/tools/tool_runner.h"

namespace ost::testing {
namespace {

namespace fs = std::filesystem;

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

void writeTree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    std::string path = root + "/" + rel;
    ASSERT_FALSE(files::mkdirAll(fs::path(path).parent_path().string())) << path;
    ASSERT_FALSE(files::writeFile(path, content)) << path;
  }
}

// Every file below root (relative path, content), folders left out.
std::map<std::string, std::string> readTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) continue;
    std::string content;
    // In UTF-8 on both systems: on Windows string() goes through the C locale.
    const std::u8string path = e.path().u8string(), rel = fs::relative(e.path(), root).generic_u8string();
    EXPECT_FALSE(files::readFile(std::string(path.begin(), path.end()), content));
    out[std::string(rel.begin(), rel.end())] = content;
  }
  return out;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One line on stderr with the tool's prefix, nothing on stdout.
void expectOneErrorLine(const ToolResult& r) {
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ostrevan-patcher: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

class PatcherCli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.failure(), "") << server_.failure(); }

  // The tool with the server named by the environment alone.
  ToolResult tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return runTool(with({patcherTool()}, args), with(server_.env(), env));
  }
  nlohmann::json status() {
    ToolResult r = tool({"status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  DevServerProcess server_;
  TempDir tmp_;
};

TEST_F(PatcherCli, BadCommandLinesExitTwoWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--bogus", "status"},
      {"--server"},
      {"status", "extra"},
      {"publish", "dir", "1.0"},
      {"publish", "dir", "1.0", "game", "more"},
      {"set-channel", "live"},
      {"set-channel", "live", "1.0", "--server-config"},
      {"set-launcher"},
      {"set-launcher", "launcher", "--platform"},
      {"set-launcher", "launcher", "--platform", "Windows-x86_64"},
      {"set-launcher", "launcher", "--platform=linux/x86_64"},
      {"set-launcher", "launcher", "--platform="},
      {"gc"},
      {"gc", "-1"},
      {"gc", "ten"},
      {"gc", "3x"},
      {"sync", "live"},
      {"sync", "live", "dir", "--bogus"},
      {"sync", "live", "dir", "--verify=yes"},
      {"sync", "live", "dir", "--patch-token"},
      {"sync", "live", "dir", "--connections", "0"},
      {"sync", "live", "dir", "--connections=33"},
      {"sync", "live", "dir", "--connections", "four"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    SCOPED_TRACE("ostrevan-patcher" + shown);
    ToolResult r = tool(args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err.rfind("ostrevan-patcher: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nusage: ostrevan-patcher"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // Without a server anywhere there is nothing to talk to.
  ToolResult r = runTool({patcherTool(), "status"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("OSTREVAN_PATCHER_URL"), std::string::npos) << r.err;

  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"sync", "--help"}}) {
    ToolResult h = runTool(with({patcherTool()}, args));
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_EQ(h.out.rfind("usage: ostrevan-patcher", 0), 0u) << h.out;
    EXPECT_EQ(h.err, "");
  }
}

TEST_F(PatcherCli, FailuresExitOneWithOneLine) {
  std::string dir = tmp_ / "game";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      {"wrong token", {"status"}, {"OSTREVAN_PATCHER_TOKEN=wrong"}, "ostrevan-patcher: patcher GET /v1/admin/status: 40"},
      {"untrusted server", {"status"}, {"OSTREVAN_PATCHER_CA="}, "ostrevan-patcher: patcher GET /v1/admin/status: "},
      {"missing CA file", {"--ca", tmp_ / "none.pem", "status"}, {}, "ostrevan-patcher: open "},
      {"unknown channel", {"sync", "nosuch", dir}, {}, "ostrevan-patcher: not found on the patcher\n"},
      {"unknown build", {"set-channel", "live", "9.9"}, {}, "ostrevan-patcher: build 9.9 is not on the server"},
      {"missing folder", {"publish", tmp_ / "none", "1.0", "game"}, {}, "ostrevan-patcher: stat "},
      {"executable not in the build", {"publish", tmp_.path(), "1.0", "game"}, {}, "ostrevan-patcher: \"game\" is not a file of "},
      {"missing launcher file", {"set-launcher", tmp_ / "none.exe"}, {}, "ostrevan-patcher: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = tool(c.args, c.env);
    expectOneErrorLine(r);
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir)) << "a failed sync created the folder";
  EXPECT_EQ(status()["blobs"], 0) << "a failed command uploaded something";
}

TEST_F(PatcherCli, OptionsOverrideTheEnvironment) {
  // The right token on the command line wins over a wrong one in the environment ...
  ToolResult r = tool({"--token", server_.token(), "status"}, {"OSTREVAN_PATCHER_TOKEN=wrong"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // ... and a wrong one on the command line over the right one.
  expectOneErrorLine(tool({"status", "--token=wrong"}));
  // The server and CA come from options alone when the environment has none.
  r = runTool({patcherTool(), "--server", server_.base(), "--token", server_.token(), "--ca", server_.caFile(),
               "status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(nlohmann::json::parse(r.out, nullptr, false).is_object()) << r.out;
}

TEST_F(PatcherCli, PublishSetChannelSyncRoundTrip) {
  std::mt19937_64 rng(7);
  const std::string shared = randomBytes(rng, 70000);
  const std::map<std::string, std::string> tree = {
      {"bin/game", "#!/bin/sh\necho ostrevan\n"},
      {"data/a.pak", shared},
      {"data/copy/a.pak", shared},  // identical content: one blob
      {"data/levels/deep/one.lvl", randomBytes(rng, 1500000)},
      {"data.pak", randomBytes(rng, 33000)},  // sorts before the folder "data/"
      {"empty.dat", ""},
      {"notes/\xc3\xa9t\xc3\xa9.txt", "summer notes\n"},
  };
  std::string src = tmp_ / "build";
  writeTree(src, tree);
#ifndef _WIN32
  ::chmod((src + "/bin/game").c_str(), 0755);
#endif

  std::int64_t total = 0;
  for (const auto& [path, content] : tree) total += std::int64_t(content.size());
  ToolResult r = tool({"publish", src, "1.0", "bin/game"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, format("patcher: build 1.0 has 7 files (%.1f MB); sent 6 new (%.1f MB)\n", double(total) / 1e6,
                          double(total - std::int64_t(shared.size())) / 1e6));

  ASSERT_FALSE(files::writeFile(tmp_ / "server.cfg", "[accounts]\nurl = https://127.0.0.1:1\n"));
  ASSERT_FALSE(files::writeFile(tmp_ / "cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  r = tool({"set-channel", "live", "1.0", "--server-config", tmp_ / "server.cfg", "--ca-cert", tmp_ / "cert.pem"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::string dest = tmp_ / "installed/game";
  r = tool({"sync", "live", dest});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "") << "no progress bar without a terminal";
  EXPECT_EQ(r.out, format("live: build 1.0 is in %s (7 files fetched, %.1f MB)\n", dest, double(total) / 1e6));

  std::map<std::string, std::string> got = readTree(dest);
  ASSERT_EQ(got.count(patcher::kMarkerName), 1u);
  got.erase(patcher::kMarkerName);
  EXPECT_TRUE(got == tree) << "the synced folder differs from the published tree";
#ifndef _WIN32
  // Windows files have no execute bits to keep.
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/bin/game").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
#endif
  std::optional<patcher::Manifest> marker = patcher::Installed(dest);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, "1.0");
  EXPECT_EQ(marker->exe, "bin/game");
  EXPECT_EQ(marker->files.size(), 7u);

  r = tool({"sync", "live", dest, "--verify"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("nothing to fetch"), std::string::npos) << r.out;

  // The same tree again: the server has every blob.
  r = tool({"publish", src, "1.1", "bin/game"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("has 7 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; sent 0 new (0.0 MB)\n"), std::string::npos) << r.out;

  // Moving the channel keeps what the options set before.
  r = tool({"set-channel", "live", "1.1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  nlohmann::json s = status();
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["channels"]["live"]["version"], "1.1");
  EXPECT_EQ(s["channels"]["live"]["server_config"], "[accounts]\nurl = https://127.0.0.1:1\n");
  EXPECT_EQ(s["channels"]["live"]["ca_cert"], "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  std::vector<std::string> versions;
  for (const auto& m : s["manifests"]) {
    versions.push_back(m["version"]);
    EXPECT_EQ(m["files"], 7);
    EXPECT_EQ(m["size"], total);
  }
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0", "1.1"}));
  EXPECT_FALSE(s.contains("launcher"));

  const std::string launcher = randomBytes(rng, 200000);
  ASSERT_FALSE(files::writeFile(tmp_ / "launcher.exe", launcher));
  r = tool({"set-launcher", tmp_ / "launcher.exe"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  s = status();
  EXPECT_EQ(s["launcher"]["sha256"], sha256Hex(launcher));
  EXPECT_EQ(s["launcher"]["size"], launcher.size());
  EXPECT_EQ(s["blobs"], 7);  // six of the build and the launcher

  // A build nobody points at, with a blob of its own, and the unused 1.0.
  ASSERT_FALSE(files::writeFile(src + "/extra.bin", randomBytes(rng, 5000)));
  r = tool({"publish", src, "2.0", "bin/game"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = tool({"gc", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "deleted 2 manifests and 1 blob\n");
  s = status();
  ASSERT_EQ(s["manifests"].size(), 1u);
  EXPECT_EQ(s["manifests"][0]["version"], "1.1");
  EXPECT_EQ(s["launcher"]["sha256"], sha256Hex(launcher)) << "gc kept the launcher";

  // What gc left is still a complete build.
  std::string fresh = tmp_ / "fresh";
  r = tool({"sync", "live", fresh});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  got = readTree(fresh);
  got.erase(patcher::kMarkerName);
  EXPECT_TRUE(got == tree);
  EXPECT_EQ(patcher::Installed(fresh)->version, "1.1");
}

// Launcher builds by platform: each --platform its own entry of "launchers"
// beside "launcher", all kept when the channel moves and by gc, and a
// replaced build's blob left to gc.
// Large files published with their chunks: an edit sends and fetches the
// chunks around it; published without whole blobs, the build still installs
// fresh (chunk by chunk) and survives gc, and only a sync that will not read
// chunks is left without a way to get it.
TEST_F(PatcherCli, ChunkedPublishAndSync) {
  std::mt19937_64 rng(19);
  std::map<std::string, std::string> tree = {{"game", "#!/bin/sh\n"}, {"data/big.pak", randomBytes(rng, 20 << 20)}};
  const std::string src = tmp_ / "build";
  writeTree(src, tree);
  ToolResult r = tool({"publish", src, "1.0", "game"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(tool({"set-channel", "live", "1.0"}).exitCode, 0);
  const std::string dest = tmp_ / "installed";
  ASSERT_EQ(tool({"sync", "live", dest}).exitCode, 0);

  // One byte changes: a few MB go up and come down, not 20.
  tree["data/big.pak"][7 << 20] ^= 1;
  writeTree(src, tree);
  r = tool({"publish", src, "2.0", "game", "--chunks-only"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  double sent = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "patcher: build 2.0 has 2 files (%*f MB); sent %*d new (%lf MB)", &sent), 1)
      << r.out;
  EXPECT_LT(sent, 8.5) << r.out;
  ASSERT_EQ(tool({"set-channel", "live", "2.0"}).exitCode, 0);
  r = tool({"sync", "live", dest});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  double fetched = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), ("live: build 2.0 is in " + dest + " (1 file fetched, %lf MB)").c_str(), &fetched),
            1)
      << r.out;
  EXPECT_GT(fetched, 0.2);
  EXPECT_LT(fetched, 8.5);
  std::map<std::string, std::string> got = readTree(dest);
  got.erase(patcher::kMarkerName);
  EXPECT_TRUE(got == tree);

  // The old build goes; the new one, without its whole blob, installs fresh.
  r = tool({"gc", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string fresh = tmp_ / "fresh";
  r = tool({"sync", "live", fresh});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  got = readTree(fresh);
  got.erase(patcher::kMarkerName);
  EXPECT_TRUE(got == tree);
  r = tool({"sync", "live", tmp_ / "whole", "--no-chunks"});
  expectOneErrorLine(r);
  EXPECT_NE(r.err.find("data/big.pak: download"), std::string::npos) << r.err;
}

// publish refuses, naming the path and before any blob goes up, a build some
// player's sync could not write; the longest name a sync can write publishes
// and syncs. Names Windows cannot hold (which Windows cannot make either)
// publish only with --linux-only.
TEST_F(PatcherCli, PublishRefusesNamesAPlayerCannotHold) {
  const std::string longest(patcher::kMaxNameBytes, 'n');
  struct Case {
    std::string bad;  // the path the error names
    std::vector<std::string> paths;
    bool windowsOnly;  // published with --linux-only
  };
  const std::vector<Case> cases = {
      {longest + "n", {longest + "n"}, false},
      {std::string(240, 'n'), {std::string(240, 'n')}, false},
#ifndef _WIN32
      {"data/CON.pak", {"data/CON.pak"}, true},
      {"Aux .txt", {"Aux .txt"}, true},
      {"notes.", {"notes."}, true},
      {"dir /x", {"dir /x"}, true},
      {"a*b", {"a*b"}, true},
      {"Data/foo.pak", {"Data/Foo.pak", "Data/foo.pak"}, true},
      {"data", {"Data/a", "data/b"}, true},
#endif
  };
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    const std::string src = tmp_ / format("build%d", ++version);
    std::map<std::string, std::string> tree = {{"game", "g"}};
    for (const std::string& p : c.paths) tree[p] = p;
    writeTree(src, tree);
    const nlohmann::json before = status()["blobs"];
    ToolResult r = tool({"publish", src, format("%d", version), "game"});
    expectOneErrorLine(r);
    EXPECT_EQ(r.err.rfind(format("ostrevan-patcher: cannot publish %q", c.bad), 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("--linux-only") != std::string::npos, c.windowsOnly) << r.err;
    EXPECT_EQ(status()["blobs"], before) << "a refused build uploaded something";
    r = tool({"publish", src, format("%d", version), "game", "--linux-only"});
    if (c.windowsOnly) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
    } else {
      expectOneErrorLine(r);
      EXPECT_NE(r.err.find("longer than"), std::string::npos) << r.err;
    }
  }

  // The longest name, in a build for every player: published and synced.
  const std::map<std::string, std::string> tree = {{"game", "g"}, {longest, "the longest name"}};
  writeTree(tmp_ / "longest", tree);
  ToolResult r = tool({"publish", tmp_ / "longest", "longest", "game"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(tool({"set-channel", "live", "longest"}).exitCode, 0);
  const std::string dest = tmp_ / "installed";
  r = tool({"sync", "live", dest});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> got = readTree(dest);
  got.erase(patcher::kMarkerName);
  EXPECT_TRUE(got == tree);
}

// A Windows launcher build without a signature is published all the same,
// with a warning; other platforms' builds and signed programs get none.
TEST_F(PatcherCli, SetLauncherWarnsOfAnUnsignedWindowsProgram) {
  writeTree(tmp_ / "build", {{"game", "game"}});
  ASSERT_EQ(tool({"publish", tmp_ / "build", "1.0", "game"}).exitCode, 0);
  ASSERT_EQ(tool({"set-channel", "live", "1.0"}).exitCode, 0);
  ASSERT_FALSE(files::writeFile(tmp_ / "unsigned.exe", peImage()));
  ASSERT_FALSE(files::writeFile(tmp_ / "signed.exe", peImage({.certificate = true})));
  ASSERT_FALSE(files::writeFile(tmp_ / "script", "#!/bin/sh\n"));
  struct Case {
    std::vector<std::string> args;
    std::string warning;  // empty: none
  };
  const std::string unsignedWarning = "ostrevan-patcher: warning: " + (tmp_ / "unsigned.exe") + " has no Authenticode signature";
  const Case cases[] = {
      {{"set-launcher", "--platform", "windows-x86_64", tmp_ / "unsigned.exe"}, unsignedWarning},
      {{"set-launcher", tmp_ / "unsigned.exe"}, unsignedWarning},  // the entry older Windows launchers read
      {{"set-launcher", "--platform", "windows-x86_64", tmp_ / "script"}, "is not a Windows program"},
      {{"set-launcher", "--platform", "windows-x86_64", tmp_ / "signed.exe"}, ""},
      {{"set-launcher", "--platform", "linux-x86_64", tmp_ / "script"}, ""},
      {{"set-launcher", "--platform", "linux-x86_64", tmp_ / "unsigned.exe"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1] + " " + c.args[1]);
    ToolResult r = tool(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("launcher "), std::string::npos) << r.out;
    if (c.warning.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  // What was published is the file, signed or not.
  EXPECT_EQ(status()["channels"]["live"]["launchers"]["linux-x86_64"]["sha256"], sha256Hex(peImage()));
}

TEST_F(PatcherCli, SetLauncherByPlatform) {
  writeTree(tmp_ / "build", {{"game", "game"}});
  ASSERT_EQ(tool({"publish", tmp_ / "build", "1.0", "game"}).exitCode, 0);
  ASSERT_EQ(tool({"set-channel", "live", "1.0"}).exitCode, 0);
  const std::map<std::string, std::string> builds = {
      {"windows.exe", "the windows build"}, {"linux", "the linux build"}, {"arm", "the arm build"},
      {"linux2", "the next linux build"}};
  for (const auto& [name, content] : builds) ASSERT_FALSE(files::writeFile(tmp_ / name, content));

  ToolResult r = tool({"set-launcher", tmp_ / "windows.exe"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, format("launcher %s (17 bytes) published\n", sha256Hex("the windows build").substr(0, 12)));
  r = tool({"set-launcher", tmp_ / "linux", "--platform", "linux-x86_64"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, format("launcher %s (15 bytes) published for linux-x86_64\n", sha256Hex("the linux build").substr(0, 12)));
  ASSERT_EQ((r = tool({"set-launcher", tmp_ / "arm", "--platform=linux-aarch64"})).exitCode, 0) << r.err;
  // The channel moves; what was published for the launcher stays.
  ASSERT_EQ((r = tool({"set-channel", "live", "1.0"})).exitCode, 0) << r.err;

  auto launchers = [&] {
    std::map<std::string, std::string> out;
    nlohmann::json live = status()["channels"]["live"];
    if (live.contains("launcher")) out["launcher"] = live["launcher"]["sha256"];
    for (const auto& [platform, l] : live["launchers"].items()) {
      out[platform] = l["sha256"];
      std::int64_t size = -1;
      for (const auto& [name, content] : builds)
        if (sha256Hex(content) == l["sha256"]) size = std::int64_t(content.size());
      EXPECT_EQ(l["size"], size) << platform;
    }
    return out;
  };
  EXPECT_EQ(launchers(), (std::map<std::string, std::string>{{"launcher", sha256Hex("the windows build")},
                                                             {"linux-aarch64", sha256Hex("the arm build")},
                                                             {"linux-x86_64", sha256Hex("the linux build")}}));
  EXPECT_EQ(status()["blobs"], 4);

  // Another build for one platform replaces only that one; gc then takes the old blob alone.
  ASSERT_EQ((r = tool({"set-launcher", tmp_ / "linux2", "--platform", "linux-x86_64"})).exitCode, 0) << r.err;
  ASSERT_EQ((r = tool({"gc", "0"})).exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "deleted 0 manifests and 1 blob\n");
  EXPECT_EQ(launchers(), (std::map<std::string, std::string>{{"launcher", sha256Hex("the windows build")},
                                                             {"linux-aarch64", sha256Hex("the arm build")},
                                                             {"linux-x86_64", sha256Hex("the next linux build")}}));
}

}  // namespace
}  // namespace ost::testing
