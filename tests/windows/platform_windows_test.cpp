// The Windows twins of the platform layer on their own: SHA-256 and random
// bytes from BCrypt against known answers, and files and folders on handles,
// names opened relative to an open folder (nt_windows.cpp, folder_windows.cpp).
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/text_windows.h"
#include "platform/thread.h"
#include "tests/testing/tempdir.h"
#include "tests/windows/junction.h"

namespace ost {
namespace {

using files::Folder;
using testing::TempDir;

TEST(BCryptSha256, KnownAnswers) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256Hex(c.in), c.want) << c.in.size();
    // The same digest fed in uneven pieces.
    Sha256 h;
    for (size_t pos = 0, step = 1; pos < c.in.size(); pos += step, step = step * 3 + 1)
      h.update(c.in.data() + pos, std::min(step, c.in.size() - pos));
    EXPECT_EQ(h.hexDigest(), c.want) << c.in.size();
  }
}

TEST(BCryptRandom, FillsWhatIsAsked) {
  std::set<std::string> seen;
  for (size_t n : {size_t(0), size_t(1), size_t(32), size_t(1 << 20)}) {
    std::string a;
    ASSERT_FALSE(randomBytes(n, a));
    EXPECT_EQ(a.size(), n);
    if (n >= 32) {
      EXPECT_TRUE(seen.insert(a).second) << "the same bytes twice";
      // A megabyte of one byte value would be a source that fills nothing.
      EXPECT_NE(a.find_first_not_of(a[0]), std::string::npos);
    }
  }
}

// Names Windows holds that a narrow code page would not: they must pass
// UTF-8 -> UTF-16 and back unchanged.
const char* const kNames[] = {"plain.txt", "caf\xc3\xa9 \xc3\xbc.bin", "\xe6\x96\x87\xe4\xbb\xb6", ".hidden"};

// Threads nobody joins, many of them ending at once: each runs exactly once
// and the program goes on unharmed (detached std::threads of winpthreads
// could share one record and corrupt the heap).
TEST(DetachedThreads, ManyThatEndAtOnceEachRunOnce) {
  constexpr int kThreads = 2000;
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  std::vector<int> seen(kThreads, 0);
  for (int i = 0; i < kThreads; i++) {
    ASSERT_FALSE(thread::runDetached([&, i] {
      std::lock_guard lock(mu);
      seen[i]++;
      if (++ran == kThreads) cv.notify_all();
    }));
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ran == kThreads; })) << ran;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads);
}

TEST(WindowsFolder, NamesAndContentRoundTrip) {
  TempDir d;
  ASSERT_FALSE(d.path().empty());
  Folder top;
  ASSERT_FALSE(Folder::open(d.path(), top));
  Folder deep;
  ASSERT_FALSE(top.sub("a/b\\c", true, 0777, deep));
  EXPECT_EQ(deep.path(), d.path() + "\\a\\b\\c");
  for (const char* name : kNames) ASSERT_FALSE(deep.writeAtomic(name, std::string("content of ") + name, 0644, true));
  std::vector<std::string> listed;
  ASSERT_FALSE(deep.list(listed));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want(std::begin(kNames), std::end(kNames));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);  // and no temporary file left behind
  for (const char* name : kNames) {
    std::string got;
    ASSERT_FALSE(deep.read(name, got, 1 << 20)) << name;
    EXPECT_EQ(got, std::string("content of ") + name);
    files::Info info;
    ASSERT_FALSE(deep.info(name, info));
    EXPECT_TRUE(info.isFile());
    EXPECT_EQ(info.size, got.size());
    EXPECT_EQ(info.mode, 0644u);
    EXPECT_EQ(info.links, 1u);
  }
  // The same file through the path as it stands: the layer's names are the system's.
  std::string viaPath;
  ASSERT_FALSE(files::readFile(d.path() + "\\a\\b\\c\\" + kNames[1], viaPath));
  EXPECT_EQ(viaPath, std::string("content of ") + kNames[1]);
  // A cap is a cap.
  std::string capped;
  Error err = deep.read(kNames[0], capped, 3);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("is larger than 3 bytes"), std::string::npos) << err.text();
}

TEST(WindowsFolder, RenameReplacesAndRemoveKeepsFolders) {
  TempDir d;
  Folder top;
  ASSERT_FALSE(Folder::open(d.path(), top));
  ASSERT_FALSE(top.writeAtomic("old", "old", 0644, false));
  ASSERT_FALSE(top.writeAtomic("new", "new", 0644, false));
  ASSERT_FALSE(top.rename("new", "old"));
  std::string got;
  ASSERT_FALSE(top.read("old", got, 100));
  EXPECT_EQ(got, "new");
  Folder sub;
  ASSERT_FALSE(top.sub("dir", true, 0777, sub));
  struct {
    const char* name;
    bool removed;
    const char* error;  // part of the error, or null
  } const cases[] = {
      {"old", true, nullptr},
      {"missing", true, nullptr},
      {"dir", false, "is not a file: left in place"},
  };
  for (const auto& c : cases) {
    Error err = top.removeFile(c.name);
    if (c.error) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    }
    files::Info info;
    EXPECT_EQ(bool(top.info(c.name, info)), c.removed) << c.name;
  }
  // A folder goes only as one, and only when empty, as rmdir does; a file never as one.
  ASSERT_FALSE(sub.writeAtomic("inside", "x", 0644, false));
  ASSERT_FALSE(top.writeAtomic("file", "x", 0644, false));
  EXPECT_TRUE(top.removeFolder("file"));
  EXPECT_TRUE(top.removeFolder("dir"));
  ASSERT_FALSE(sub.removeFile("inside"));
  // Closed first: where the file system has no POSIX semantics, a folder
  // still open somewhere keeps its name until the last handle goes.
  sub = Folder();
  EXPECT_FALSE(top.removeFolder("dir"));
  EXPECT_FALSE(top.removeFolder("dir"));  // gone already: fine
  files::Info info;
  Error gone = top.info("dir", info);
  EXPECT_TRUE(is(gone, files::ErrMissing)) << gone.text();
  EXPECT_FALSE(top.info("file", info));
  // No name leaves the folder.
  for (const char* name : {"..\\escape", "a/../file", ".", ""}) EXPECT_TRUE(top.removeFile(name)) << name;
  EXPECT_FALSE(top.info("file", info));
}

// A target another program holds open without sharing its deletion (as a
// virus scanner may) is replaced once that program lets go, within moments.
TEST(WindowsFolder, RenameWaitsAMomentForAFileAnotherProgramHolds) {
  TempDir d;
  Folder top;
  ASSERT_FALSE(Folder::open(d.path(), top));
  ASSERT_FALSE(top.writeAtomic("marker", "old", 0644, false));
  ASSERT_FALSE(top.writeAtomic("marker.new", "new", 0644, false));
  const std::wstring marker = ost::win::widen(d.path() + "\\marker");
  HANDLE held = ::CreateFileW(marker.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread scanner([held] {
    ::Sleep(300);
    ::CloseHandle(held);
  });
  const Error err = top.rename("marker.new", "marker");
  scanner.join();
  ASSERT_FALSE(err) << err.text();
  std::string got;
  ASSERT_FALSE(top.read("marker", got, 100));
  EXPECT_EQ(got, "new");

  // One that never lets go still fails, after about two seconds, and the
  // player reads which file and why.
  ASSERT_FALSE(top.writeAtomic("marker.new", "newer", 0644, false));
  held = ::CreateFileW(marker.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Error refused = top.rename("marker.new", "marker");
  ::CloseHandle(held);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.text().find(d.path() + "\\marker:"), std::string::npos) << refused.text();
  EXPECT_NE(refused.text().find("another program is using it"), std::string::npos) << refused.text();
  EXPECT_TRUE(is(refused, files::ErrBusy));
  ASSERT_FALSE(top.read("marker", got, 100));
  EXPECT_EQ(got, "new");

  // A program that shares the deletion (the game reading its data): with
  // POSIX semantics (NTFS since Windows 10 1809) it keeps its handle to the
  // old file and the name takes the new one at once; where the file system
  // (or Wine) has no such rename, the error says what holds it.
  held = ::CreateFileW(marker.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Error replaced = top.rename("marker.new", "marker");
  char old[8] = {};
  DWORD n = 0;
  EXPECT_TRUE(::ReadFile(held, old, sizeof old, &n, nullptr));
  ::CloseHandle(held);
  EXPECT_EQ(std::string(old, n), "new");
  ASSERT_FALSE(top.read("marker", got, 100));
  if (replaced) {
    EXPECT_NE(replaced.text().find("marker: another program is using it"), std::string::npos) << replaced.text();
    EXPECT_EQ(got, "new");
  } else {
    EXPECT_EQ(got, "newer");
  }
}

TEST(WindowsFolder, OnlyAbandonedTemporaryFilesAreRemoved) {
  TempDir d;
  Folder top;
  ASSERT_FALSE(Folder::open(d.path(), top));
  files::File w;
  std::string name;
  ASSERT_FALSE(top.createTemp("x.", ".download", 0644, w, name));
  ASSERT_FALSE(w.write("partial", 7));
  // Another writer's file: the lock says it is still being written.
  top.removeAbandoned(name);
  files::Info info;
  EXPECT_FALSE(top.info(name, info));
  // Created exclusively: the name cannot be taken twice.
  files::File again;
  EXPECT_TRUE(is(top.createNew(name, 0644, again), files::ErrExists));
  ASSERT_FALSE(w.close());
  top.removeAbandoned(name);
  EXPECT_TRUE(is(top.info(name, info), files::ErrMissing));
}

// What a failure was, for callers that act on it, whichever call met it; the
// name compared as Windows compares names, ignoring case.
TEST(WindowsFolder, FailuresCarryWhatTheyWere) {
  TempDir d;
  Folder top;
  ASSERT_FALSE(Folder::open(d.path(), top));
  ASSERT_FALSE(top.writeAtomic("Data.pak", "x", 0644, false));
  ASSERT_FALSE(top.makeFolder("dir", 0755));
  files::File f;
  files::Info info;
  Folder none;
  const struct {
    const char* what;
    Error err;
    const Error* sentinel;  // or null
    const char* text;       // part of the text
  } cases[] = {
      {"open missing", top.openFile("missing", f), &files::ErrMissing, "missing: "},
      {"info missing", top.info("missing", info), &files::ErrMissing, "missing: "},
      {"sub missing", top.sub("missing/deeper", false, 0755, none), &files::ErrMissing, "missing: "},
      {"path missing", files::infoOf(top.pathOf("missing"), info), &files::ErrMissing, "missing: "},
      {"rename missing", top.rename("missing", "other"), &files::ErrMissing, "missing"},
      {"read path missing", files::File::openRead(top.pathOf("missing"), f), &files::ErrMissing, "missing: "},
      {"file over any case", top.createNew("DATA.PAK", 0644, f), &files::ErrExists, "DATA.PAK: "},
      {"folder over a file", top.makeFolder("data.pak", 0755), &files::ErrExists, "data.pak: "},
      {"folder over a folder", top.makeFolder("DIR", 0755), &files::ErrExists, "DIR: "},
      {"file over a folder", top.createNew("dir", 0644, f), &files::ErrExists, "dir: "},
      {"a folder read", top.openFile("dir", f), nullptr, "is not a regular file"},
      {"a folder read by path", files::File::openRead(top.pathOf("dir"), f, false), nullptr, "is not a regular file"},
      {"a file walked into", top.sub("data.pak", false, 0755, none), nullptr, "is not a folder"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.what;
    if (c.sentinel) {
      EXPECT_TRUE(is(c.err, *c.sentinel)) << c.what << ": " << c.err.text();
    }
    EXPECT_NE(c.err.text().find(c.text), std::string::npos) << c.what << ": " << c.err.text();
  }
  // The same name in another case is the same file.
  ASSERT_FALSE(top.info("DATA.PAK", info));
  EXPECT_TRUE(info.isFile());
  std::string got;
  ASSERT_FALSE(top.read("data.PAK", got, 10));
  EXPECT_EQ(got, "x");
}

// An open file on a handle: reads at offsets from many threads at once, the
// one mode bit Windows keeps, a lock that another open of the file meets.
TEST(WindowsFile, ReadsAtOffsetsFromManyThreadsAndKeepsTheReadOnlyBit) {
  TempDir d;
  Folder top;
  ASSERT_FALSE(Folder::open(d.path(), top));
  std::string content;
  for (int i = 0; content.size() < (3u << 20); i++) content += std::to_string(i) + ",";
  files::File w;
  ASSERT_FALSE(top.createNew("big", 0644, w));
  ASSERT_FALSE(w.write(content));
  ASSERT_FALSE(w.flush());
  ASSERT_FALSE(w.close());

  files::File f;
  ASSERT_FALSE(files::File::openRead(top.pathOf("big"), f, false));
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      for (std::uint64_t at = std::uint64_t(t) * 4099; at < content.size(); at += 65537) {
        char buf[5000];
        size_t got = 0;
        if (f.readAt(at, buf, sizeof buf, got) ||
            std::string_view(buf, got) != std::string_view(content).substr(size_t(at), sizeof buf))
          wrong++;
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  // Short only at the end, and nothing past it.
  char tail[64];
  size_t got = 0;
  ASSERT_FALSE(f.readAt(content.size() - 10, tail, sizeof tail, got));
  EXPECT_EQ(std::string_view(tail, got), std::string_view(content).substr(content.size() - 10));
  ASSERT_FALSE(f.readAt(content.size() + 10, tail, sizeof tail, got));
  EXPECT_EQ(got, 0u);

  // Read-only and back, even through a file opened for reading.
  files::Info info;
  for (unsigned mode : {0444u, 0644u, 0400u, 0755u}) {
    ASSERT_FALSE(f.setMode(mode)) << mode;
    ASSERT_FALSE(f.info(info));
    EXPECT_EQ(info.mode, (mode & 0200) ? 0644u : 0444u) << mode;
    EXPECT_EQ(info.size, content.size());
  }
  files::File created;
  ASSERT_FALSE(files::File::create(top.pathOf("readonly"), 0444, created));
  ASSERT_FALSE(created.write("still written"));
  ASSERT_FALSE(created.close());
  ASSERT_FALSE(top.info("readonly", info));
  EXPECT_EQ(info.mode, 0444u);
  // A read-only file is still removed, as unlink removes it.
  EXPECT_FALSE(top.removeFile("readonly"));
  EXPECT_TRUE(is(top.info("readonly", info), files::ErrMissing));

  files::File other;
  ASSERT_FALSE(top.openFile("big", other));
  EXPECT_TRUE(f.tryLock());
  EXPECT_FALSE(other.tryLock());
  ASSERT_FALSE(f.close());
  EXPECT_TRUE(other.tryLock());
}

TEST(WindowsFiles, PathsAsTheyStand) {
  TempDir d;
  const std::string a = d.path() + "\\a", b = d.path() + "\\b", dir = d.path() + "\\x\\y";
  ASSERT_FALSE(files::writeFile(a, "one"));
  ASSERT_FALSE(files::writeFile(b, "two"));
  ASSERT_FALSE(files::renamePath(a, b));
  std::string got;
  ASSERT_FALSE(files::readFile(b, got));
  EXPECT_EQ(got, "one");
  files::Info info;
  EXPECT_TRUE(is(files::infoOf(a, info), files::ErrMissing));
  ASSERT_FALSE(files::mkdirAll(dir));
  ASSERT_FALSE(files::infoOf(dir, info));
  EXPECT_TRUE(info.isFolder());
  EXPECT_EQ(info.mode, 0755u);
  // Each removal takes its own kind only, and a missing name is fine.
  EXPECT_TRUE(files::removePath(dir));
  EXPECT_TRUE(files::removeFolderPath(b));
  EXPECT_TRUE(files::removeFolderPath(d.path() + "\\x"));  // not empty
  EXPECT_FALSE(files::removeFolderPath(dir));
  EXPECT_FALSE(files::removePath(b));
  EXPECT_FALSE(files::removePath(b));
  EXPECT_FALSE(files::removeFolderPath(dir));
  EXPECT_TRUE(is(files::infoOf(b, info), files::ErrMissing));
  // No whole-volume flush here: only the path is checked.
  EXPECT_FALSE(files::flushesFileSystem());
  EXPECT_FALSE(files::syncFileSystem(d.path()));
  EXPECT_TRUE(is(files::syncFileSystem(b), files::ErrMissing));
}

// One sync per game folder at a time, across processes: the folder's lock.
TEST(WindowsFolder, AFolderLockIsHeldUntilItsFolderCloses) {
  TempDir d;
  Folder first, second;
  ASSERT_FALSE(Folder::open(d.path(), first));
  ASSERT_FALSE(Folder::open(d.path(), second));
  EXPECT_TRUE(first.tryLock());
  EXPECT_TRUE(first.tryLock());  // held through it already
  EXPECT_FALSE(second.tryLock());
  // The locked folder is still read and written as usual.
  Folder third;
  ASSERT_FALSE(Folder::open(d.path(), third));
  EXPECT_FALSE(third.writeAtomic("file", "x", 0644, false));
  std::vector<std::string> names;
  EXPECT_FALSE(third.list(names));
  EXPECT_EQ(names, std::vector<std::string>{"file"});
  first = Folder();
  EXPECT_TRUE(second.tryLock());
}

TEST(WindowsFolder, AJunctionIsNeverFollowed) {
  TempDir d;
  Folder top;
  ASSERT_FALSE(Folder::open(d.path(), top));
  Folder outside;
  ASSERT_FALSE(top.sub("outside", true, 0777, outside));
  ASSERT_FALSE(outside.writeAtomic("keep", "keep", 0644, false));
  if (!testing::makeJunction(win::widen(d.path() + "\\game"), win::widen(d.path() + "\\outside")))
    GTEST_SKIP() << "this system cannot make a junction (Wine 8 answers FSCTL_SET_REPARSE_POINT with "
                    "ERROR_NOT_SUPPORTED), so following one cannot be shown here";
  files::Info info;
  ASSERT_FALSE(top.info("game", info));
  EXPECT_TRUE(info.isLink());
  Folder through;
  Error err = top.sub("game", true, 0777, through);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("is a symbolic link or junction"), std::string::npos) << err.text();
  files::File f;
  err = top.openFile("game", f);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("is a symbolic link"), std::string::npos) << err.text();
  EXPECT_TRUE(top.removeFolder("game"));
  // Removing the name removes the junction, never what it points to.
  EXPECT_FALSE(top.removeFile("game"));
  EXPECT_TRUE(top.info("game", info));
  std::string kept;
  EXPECT_FALSE(outside.read("keep", kept, 100));
  EXPECT_EQ(kept, "keep");
}

}  // namespace
}  // namespace ost
