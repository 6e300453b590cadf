#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <filesystem>

#include "patcher/api/client.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tests/testing/tempdir.h"

namespace ost::patcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

File fileOf(const std::string& path, const std::string& content) {
  return File{path, std::int64_t(content.size()), sha256Hex(content)};
}

void put(const std::string& dir, const std::string& rel, const std::string& content) {
  ASSERT_FALSE(files::mkdirAll(fs::path(dir + "/" + rel).parent_path().string()));
  ASSERT_FALSE(files::writeFile(dir + "/" + rel, content));
}

std::vector<std::string> paths(const PlanResult& p) {
  std::vector<std::string> out;
  for (const File& f : p.files) out.push_back(f.path);
  return out;
}

// A folder holding a three-file build with its marker.
struct Installed3 {
  TempDir dir;
  Manifest m;
  Installed3() {
    m.version = "1";
    m.exe = "bin/game";
    m.filesNull = false;
    for (auto [p, c] : {std::pair{"bin/game", "#!game"}, {"data/a.pak", "aaaa"}, {"data/b.pak", "bbbbbbbb"}}) {
      put(dir.path(), p, c);
      m.files.push_back(fileOf(p, c));
    }
    EXPECT_FALSE(files::writeFile(dir.path() + "/" + kMarkerName, encodeMarker(m)));
  }
};

TEST(Plan, EmptyFolderNeedsEverything) {
  TempDir d;
  Manifest m;
  m.version = "1";
  m.files = {fileOf("a", "1"), fileOf("b/c", "22"), fileOf("b/d", "")};
  PlanResult p;
  ASSERT_FALSE(Plan(m, d.path() + "/not-there", false, p));
  EXPECT_EQ(paths(p), (std::vector<std::string>{"a", "b/c", "b/d"}));
  EXPECT_EQ(p.total, 3);
}

TEST(Plan, MarkerIsTrustedUnlessVerifying) {
  Installed3 inst;
  PlanResult p;
  ASSERT_FALSE(Plan(inst.m, inst.dir.path(), false, p));
  EXPECT_TRUE(p.files.empty());

  // Same size, other bytes: only a verify pass notices.
  put(inst.dir.path(), "data/a.pak", "AAAA");
  ASSERT_FALSE(Plan(inst.m, inst.dir.path(), false, p));
  EXPECT_TRUE(p.files.empty());
  ASSERT_FALSE(Plan(inst.m, inst.dir.path(), true, p));
  EXPECT_EQ(paths(p), std::vector<std::string>{"data/a.pak"});
  EXPECT_EQ(p.total, 4);

  // A truncated file is needed either way.
  put(inst.dir.path(), "data/b.pak", "bbb");
  for (bool verify : {false, true}) {
    ASSERT_FALSE(Plan(inst.m, inst.dir.path(), verify, p));
    EXPECT_EQ(paths(p).back(), "data/b.pak");
  }
}

TEST(Plan, FileUnknownToMarkerIsHashed) {
  Installed3 inst;
  Manifest next = inst.m;
  next.version = "2";
  // Right content already present but the marker knows another hash for it.
  put(inst.dir.path(), "data/new.pak", "new!");
  next.files.push_back(fileOf("data/new.pak", "new!"));
  next.files.push_back(fileOf("data/other.pak", "four"));
  put(inst.dir.path(), "data/other.pak", "FOUR");
  PlanResult p;
  ASSERT_FALSE(Plan(next, inst.dir.path(), false, p));
  EXPECT_EQ(paths(p), std::vector<std::string>{"data/other.pak"});
}

// The marker vouches for a file by its path wherever it lists it: in the
// manifest's order, in another, or twice, when its last listing counts.
TEST(Plan, MarkerVouchesByPathInAnyOrder) {
  Installed3 inst;
  // The size of the manifest's file, other bytes: kept only on the marker's word.
  put(inst.dir.path(), "data/a.pak", "AAAA");
  const File game = inst.m.files[0], a = inst.m.files[1], b = inst.m.files[2];
  File aOld = a;
  aOld.sha256 = sha256Hex("old!");
  const File gone{"data/gone.pak", 1, sha256Hex("g")};
  const std::vector<std::string> none, justA{"data/a.pak"};
  struct Case {
    std::vector<File> listed;
    std::vector<std::string> planned;
  };
  const Case cases[] = {
      {{game, a, b}, none},
      {{b, a, game}, none},
      {{game, aOld, b}, justA},
      {{b, aOld, game}, justA},
      {{game, b, gone}, justA},
      {{game, b}, justA},
      {{game, a, b, aOld}, justA},
      {{game, aOld, b, a}, none},
      {{game, a, b, gone}, none},
  };
  for (const Case& c : cases) {
    Manifest marker = inst.m;
    marker.files = c.listed;
    ASSERT_FALSE(files::writeFile(inst.dir.path() + "/" + kMarkerName, encodeMarker(marker)));
    PlanResult p;
    ASSERT_FALSE(Plan(inst.m, inst.dir.path(), false, p));
    std::string listed;
    for (const File& f : c.listed) listed += f.path + (f.sha256 == aOld.sha256 ? " (old) " : " ");
    EXPECT_EQ(paths(p), c.planned) << listed;
  }
}

// A file that is also the folder of another entry is refused wherever the
// entries of that folder stand, and the first entry below it is named.
TEST(Plan, FileThatIsAlsoAFolderAmongManyEntries) {
  const std::string good = sha256Hex("x");
  struct Case {
    std::vector<std::string> paths;
    std::string bad;
  };
  const Case cases[] = {
      {{"d/e/1", "d/e/2", "d/e/3", "d"}, "d/e/1"},
      {{"x/1", "d/e/1", "d/e/2", "d/e"}, "d/e/1"},
      {{"d/1", "d/2", "e/1", "e/2", "d/2/f"}, "d/2/f"},
      {{"a/1", "b/1", "a/2", "a"}, "a/1"},
      {{"a/1", "a/2", "b/c/1", "b/c/2", "b/c/3", "b/c/3/x"}, "b/c/3/x"},
  };
  for (const Case& c : cases) {
    TempDir d;
    Manifest m;
    m.version = "9";
    for (const std::string& p : c.paths) m.files.push_back(File{p, 1, good});
    PlanResult p;
    Error err = Plan(m, d.path() + "/game", false, p);
    ASSERT_TRUE(err) << c.bad;
    EXPECT_EQ(err.text(), "the manifest of 9 has a bad entry \"" + c.bad + "\"");
  }
  // Many entries of a few folders, none of them a file: fine.
  Manifest m;
  m.version = "9";
  for (int i = 0; i < 300; i++) m.files.push_back(File{format("d%d/s%d/f%d", i / 100, i / 10 % 10, i), 1, good});
  TempDir d;
  PlanResult p;
  ASSERT_FALSE(Plan(m, d.path() + "/game", false, p));
  EXPECT_EQ(p.files.size(), 300u);
}

TEST(Plan, BadEntriesAreRefusedBeforeTouchingTheDisk) {
  const std::string good = sha256Hex("x");
  struct Case {
    File entry;
    std::string message;
  };
  const Case cases[] = {
      {{"../escape", 1, good}, R"(the manifest of 9 has a bad entry "../escape")"},
      {{"a/../../b", 1, good}, R"(the manifest of 9 has a bad entry "a/../../b")"},
      {{"/etc/passwd", 1, good}, R"(the manifest of 9 has a bad entry "/etc/passwd")"},
      {{"a//b", 1, good}, R"(the manifest of 9 has a bad entry "a//b")"},
      {{"a\\b", 1, good}, R"(the manifest of 9 has a bad entry "a\\b")"},
      {{"c:x", 1, good}, R"(the manifest of 9 has a bad entry "c:x")"},
      {{"a\x01\"b", 1, good}, R"(the manifest of 9 has a bad entry "a\x01\"b")"},
      {{std::string(241, 'p'), 1, good}, "the manifest of 9 has a bad entry \"" + std::string(241, 'p') + "\""},
      {{"ok", 1, good.substr(1)}, R"(the manifest of 9 has a bad entry "ok")"},
      {{"ok", 1, std::string(64, 'A')}, R"(the manifest of 9 has a bad entry "ok")"},
      // Listed twice, of a negative size, beyond any disk, named like the
      // sync's own files, or a file that is also the folder of another.
      {{"fine", 1, good}, R"(the manifest of 9 has a bad entry "fine")"},
      {{"neg", -1, good}, R"(the manifest of 9 has a bad entry "neg")"},
      {{"huge", std::int64_t(1) << 62, good}, R"(the manifest of 9 has a bad entry "huge")"},
      {{".ostrevan-installed.json", 1, good}, R"(the manifest of 9 has a bad entry ".ostrevan-installed.json")"},
      {{"data/pak.download", 1, good}, R"(the manifest of 9 has a bad entry "data/pak.download")"},
      {{"..ostrevan-installed.json.x1.tmp", 1, good}, R"(the manifest of 9 has a bad entry "..ostrevan-installed.json.x1.tmp")"},
      {{"fine/inside", 1, good}, R"(the manifest of 9 has a bad entry "fine/inside")"},
  };
  for (const Case& c : cases) {
    TempDir d;
    const std::string folder = d.path() + "/game";
    Manifest m;
    m.version = "9";
    m.files = {fileOf("fine", "x"), c.entry};
    PlanResult p;
    Error err = Plan(m, folder, false, p);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.text(), c.message);
    EXPECT_TRUE(p.files.empty());
    // Sync refuses the same way and writes nothing, not even the folder.
    Client client("https://127.0.0.1:1", nullptr);
    err = client.Sync(Context::Background(), m, folder, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.message);
    EXPECT_FALSE(fs::exists(folder));
  }
}

// Names that Windows cannot hold, or holds as one file, are bad entries there
// and ordinary files on Linux, which holds each of them as it stands.
TEST(Plan, NamesWindowsCannotHoldOrFindsIgnoringCase) {
  const std::string good = sha256Hex("x");
  const std::vector<std::vector<std::string>> manifests = {
      {"fine", "CON"},          {"fine", "data/nul.txt"}, {"fine", "Aux .pak"},     {"fine", "com1"},
      {"fine", "LPT9.log"},     {"fine", "COM\u00b9"},   {"fine", "dir./x"},       {"fine", "trailing "},
      {"fine", "a<b"},          {"fine", "a>b"},          {"fine", "a\"b"},        {"fine", "a|b"},
      {"fine", "what?"},        {"fine", "star*"},
      // One file on Windows: twice listed, a file that is a folder, the sync's own names.
      {"fine", "FINE"},         {"Data/a", "data/A"},     {"fine", "Fine/x"},       {"fine", ".OSTREVAN-installed.json"},
      {"fine", "pak.DOWNLOAD"}, {"\u00c9t\u00e9", "\u00e9T\u00c9"},
  };
  for (const auto& names : manifests) {
    TempDir d;
    const std::string folder = d.path() + "/game";
    Manifest m;
    m.version = "9";
    for (const std::string& n : names) m.files.push_back(File{n, 1, good});
    PlanResult p;
    Error err = Plan(m, folder, false, p);
#ifdef _WIN32
    ASSERT_TRUE(err) << names[1];
    EXPECT_EQ(err.text(), format("the manifest of 9 has a bad entry %q", names[1]));
    EXPECT_TRUE(p.files.empty());
#else
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(p.files.size(), names.size()) << names[1];
#endif
    // The Windows rules, wherever the test runs.
    err = CheckManifest(m, NameCase::Ignore, true);
    ASSERT_TRUE(err) << names[1];
    EXPECT_EQ(err.text(), format("the manifest of 9 has a bad entry %q", names[1]));
    EXPECT_FALSE(CheckManifest(m, NameCase::Exact, false)) << names[1];
  }
  // Names close to a device's are ordinary files everywhere.
  Manifest m;
  m.version = "9";
  for (const char* n : {"CONSOLE", "con2", "COM10", "LPT", "nul_", "a.b.c", ".hidden", "Com1x"})
    m.files.push_back(File{n, 1, good});
  PlanResult p;
  TempDir d;
  ASSERT_FALSE(Plan(m, d.path() + "/game", false, p));
  EXPECT_EQ(p.files.size(), m.files.size());
  EXPECT_FALSE(CheckManifest(m, NameCase::Ignore, true));
}

TEST(ScanDir, SortsBytewiseAndTakesEverything) {
  TempDir d;
  put(d.path(), "a/b", "1");
  put(d.path(), "a.txt", "2");
  put(d.path(), "Z", "3");
  put(d.path(), ".hidden", "4");
  put(d.path(), "twin1", "same");
  put(d.path(), "twin2", "same");
  put(d.path(), "x/y/z.download", "");
  Manifest m;
  ASSERT_FALSE(ScanDir(d.path(), "v1", "a/b", m));
  std::vector<std::string> got;
  for (const File& f : m.files) got.push_back(f.path);
  EXPECT_EQ(got, (std::vector<std::string>{".hidden", "Z", "a.txt", "a/b", "twin1", "twin2", "x/y/z.download"}));
  EXPECT_EQ(m.version, "v1");
  EXPECT_EQ(m.exe, "a/b");
  EXPECT_EQ(m.files[4].sha256, m.files[5].sha256);
  EXPECT_EQ(m.files[4].size, 4);
  EXPECT_FALSE(m.created.isZero());
  EXPECT_EQ(m.created.offset, 0);
}

#ifndef _WIN32  // an unreadable folder is shown by another account, through fork and setuid
TEST(ScanDir, WalkErrorEndsTheScan) {
  TempDir d;
  ::chmod(d.path().c_str(), 0755);
  put(d.path(), "ok", "1");
  put(d.path(), "locked/secret", "2");
  ::chmod((d.path() + "/locked").c_str(), 0);
  // Root reads every folder, so the scan runs as an unprivileged user.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    Manifest m;
    Error err = ScanDir(d.path(), "v", "ok", m);
    ::_exit(!err ? 1 : err.text() == "open " + d.path() + "/locked: Permission denied" ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: other text, 3: could not drop privileges";
}
#endif

}  // namespace
}  // namespace ost::patcher
