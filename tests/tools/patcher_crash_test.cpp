// A sync killed with SIGKILL (on Windows TerminateProcess) at any moment
// leaves a folder that the next sync completes: no file ever holds anything
// but one build's content, the marker vouches only for a complete build, and
// the last sync ends with exactly B.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "patcher/api/client.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "tests/tools/tool_runner.h"

namespace ost::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kExe = "game.bin";
constexpr const char* kDownload = ".download";

// A build as written to disk and as the server describes it.
struct Build {
  std::string version;
  std::map<std::string, std::string> content;  // path -> bytes
  std::vector<patcher::File> files;            // the manifest's list
  std::map<std::string, patcher::File> byPath;
};

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  for (; i < n; i++) s[i] = char(rng());
  return s;
}

// Sizes from empty to a few MiB, most of them small as in a real build.
size_t randomSize(std::mt19937_64& rng, int kind) {
  auto between = [&](size_t lo, size_t hi) { return lo + size_t(rng() % (hi - lo + 1)); };
  switch (kind % 8) {
    case 0: return 0;
    case 1:
    case 2:
    case 3: return between(1, 40000);
    case 4:
    case 5: return between(40001, 600000);
    default: return between(1 << 20, 3 << 20);
  }
}

// Writes the build below root and describes it as ScanDir does.
void materialise(Build& b, const std::string& root) {
  for (const auto& [rel, bytes] : b.content) {
    std::string path = root + "/" + rel;
    ASSERT_FALSE(files::mkdirAll(fs::path(path).parent_path().string()));
    ASSERT_FALSE(files::writeFile(path, bytes));
  }
#ifndef _WIN32
  ::chmod((root + "/" + kExe).c_str(), 0755);
#endif
  patcher::Manifest m;
  ASSERT_FALSE(patcher::ScanDir(root, b.version, kExe, m));
  b.files = m.files;
  for (const patcher::File& f : b.files) b.byPath[f.path] = f;
}

// Every regular file below dir by relative path.
std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(fs::relative(it->path(), dir).generic_string());
  }
  return out;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The kill triggers look into the folder while a sync runs, by listing
// folders alone: on Windows a file that another process holds open cannot be
// replaced by a rename, and a listing by path (under Wine) holds the folder
// against the sync's lock, so either would make the sync fail.
bool listed(const std::string& dir, const std::string& folder, std::vector<std::string>& names) {
  files::Folder top, sub;
  if (files::Folder::open(dir, top)) return false;
  if (folder.empty()) return !top.list(names);
  return !top.sub(folder, false, 0, sub) && !sub.list(names);
}

bool hasDownloadFile(const std::string& dir, const std::vector<std::string>& folders) {
  std::vector<std::string> names;
  for (const std::string& folder : folders) {
    if (!listed(dir, folder, names)) continue;
    for (const std::string& name : names) {
      if (endsWith(name, kDownload)) return true;
    }
  }
  return false;
}

// Whether rel is gone from its folder.
bool gone(const std::string& dir, const std::string& rel) {
  const size_t slash = rel.rfind('/');
  std::vector<std::string> names;
  if (!listed(dir, slash == std::string::npos ? "" : rel.substr(0, slash), names)) return true;
  return std::find(names.begin(), names.end(), rel.substr(slash + 1)) == names.end();
}

// The folder holds exactly the build: its files by hash and size, nothing
// else but the marker, which equals the build's manifest.
void expectExactly(const std::string& dir, const Build& b) {
  SCOPED_TRACE("expecting exactly build " + b.version);
  std::vector<std::string> want, got = listFiles(dir);
  for (const patcher::File& f : b.files) want.push_back(f.path);
  want.push_back(patcher::kMarkerName);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (const patcher::File& f : b.files) {
    std::string hash;
    std::int64_t size = -1;
    EXPECT_FALSE(patcher::HashFile(dir + "/" + f.path, hash, size)) << f.path;
    EXPECT_EQ(hash, f.sha256) << f.path;
    EXPECT_EQ(size, f.size) << f.path;
  }
  std::optional<patcher::Manifest> marker = patcher::Installed(dir);
  ASSERT_TRUE(marker) << "no readable marker";
  EXPECT_EQ(marker->version, b.version);
  EXPECT_TRUE(marker->files == b.files) << "the marker lists other files";
#ifndef _WIN32
  // Windows files have no execute bits to keep.
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/" + kExe).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u) << "the executable lost its execute bits";
#endif
}

enum class Stage { Untouched, Partway, FilesDone, MarkerTorn, Complete };

// Checks what a killed sync from a to b left and tells how far it got.
Stage inspect(const std::string& dir, const Build& a, const Build& b) {
  bool moved = false;  // some file already differs from a
  bool downloading = false;
  std::map<std::string, std::string> hashes;
  for (const std::string& rel : listFiles(dir)) {
    if (rel == patcher::kMarkerName) continue;
    if (endsWith(rel, kDownload)) {
      // TARGET.<8 random letters>.download
      std::string target = rel.substr(0, rel.size() - std::strlen(kDownload));
      target = target.size() > 9 ? target.substr(0, target.size() - 9) : "";
      EXPECT_TRUE(a.byPath.count(target) || b.byPath.count(target)) << "stray " << rel;
      moved = downloading = true;
      continue;
    }
    // The marker's next content, not yet in its place.
    if (rel.rfind(std::string(".") + patcher::kMarkerName + ".", 0) == 0 && endsWith(rel, ".tmp")) continue;
    std::string hash;
    std::int64_t size = 0;
    EXPECT_FALSE(patcher::HashFile(dir + "/" + rel, hash, size)) << rel;
    auto inA = a.byPath.find(rel), inB = b.byPath.find(rel);
    bool isA = inA != a.byPath.end() && inA->second.sha256 == hash;
    bool isB = inB != b.byPath.end() && inB->second.sha256 == hash;
    EXPECT_TRUE(isA || isB) << rel << " holds neither build's content (" << size << " bytes)";
    if (!isA) moved = true;
    hashes[rel] = hash;
  }
  for (const auto& [path, f] : a.byPath) {
    if (!hashes.count(path)) moved = true;  // already deleted as stale
  }

  std::optional<patcher::Manifest> marker = patcher::Installed(dir);
  if (!marker) {
    // The marker takes its place whole: no kill may leave it unreadable.
    ADD_FAILURE() << "no readable marker";
    return Stage::MarkerTorn;
  }
  bool allB = !downloading && hashes.size() == b.files.size() &&
              std::all_of(b.files.begin(), b.files.end(), [&](const patcher::File& f) { return hashes[f.path] == f.sha256; });
  if (marker->version == a.version) {
    // a's marker, or a's marker that no longer vouches for what b replaces:
    // those entries (and b's new paths, kept for a later clean-up) without a hash.
    if (!(marker->files == a.files)) {
      EXPECT_GE(marker->files.size(), a.files.size());
      for (size_t i = 0; i < marker->files.size(); i++) {
        const patcher::File& f = marker->files[i];
        const bool kept = i < a.files.size() && f == a.files[i];
        const bool unvouched = f.sha256.empty() && (i < a.files.size() ? f.path == a.files[i].path : b.byPath.count(f.path));
        EXPECT_TRUE(kept || unvouched) << "the marker of " << a.version << " lists " << f.path;
      }
    }
    // Whatever the kill left, the next plan fetches exactly what is not b's.
    patcher::Manifest mb;
    mb.version = b.version;
    mb.exe = kExe;
    mb.files = b.files;
    patcher::PlanResult plan;
    EXPECT_FALSE(patcher::Plan(mb, dir, false, plan));
    std::set<std::string> planned, wrong;
    for (const patcher::File& f : plan.files) planned.insert(f.path);
    for (const patcher::File& f : b.files) {
      if (hashes[f.path] != f.sha256) wrong.insert(f.path);
    }
    EXPECT_EQ(planned, wrong) << "the plan after the kill";
    if (allB) return Stage::FilesDone;
    return moved ? Stage::Partway : Stage::Untouched;
  }
  EXPECT_EQ(marker->version, b.version) << "the marker names an unknown build";
  EXPECT_TRUE(marker->files == b.files) << "marker of " << b.version << " with other files";
  // The marker vouches for b: every file must be b's and nothing else left.
  EXPECT_TRUE(allB) << "the marker names " << b.version << " but the files are not all b's";
  return Stage::Complete;
}

std::uint64_t chooseSeed() {
  if (const char* s = std::getenv("OST_CRASH_SEED")) return std::strtoull(s, nullptr, 10);
  return std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
}

TEST(PatcherCrash, KilledSyncsAlwaysLeaveAConsistentFolder) {
  const std::uint64_t seed = chooseSeed();
  std::printf("crash test seed %llu (replay with OST_CRASH_SEED=%llu)\n", (unsigned long long)seed,
              (unsigned long long)seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  DevServerProcess server;
  ASSERT_EQ(server.failure(), "");
  TempDir tmp;
  auto tool = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {patcherTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, server.env());
  };

  // Build a: 40 files in a few folders. Build b: 12 of them changed (about
  // half keeping their size), 5 removed, 6 added (one a copy of a kept file).
  static const char* const kFolders[] = {"", "data/", "data/maps/", "sound/fx/", "video/"};
  Build a{"A"}, b{"B"};
  std::vector<std::string> paths = {kExe};
  a.content[kExe] = randomBytes(rng, 300000);
  for (int i = 1; i < 40; i++) {
    std::string path = kFolders[i % 5] + format("file%02d.dat", i);
    a.content[path] = randomBytes(rng, randomSize(rng, i));
    paths.push_back(path);
  }
  b.content = a.content;
  std::shuffle(paths.begin() + 1, paths.end(), rng);
  std::vector<std::string> changed(paths.begin(), paths.begin() + 12);  // kExe is among them
  std::vector<std::string> removed(paths.begin() + 12, paths.begin() + 17);
  for (size_t i = 0; i < changed.size(); i++) {
    size_t oldSize = a.content[changed[i]].size();
    size_t size = i % 2 == 0 && oldSize > 0 ? oldSize : randomSize(rng, int(rng() % 8));
    b.content[changed[i]] = randomBytes(rng, size);
  }
  for (const std::string& p : removed) b.content.erase(p);
  for (int i = 0; i < 5; i++) b.content[format("added/new%02d.dat", i)] = randomBytes(rng, randomSize(rng, i + 3));
  b.content["added/copy.dat"] = a.content[paths[20]];
  materialise(a, tmp / "a");
  materialise(b, tmp / "b");
  // The folders a sync writes in ("" the top), which the kill triggers list.
  std::set<std::string> folderSet;
  for (const Build* build : {&a, &b}) {
    for (const auto& [path, bytes] : build->content) {
      const size_t slash = path.rfind('/');
      folderSet.insert(slash == std::string::npos ? "" : path.substr(0, slash));
    }
  }
  const std::vector<std::string> folders(folderSet.begin(), folderSet.end());
  ASSERT_FALSE(::testing::Test::HasFailure());

  for (const auto& args : std::vector<std::vector<std::string>>{{"publish", tmp / "a", "A", kExe},
                                                                {"publish", tmp / "b", "B", kExe},
                                                                {"set-channel", "previous", "A"},
                                                                {"set-channel", "live", "B"}}) {
    ToolResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
  }

  // One undisturbed pass each way gives the length of a sync from a to b,
  // which the kill times below are spread over.
  const std::string dir = tmp / "game";
  auto syncTo = [&](const char* channel, const Build& want) {
    ToolResult r = tool({"sync", channel, dir});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectExactly(dir, want);
  };
  syncTo("previous", a);
  Clock::time_point start = Clock::now();
  syncTo("live", b);
  const auto full = Clock::now() - start;
  syncTo("previous", a);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Kills rotate over three moments: at a random time in the first half of
  // a sync (start-up, planning, first downloads), just after a ".download"
  // file appeared (mid-file), and just after the first file that b removed
  // went (the downloads are over: stale files, the disk flush, the marker).
  const int kRuns = 27;
  std::map<Stage, int> stages;
  int finishedAlone = 0;
  auto fraction = [&](double lo, double hi) {
    std::uniform_real_distribution<double> d(lo, hi);
    return std::chrono::duration_cast<Clock::duration>(full * d(rng));
  };
  for (int run = 0; run < kRuns && !::testing::Test::HasFailure(); run++) {
    SCOPED_TRACE("kill " + std::to_string(run));
    const int moment = run % 3;
    Clock::duration delay = moment == 0 ? fraction(0, 0.5) : moment == 1 ? fraction(0, 0.02) : fraction(0, 0.1);
    std::function<bool()> trigger;
    if (moment == 1) trigger = [&] { return hasDownloadFile(dir, folders); };
    if (moment == 2) trigger = [&] {
      return std::any_of(removed.begin(), removed.end(), [&](const std::string& p) { return gone(dir, p); });
    };

#ifdef _WIN32
    // Wine keeps the sockets and threads of a killed program in its server,
    // and a hundred kills of several connections each slow every other
    // program under it until their requests time out: one connection, as
    // many as a sync used before it fetched ahead.
    pid_t pid = spawnTool({patcherTool(), "sync", "live", dir, "--connections", "1"}, server.env(), "", tmp / "sync.err");
#else
    pid_t pid = spawnTool({patcherTool(), "sync", "live", dir}, server.env(), "", tmp / "sync.err");
#endif
    ASSERT_GT(pid, 0);
    Clock::time_point began = Clock::now(), killAt = began + delay;
    bool armed = !trigger;
    int exitCode = -1;  // stays -1 when the kill ended it
    for (;;) {
      if (waitTool(pid, std::chrono::milliseconds(0), exitCode)) break;
      Clock::time_point now = Clock::now();
      if (!armed && trigger()) {
        armed = true;
        killAt = now + delay;
      }
      if ((armed && now >= killAt) || now - began > std::chrono::seconds(30)) {
        exitCode = killTool(pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (exitCode != -1) {
      finishedAlone++;
      EXPECT_EQ(exitCode, 0) << "a sync failed on its own: " << slurp(tmp / "sync.err");
    }

    Stage stage = inspect(dir, a, b);
    stages[stage]++;
    if (stage == Stage::MarkerTorn) {
      // The files are all b's by then; a sync only has to write the marker.
      syncTo("live", b);
      stage = Stage::Complete;
    }
    // Go back to a so that the next kills hit a whole sync again.
    if (stage == Stage::Complete) syncTo("previous", a);
  }
  std::printf("%d kills: %d before any change, %d part-way, %d with all files in place before the marker, "
              "%d during the marker, %d after the end (%d ended alone); an undisturbed sync took %lld ms\n",
              kRuns, stages[Stage::Untouched], stages[Stage::Partway], stages[Stage::FilesDone],
              stages[Stage::MarkerTorn], stages[Stage::Complete], finishedAlone,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(full).count());
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_GT(stages[Stage::Partway], 0) << "no kill landed while files were being replaced";

  syncTo("live", b);
}

}  // namespace
}  // namespace ost::testing
