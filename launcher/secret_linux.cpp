// Protection of the remembered sign-in on Linux: AES-256-GCM under a random
// key of the current user. The key lives in the user's Secret Service keyring
// when one answers, else in a 0600 file under the user's data folder.
//
// A sealed value: version (1 byte) | key id (4) | nonce (12) | ciphertext | tag (16).
// The key id tells "sealed with another key" from "damaged"; it is a cut
// hash of the key and says nothing about it.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "launcher/secret.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace ost::launcher {

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kIdSize = 4;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = 1 + kIdSize + kNonceSize;

// How long the keyring may take before the key file is used instead: a locked
// keyring may wait for a prompt, a broken session bus for ever.
constexpr auto kKeyringWait = std::chrono::seconds(3);

constexpr const char* kKeyringAttribute = "purpose";
constexpr const char* kKeyringPurpose = "remembered-sign-in";

// Key bytes, wiped when dropped.
class KeyBytes {
 public:
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes() { wipe(); }
  void assign(std::string_view b) {
    wipe();
    bytes_.assign(b.data(), b.size());
  }
  void wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  bool empty() const { return bytes_.empty(); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

// Wipes a temporary copy of key material on every way out.
struct Wiper {
  std::string& s;
  ~Wiper() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

std::string keyID(const KeyBytes& key) {
  static constexpr std::string_view kLabel = "ostrevan remember key id\n";
  std::string in;
  Wiper w{in};
  in.append(kLabel);
  in.append(key.view());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), kIdSize);
}

Error newKey(KeyBytes& key) {
  std::string k;
  Wiper w{k};
  if (Error err = randomBytes(kKeySize, k)) return err;
  key.assign(k);
  return {};
}

// ---- key file ----------------------------------------------------------------------------

Error keyFilePath(std::string& dir, std::string& path) {
  // XDG: a relative XDG_DATA_HOME is to be ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string dataHome;
  if (xdg && xdg[0] == '/') {
    dataHome = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return Error::New("no data folder for the remember key: HOME is not set");
    dataHome = std::string(home) + "/.local/share";
  }
  dir = dataHome + "/ostrevan";
  path = dir + "/remember.key";
  return {};
}

enum class FileState { ok, missing, damaged, failed };

FileState readKeyFile(const std::string& path, KeyBytes& key, Error& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    err = files::pathError("open", path, e);
    return e == ENOENT ? FileState::missing : FileState::failed;
  }
  std::string buf(kKeySize + 1, '\0');
  Wiper w{buf};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = files::pathError("read", path, errno);
      ::close(fd);
      return FileState::failed;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got != kKeySize) {
    err = Error::New(format("the remember key file %s is damaged", path));
    return FileState::damaged;
  }
  key.assign(std::string_view(buf.data(), kKeySize));
  return FileState::ok;
}

// Writes a fresh key to a new 0600 file in `dir` and names it `tmp`.
Error writeTempKey(const std::string& dir, const KeyBytes& key, std::string& tmp) {
  tmp = dir + "/.remember.key.XXXXXX";
  int fd = ::mkstemp(tmp.data());  // O_EXCL, mode 0600
  if (fd < 0) return files::pathError("create", dir + "/.remember.key", errno);
  std::string_view b = key.view();
  size_t done = 0;
  int e = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      break;
    }
    done += size_t(n);
  }
  if (!e && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && !e) e = errno;
  if (e) {
    ::unlink(tmp.c_str());
    return files::pathError("write", tmp, e);
  }
  return {};
}

// Puts `tmp` in place as `path` unless a key got there first (another thread
// or process): then that key is the user's, and ours is dropped.
Error publishKey(const std::string& tmp, const std::string& path, bool& lost) {
  lost = false;
  int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without RENAME_NOREPLACE: a hard link does not replace either.
    rc = ::link(tmp.c_str(), path.c_str());
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
  }
  if (rc == 0) return {};
  int e = errno;
  ::unlink(tmp.c_str());
  if (e == EEXIST) {
    lost = true;
    return {};
  }
  return files::pathError("rename", tmp, e);
}

// The key file's key; with `create`, a missing key is made (and a damaged one replaced).
Error fileKey(bool create, KeyBytes& key) {
  std::string dir, path;
  if (Error err = keyFilePath(dir, path)) return err;
  Error err;
  FileState st = readKeyFile(path, key, err);
  if (st == FileState::ok) return {};
  if (st == FileState::missing && !create) return Errorf("no remember key for this user: %w", err);
  if (st == FileState::failed || !create) return err;

  if (Error e = files::mkdirAll(dir, 0700)) return e;
  KeyBytes fresh;
  if (Error e = newKey(fresh)) return e;
  std::string tmp;
  if (Error e = writeTempKey(dir, fresh, tmp)) return e;
  if (st == FileState::damaged) {
    // Nothing sealed with a damaged key can be opened any more: start over.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return files::pathError("rename", tmp, e);
    }
    key.assign(fresh.view());
    return {};
  }
  bool lost = false;
  if (Error e = publishKey(tmp, path, lost)) return e;
  if (!lost) {
    key.assign(fresh.view());
    return {};
  }
  if (readKeyFile(path, key, err) != FileState::ok) return err;
  return {};
}

// ---- keyring -----------------------------------------------------------------------------

const SecretSchema* keySchema() {
  static const SecretSchema schema = {
      "org.ostrevan.Launcher.RememberKey",
      SECRET_SCHEMA_NONE,
      {{kKeyringAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// One keyring look-up, handed from its worker thread to the caller.
struct KeyringJob {
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool found = false;
  KeyBytes key;
  ~KeyringJob() { g_object_unref(cancel); }
};

// The stored key, or false when the keyring holds none or fails.
bool keyringLookup(GCancellable* cancel, KeyBytes& key, bool& failed) {
  GError* gerr = nullptr;
  gchar* text = secret_password_lookup_sync(keySchema(), cancel, &gerr, kKeyringAttribute, kKeyringPurpose,
                                            nullptr);
  failed = gerr != nullptr;
  if (gerr) g_error_free(gerr);
  if (!text) return false;
  std::string raw;
  Wiper w{raw};
  bool ok = base64Decode(text, raw) && raw.size() == kKeySize;
  secret_password_free(text);
  if (ok) key.assign(raw);
  return ok;
}

void keyringWork(KeyringJob& job, bool create) {
  KeyBytes key;
  bool failed = false;
  bool found = keyringLookup(job.cancel, key, failed);
  if (!found && !failed && create) {
    // Threads of this process make the key one at a time.
    static std::mutex createMu;
    std::lock_guard lock(createMu);
    found = keyringLookup(job.cancel, key, failed);
    if (!found && !failed && !newKey(key)) {
      std::string text = base64Encode(key.view());
      Wiper w{text};
      GError* gerr = nullptr;
      gboolean stored = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT,
                                                   "Ostrevan launcher: key of the remembered sign-in", text.c_str(),
                                                   job.cancel, &gerr, kKeyringAttribute, kKeyringPurpose, nullptr);
      if (gerr) g_error_free(gerr);
      // Read back what the keyring now holds, in case another process stored one at the same time.
      found = stored && keyringLookup(job.cancel, key, failed);
    }
  }
  std::lock_guard l(job.mu);
  job.found = found;
  if (found) job.key.assign(key.view());
  job.done = true;
  job.cv.notify_all();
}

// The keyring's key, when a Secret Service answers in time. Only tried with a
// session bus: without one, libsecret would try to start one.
bool keyringKey(bool create, KeyBytes& key) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  auto job = std::make_shared<KeyringJob>();
  try {
    // A worker that may outlive this call: the job stays alive with it.
    std::thread([job, create] { keyringWork(*job, create); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock l(job->mu);
  if (!job->cv.wait_for(l, kKeyringWait, [&] { return job->done; })) {
    g_cancellable_cancel(job->cancel);
    return false;
  }
  if (!job->found) return false;
  key.assign(job->key.view());
  return true;
}

// ---- sealing -----------------------------------------------------------------------------

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

Error seal(const KeyBytes& key, std::string_view plain, std::string& sealed) {
  if (plain.size() > size_t(INT_MAX) - 64) return Error::New("protect: the value is too large");
  std::string nonce;
  if (Error err = randomBytes(kNonceSize, nonce)) return err;
  std::string out;
  out.reserve(kHeaderSize + plain.size() + kTagSize);
  out += char(kVersion);
  out += keyID(key);
  out += nonce;
  out.resize(kHeaderSize + plain.size() + kTagSize);
  const auto* header = reinterpret_cast<const unsigned char*>(out.data());
  auto* body = reinterpret_cast<unsigned char*>(out.data()) + kHeaderSize;

  CipherCtx ctx;
  int len = 0, fin = 0;
  bool ok = ctx.c && EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, key.data(), header + 1 + kIdSize) == 1 &&
            // The header is authenticated too: version and key id cannot be swapped.
            EVP_EncryptUpdate(ctx.c, nullptr, &len, header, int(kHeaderSize)) == 1 &&
            EVP_EncryptUpdate(ctx.c, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.c, body + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, int(kTagSize), body + plain.size()) == 1;
  if (!ok) return Error::New("protect: encryption failed");
  sealed = std::move(out);
  return {};
}

// false when the key does not open the value (another key, or damage).
bool openSealed(const KeyBytes& key, std::string_view sealed, std::string& plain) {
  const auto* header = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t n = sealed.size() - kHeaderSize - kTagSize;
  std::string out(n, '\0');
  Wiper w{out};
  std::string tag(sealed.substr(kHeaderSize + n, kTagSize));
  CipherCtx ctx;
  int len = 0, fin = 0;
  bool ok = ctx.c && EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.c, nullptr, nullptr, key.data(), header + 1 + kIdSize) == 1 &&
            EVP_DecryptUpdate(ctx.c, nullptr, &len, header, int(kHeaderSize)) == 1 &&
            EVP_DecryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(out.data()), &len, header + kHeaderSize,
                              int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  if (!ok) return false;
  plain = out;
  return true;
}

}  // namespace

const Error errKeyUnavailable = Error::New("the key of the remembered sign-in is not at hand");
const Error errSealedForeign = Error::New("the remembered sign-in cannot be opened with this user's key");

Error protect(std::string_view plain, std::string& sealed) {
  KeyBytes key;
  if (!keyringKey(true, key)) {
    if (Error err = fileKey(true, key)) return Errorf("protect: %w", err);
  }
  return seal(key, plain, sealed);
}

Error unprotect(std::string_view sealed, std::string& plain) {
  if (sealed.size() < kHeaderSize + kTagSize)
    return Error::Wrap("unprotect: the value is damaged (too short)", errSealedForeign);
  // Another version may be a later build's format: not proof of damage.
  if (static_cast<unsigned char>(sealed[0]) != kVersion)
    return Error::New(format("unprotect: the value has an unknown format (version %d)",
                             unsigned(static_cast<unsigned char>(sealed[0]))));
  std::string_view id = sealed.substr(1, kIdSize);

  // The keyring's key first; a value sealed while no keyring answered has the file's.
  KeyBytes key;
  Error fileErr;
  bool haveKey = keyringKey(false, key) && keyID(key) == id;
  if (!haveKey) {
    fileErr = fileKey(false, key);
    haveKey = !fileErr && keyID(key) == id;
  }
  // Without the value's key nothing is proven: the keyring may answer at the
  // next start, the file may be readable again.
  if (!haveKey) {
    if (fileErr)
      return Error::Wrap(format("unprotect: the value was sealed with another key: %s", fileErr.text()),
                         errKeyUnavailable);
    return Error::Wrap("unprotect: the value was sealed with another user's key", errKeyUnavailable);
  }
  if (!openSealed(key, sealed, plain))
    return Error::Wrap("unprotect: the value is damaged (authentication failed)", errSealedForeign);
  return {};
}

}  // namespace ost::launcher
