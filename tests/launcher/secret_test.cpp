// Protection of the remembered sign-in: sealing round trips, one key per
// user, damaged values, what a failure proves, the key file, and a keyring
// that does not answer.
#include "launcher/secret.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include "platform/crypto.h"
#include "platform/files.h"
#include "tests/testing/tempdir.h"

// GLib's worker threads synchronise in ways ThreadSanitizer cannot see (GLib
// is not instrumented), so its reports from inside GLib are noise.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgobject-2.0.so\ncalled_from_lib:libgio-2.0.so\n"
         "called_from_lib:libsecret-1.so\n";
}

namespace ost::launcher {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32  // the key stores of Linux: the key file under XDG_DATA_HOME and the keyring
// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#endif

class Secret : public ::testing::Test {
 protected:
  testing::TempDir tmp;
#ifndef _WIN32
  void SetUp() override {
    // The key file alone: no keyring of the machine running the tests.
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    env.set("XDG_DATA_HOME", tmp / "alice");
  }
  std::string keyFile(const std::string& user) { return tmp / user + "/ostrevan/remember.key"; }

  Env env;
#endif
};

std::string sealOrFail(std::string_view plain) {
  std::string sealed;
  Error err = protect(plain, sealed);
  EXPECT_FALSE(err) << err.text();
  return sealed;
}

TEST_F(Secret, RoundTrip) {
  std::string random;
  ASSERT_FALSE(randomBytes(1000, random));
  for (std::string plain : {std::string(), std::string("rt-0123456789abcdef"), std::string("nul\0inside", 10),
                            std::string("Zürich ✓"), random}) {
    std::string sealed = sealOrFail(plain);
    if (!plain.empty()) {
      EXPECT_EQ(sealed.find(plain), std::string::npos) << "sealed in the clear";
    }
    std::string back = "stale";
    Error err = unprotect(sealed, back);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(back, plain);
  }
  // A fresh nonce for every value.
  EXPECT_NE(sealOrFail("same"), sealOrFail("same"));
}

// The rest is the Linux protection: its key file, its layout and its keyring.
// Windows' data protection has tests/windows/secret_windows_test.cpp.
#ifndef _WIN32

TEST_F(Secret, KeyFileIsPrivateAndHoldsNoToken) {
  const std::string token = "remember-token-4f1c9a";
  std::string sealed = sealOrFail(token);

  struct stat st {};
  ASSERT_EQ(::stat(keyFile("alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((tmp / "alice/ostrevan").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string key;
  ASSERT_FALSE(files::readFile(keyFile("alice"), key));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find(token), std::string::npos);

  // Only the key is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "alice/ostrevan"), fs::directory_iterator()), 1);
  // The same key is used again, not replaced.
  sealOrFail("again");
  std::string key2;
  ASSERT_FALSE(files::readFile(keyFile("alice"), key2));
  EXPECT_EQ(key, key2);
}

TEST_F(Secret, DataFolderRule) {
  // Without XDG_DATA_HOME (or with a relative one, which does not count) the key lives under HOME.
  for (const char* xdg : {"", "relative/data"}) {
    Env local;
    if (*xdg) local.set("XDG_DATA_HOME", xdg);
    else local.unset("XDG_DATA_HOME");
    local.set("HOME", tmp / "home");
    sealOrFail("x");
    EXPECT_TRUE(fs::exists(tmp / "home/.local/share/ostrevan/remember.key")) << xdg;
    EXPECT_FALSE(fs::exists("relative")) << xdg;
  }
}

TEST_F(Secret, AnotherUsersKeyCannotOpen) {
  std::string sealed = sealOrFail("alice's token");

  // Bob has no key yet, then a key of his own: neither opens Alice's value.
  env.set("XDG_DATA_HOME", tmp / "bob");
  std::string plain;
  Error err = unprotect(sealed, plain);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("another"), std::string::npos) << err.text();
  EXPECT_FALSE(fs::exists(keyFile("bob"))) << "opening never makes a key";

  std::string bobs = sealOrFail("bob's token");
  err = unprotect(sealed, plain);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unprotect: the value was sealed with another user's key");
  EXPECT_EQ(plain, "");

  // Each user has a key of their own.
  std::string aliceKey, bobKey;
  ASSERT_FALSE(files::readFile(keyFile("alice"), aliceKey));
  ASSERT_FALSE(files::readFile(keyFile("bob"), bobKey));
  EXPECT_NE(aliceKey, bobKey);

  env.set("XDG_DATA_HOME", tmp / "alice");
  ASSERT_FALSE(unprotect(sealed, plain));
  EXPECT_EQ(plain, "alice's token");
  EXPECT_TRUE(unprotect(bobs, plain));
}

TEST_F(Secret, DamagedValuesFail) {
  const std::string sealed = sealOrFail("a remember token");
  const size_t n = sealed.size();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"one byte", sealed.substr(0, 1)},
      {"header and tag less one byte", sealed.substr(0, 1 + 4 + 12 + 16 - 1)},
      {"last byte cut", sealed.substr(0, n - 1)},
      {"a byte added", sealed + "x"},
  };
  // One flipped bit in every byte: version, key id, nonce, ciphertext and tag.
  for (size_t i = 0; i < n; i++) {
    std::string v = sealed;
    v[i] = char(v[i] ^ 0x01);
    cases.emplace_back("bit flipped at " + std::to_string(i), v);
  }
  for (const auto& [name, value] : cases) {
    std::string plain = "untouched";
    Error err = unprotect(value, plain);
    EXPECT_TRUE(err) << name;
    EXPECT_EQ(plain, "untouched") << name;
  }
  std::string plain;
  EXPECT_EQ(unprotect(sealed.substr(0, 5), plain).text(), "unprotect: the value is damaged (too short)");
}

// What a failure proves decides whether the launcher may drop the value: a
// key that is not at hand proves nothing, a value the key rejects can never open.
TEST_F(Secret, FailuresTellAKeyNotAtHandFromAValueThatCanNeverOpen) {
  const std::string sealed = sealOrFail("a remember token");
  const size_t n = sealed.size();
  auto flipped = [&](size_t i) {
    std::string v = sealed;
    v[i] = char(v[i] ^ 0x01);
    return v;
  };
  enum Proves { keyNotAtHand, neverOpens, nothing };
  struct Case {
    std::string name, value;
    Proves proves;
  };
  // Layout: version (1) | key id (4) | nonce (12) | ciphertext | tag (16).
  const Case values[] = {
      {"too short", sealed.substr(0, 1 + 4 + 12 + 16 - 1), neverOpens},
      {"nonce changed", flipped(1 + 4), neverOpens},
      {"ciphertext changed", flipped(1 + 4 + 12), neverOpens},
      {"tag changed", flipped(n - 1), neverOpens},
      {"last byte cut", sealed.substr(0, n - 1), neverOpens},
      {"a byte added", sealed + "x", neverOpens},
      {"key id changed", flipped(1), keyNotAtHand},
      {"unknown version", flipped(0), nothing},
  };
  auto check = [](const std::string& name, const std::string& value, Proves proves) {
    std::string plain = "untouched";
    Error err = unprotect(value, plain);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(is(err, errKeyUnavailable), proves == keyNotAtHand) << name << ": " << err.text();
    EXPECT_EQ(is(err, errSealedForeign), proves == neverOpens) << name << ": " << err.text();
    EXPECT_EQ(plain, "untouched") << name;
  };
  for (const Case& c : values) check(c.name, c.value, c.proves);

  // The intact value where this user's key cannot be read.
  ASSERT_TRUE(fs::create_directories(tmp / "key-is-a-folder/ostrevan/remember.key"));
  ASSERT_FALSE(files::writeFile(tmp / "data-is-a-file", ""));
  ASSERT_FALSE(files::mkdirAll(tmp / "damaged/ostrevan"));
  ASSERT_FALSE(files::writeFile(tmp / "damaged/ostrevan/remember.key", "short", 0600));
  for (const char* data : {"no-key-yet", "key-is-a-folder", "data-is-a-file", "damaged"}) {
    Env local;
    local.set("XDG_DATA_HOME", tmp / data);
    check(data, sealed, keyNotAtHand);
  }
  {
    Env local;
    local.set("XDG_DATA_HOME", tmp / "bob");
    sealOrFail("bob's own key");
    check("another user's key", sealed, keyNotAtHand);
  }
  // With the key back, the value opens.
  std::string plain;
  ASSERT_FALSE(unprotect(sealed, plain));
  EXPECT_EQ(plain, "a remember token");
}

TEST_F(Secret, DamagedKeyFile) {
  std::string sealed = sealOrFail("token");
  ASSERT_FALSE(files::writeFile(keyFile("alice"), "short", 0600));
  std::string plain;
  EXPECT_TRUE(unprotect(sealed, plain));
  // Sealing starts over with a fresh key.
  std::string again = sealOrFail("token 2");
  ASSERT_FALSE(unprotect(again, plain));
  EXPECT_EQ(plain, "token 2");
  std::string key;
  ASSERT_FALSE(files::readFile(keyFile("alice"), key));
  EXPECT_EQ(key.size(), 32u);
}

TEST_F(Secret, ConcurrentFirstUseMakesOneKey) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; round++) {
    env.set("XDG_DATA_HOME", tmp / ("race" + std::to_string(round)));
    std::vector<std::string> sealed(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        Error err = protect("token " + std::to_string(t), sealed[t]);
        EXPECT_FALSE(err) << err.text();
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
      std::string plain;
      Error err = unprotect(sealed[t], plain);
      ASSERT_FALSE(err) << "round " << round << " thread " << t << ": " << err.text();
      EXPECT_EQ(plain, "token " + std::to_string(t));
    }
    std::string dir = tmp / ("race" + std::to_string(round)) + "/ostrevan";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "leftover temporary files";
  }
}

TEST_F(Secret, ConcurrentFirstUseAcrossProcesses) {
  constexpr int kProcs = 6;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string sealed;
      bool ok = !protect("token", sealed) && !files::writeFile(tmp / ("sealed" + std::to_string(p)), sealed);
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcs; p++) {
    std::string sealed, plain;
    ASSERT_FALSE(files::readFile(tmp / ("sealed" + std::to_string(p)), sealed));
    Error err = unprotect(sealed, plain);
    EXPECT_FALSE(err) << "process " << p << ": " << err.text();
  }
}

// A session bus that accepts connections and never says a word.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentBus() {
    // Closing the listener unblocks every waiting peer: pending connections are dropped.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(Secret, AKeyringThatDoesNotAnswerFallsBackToTheKeyFile) {
  // A bus address where nothing listens: the key file at once.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp / "no-bus");
  std::string sealed = sealOrFail("token");
  EXPECT_TRUE(fs::exists(keyFile("alice")));

  // A bus that never answers holds the caller only for a bounded wait.
  SilentBus bus(tmp / "silent-bus");
  ASSERT_TRUE(bus.ok());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp / "silent-bus");
  std::string sealed2 = sealOrFail("token 2");

  env.unset("DBUS_SESSION_BUS_ADDRESS");
  std::string plain;
  ASSERT_FALSE(unprotect(sealed2, plain));
  EXPECT_EQ(plain, "token 2");
}

#endif

}  // namespace
}  // namespace ost::launcher
