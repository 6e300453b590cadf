// The Windows twins of the platform layer on their own: SHA-256 and random
// bytes from BCrypt against known answers, and folders whose names are opened
// relative to an open handle (posix_windows.cpp, folder_windows.cpp).
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folder.h"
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
    struct stat st {};
    ASSERT_FALSE(deep.stat(name, st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(std::int64_t(st.st_size), std::int64_t(got.size()));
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
    struct stat st {};
    EXPECT_EQ(bool(top.stat(c.name, st)), c.removed) << c.name;
  }
  // The folder's own calls refuse the wrong kind, as rmdir and unlink do.
  errno = 0;
  EXPECT_EQ(::unlinkat(top.fd(), "dir", 0), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(::unlinkat(top.fd(), "dir", AT_REMOVEDIR), 0);
  EXPECT_EQ(::unlinkat(top.fd(), "..\\escape", 0), -1);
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
  files::Writer w;
  std::string name;
  ASSERT_FALSE(top.createTemp("x.", ".download", 0644, w, name));
  ASSERT_FALSE(w.write("partial", 7));
  // Another writer's file: the lock says it is still being written.
  top.removeAbandoned(name);
  struct stat st {};
  EXPECT_FALSE(top.stat(name, st));
  // Created exclusively: the name cannot be taken twice.
  EXPECT_EQ(::openat(top.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_FALSE(w.close());
  top.removeAbandoned(name);
  EXPECT_TRUE(top.stat(name, st));
}

// One sync per game folder at a time, across processes: the folder's lock.
TEST(WindowsFolder, AFolderLockIsHeldUntilItsFolderCloses) {
  TempDir d;
  Folder first, second;
  ASSERT_FALSE(Folder::open(d.path(), first));
  ASSERT_FALSE(Folder::open(d.path(), second));
  EXPECT_EQ(::flock(first.fd(), LOCK_EX | LOCK_NB), 0);
  errno = 0;
  EXPECT_EQ(::flock(second.fd(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // The locked folder is still read and written as usual.
  Folder third;
  ASSERT_FALSE(Folder::open(d.path(), third));
  EXPECT_FALSE(third.writeAtomic("file", "x", 0644, false));
  std::vector<std::string> names;
  EXPECT_FALSE(third.list(names));
  EXPECT_EQ(names, std::vector<std::string>{"file"});
  first = Folder();
  EXPECT_EQ(::flock(second.fd(), LOCK_EX | LOCK_NB), 0);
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
  struct stat st {};
  ASSERT_FALSE(top.stat("game", st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  Folder through;
  Error err = top.sub("game", true, 0777, through);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("is a symbolic link or junction"), std::string::npos) << err.text();
  EXPECT_EQ(::openat(top.fd(), "game", O_RDONLY | O_NOFOLLOW | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ELOOP);
  // Removing the name removes the junction, never what it points to.
  EXPECT_FALSE(top.removeFile("game"));
  EXPECT_TRUE(top.stat("game", st));
  std::string kept;
  EXPECT_FALSE(outside.read("keep", kept, 100));
  EXPECT_EQ(kept, "keep");
}

}  // namespace
}  // namespace ost
