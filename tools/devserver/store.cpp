/*
 * Keeps the update server's data: blobs as files named by their SHA-256, and manifests, channels
 * and launcher records in SQLite. A publish asks missing which blobs to send, uploads them through
 * beginBlob, write and commit, stores the manifest with putManifest and then points a channel at
 * it with setChannel. One mutex guards the database handle, the holds and the upload counts. Holds
 * and upload counts keep gc from deleting blobs that a publish still relies on before a manifest
 * or launcher record names them.
 */
#include "tools/devserver/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "patcher/api/delta.h"
#include "patcher/api/json_util.h"
#include "platform/files.h"
#include "tools/devserver/sql.h"

namespace ost::devserver {

namespace fs = std::filesystem;
using patcher::Channel;
using patcher::Launcher;
using patcher::Manifest;
using patcher::Time;

// Three kinds of refusal. The helpers invalid, conflict and unknown wrap one of them with a
// specific message, so the kind goes along with the text; database failures are returned without
// one.
const Error ErrInvalid = Error::New("invalid request");
const Error ErrConflict = Error::New("conflict");
const Error ErrUnknown = Error::New("not found");

namespace {

constexpr size_t kWriteChunk = 256 * 1024;
// Marks unfinished uploads. A name with this mark is no valid hash, so eachBlob passes over it,
// and open can recognise it as a leftover.
constexpr const char* kTempMark = ".tmp-";

Error invalid(std::string text) { return Error::Wrap(std::move(text), ErrInvalid); }
Error conflict(std::string text) { return Error::Wrap(std::move(text), ErrConflict); }
Error unknown(std::string text) { return Error::Wrap(std::move(text), ErrUnknown); }

Time parseTime(const std::string& text) {
  Time t;
  Time::Parse(text, t);  // written by us; a damaged value reads as the zero time
  return t;
}

// Blobs in the folder: names that are valid hashes, with their sizes.
template <class Fn>
Error eachBlob(const std::string& dir, Fn fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Errorf("list %s: %s", dir, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errorf("list %s: %s", dir, ec.message());
    std::string name = it->path().filename().string();
    if (!patcher::ValidSHA(name)) continue;
    std::error_code sec;
    auto size = it->file_size(sec);
    if (sec) continue;  // removed meanwhile
    fn(name, std::int64_t(size));
  }
  return {};
}

// The distinct blobs a manifest names.
std::unordered_set<std::string> blobsOf(const Manifest& m) {
  std::unordered_set<std::string> out;
  for (const patcher::File& f : m.files) {
    out.insert(f.sha256);
    for (const patcher::Chunk& c : f.chunks) out.insert(c.sha256);
  }
  return out;
}

// Whether two manifests install the same thing: the same files and the same
// executable. When they were made does not count, so that publishing the same
// build again is no change.
bool sameContent(const Manifest& a, const Manifest& b) {
  if (a.exe != b.exe || a.files.size() != b.files.size()) return false;
  // Sorts copies by path, so manifests that list the same files in another order compare equal.
  // putManifest refuses a path listed twice, so the sorted order is definite.
  auto sorted = [](std::vector<patcher::File> files) {
    std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    return files;
  };
  return sorted(a.files) == sorted(b.files);
}

}  // namespace

// ---- blob uploads --------------------------------------------------------------------------

BlobUpload::~BlobUpload() {
  // Without a successful commit the temporary file is removed, so an aborted upload leaves nothing
  // behind. The last step takes the store's mutex: an upload must not be destroyed while that is
  // held, nor outlive its store.
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
  if (store_) store_->uploadEnded(sha_);
}

Error BlobUpload::flush() {
  size_t off = 0;
  while (off < buf_.size()) {
    // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from off until the buffer is out.
    ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::pathError("write", tempPath_, errno);
    }
    off += size_t(n);
  }
  buf_.clear();
  return {};
}

Error BlobUpload::write(const char* data, size_t n) {
  hash_.update(data, n);
  received_ += std::int64_t(n);
  // No file is open when beginBlob found the blob stored; the bytes then count only towards the
  // hash and the length.
  if (fd_ < 0) return {};
  // The server hands over small pieces; gather them into large writes.
  buf_.insert(buf_.end(), data, data + n);
  if (buf_.size() >= kWriteChunk) return flush();
  return {};
}

Error BlobUpload::commit() {
  if (fd_ >= 0) {
    if (Error err = flush()) return err;
    int rc = ::close(fd_);
    // Reset before the result is looked at, so the destructor does not close the same descriptor
    // again after a failed close.
    fd_ = -1;
    if (rc != 0) return files::pathError("close", tempPath_, errno);
  }
  // This upload has put nothing under the final name yet. On a mismatch the destructor removes the
  // temporary file, and a blob already stored stays as it is.
  std::string digest = hash_.hexDigest();
  if (digest != sha_) {
    return invalid(format("the content does not match its name (it hashes to %s)", digest));
  }
  // rename puts the finished file in place as one step, so hasBlob sees either no blob or a
  // complete one. If two uploads of the same hash finish, the second replaces the first with the
  // same bytes.
  if (!tempPath_.empty() && ::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
    return files::pathError("rename", tempPath_, errno);
  }
  committed_ = true;
  return {};
}

// ---- store ---------------------------------------------------------------------------------

Store::~Store() {
  if (db_) sqlite3_close(db_);
}

// Reads SQLite's last message for the connection, so it has to be called before another statement
// runs there; gc takes its error before the rollback for that reason.
Error Store::dbError(const char* what) { return sqlError(db_, what); }

Error Store::exec(const char* sql) { return sqlExec(db_, sql); }

Error Store::open(const std::string& dataDir, std::unique_ptr<Store>& out) {
  std::unique_ptr<Store> s(new Store);
  s->dataDir_ = dataDir;
  s->blobDir_ = dataDir + "/blobs";
  std::error_code ec;
  fs::create_directories(s->blobDir_, ec);
  if (ec) return Errorf("create %s: %s", s->blobDir_, ec.message());

  // Uploads that a stopped server left half-written.
  fs::directory_iterator it(s->blobDir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(kTempMark) != std::string::npos) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }

  std::string dbPath = dataDir + "/devserver.db";
  // NOMUTEX turns off SQLite's own locking for the handle, so calls on it must not overlap; once
  // the store is open, the methods that use it run under mu_.
  if (sqlite3_open_v2(dbPath.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return Errorf("open %s: %s", dbPath, s->db_ ? sqlite3_errmsg(s->db_) : "out of memory");
  }
  // Waits up to five seconds for a lock that another connection to the same file holds, instead of
  // failing at once.
  sqlite3_busy_timeout(s->db_, 5000);
  // In WAL mode readers and a writer do not block each other. The launcher table holds at most one
  // row, through the check on id, while launchers has one row per platform. created_unix and
  // created_nanos repeat the creation time as numbers, by which gc and status sort.
  Error err = s->exec(
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS channels ("
      "  name TEXT PRIMARY KEY, version TEXT NOT NULL, server_config TEXT NOT NULL,"
      "  ca_cert TEXT NOT NULL, updated TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS manifests ("
      "  version TEXT PRIMARY KEY, created TEXT NOT NULL,"
      "  created_unix INTEGER NOT NULL, created_nanos INTEGER NOT NULL,"
      "  files INTEGER NOT NULL, size INTEGER NOT NULL, json TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS launcher ("
      "  id INTEGER PRIMARY KEY CHECK (id = 1), sha256 TEXT NOT NULL, size INTEGER NOT NULL,"
      "  updated TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS launchers ("
      "  platform TEXT PRIMARY KEY, sha256 TEXT NOT NULL, size INTEGER NOT NULL, updated TEXT NOT NULL);");
  if (err) return Errorf("open %s: %w", dbPath, err);
  out = std::move(s);
  return {};
}

// Looks at the file system, not the database: a blob is stored when a regular file has its name.
// size is left untouched when there is none.
bool Store::hasBlob(const std::string& sha, std::int64_t* size) const {
  struct stat st {};
  if (::stat(blobPath(sha).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = std::int64_t(st.st_size);
  return true;
}

Error Store::missing(const std::vector<std::string>& hashes, std::vector<std::string>& out) {
  out.clear();
  for (const std::string& h : hashes) {
    if (!patcher::ValidSHA(h)) return invalid(format("%q is not a blob name", h));
  }
  std::unordered_set<std::string> seen;
  // Answered and held under the lock that gc takes, so no blob reported as
  // stored can be collected before the hold is in place.
  std::lock_guard lock(mu_);
  expireHolds();
  for (const std::string& h : hashes) {
    // insert reports whether the name is new, so a repeated one is answered once: asked for A, A,
    // B with A stored, out holds B alone.
    if (seen.insert(h).second && !hasBlob(h)) out.push_back(h);
  }
  // The hold covers stored and missing names alike: the first must not vanish, the second must
  // last from their upload until a manifest names them. An empty request makes no hold.
  if (!seen.empty()) holds_.push_back(Hold{std::move(seen), now_()});
  return {};
}

Error Store::beginBlob(const std::string& sha, std::unique_ptr<BlobUpload>& out) {
  if (!patcher::ValidSHA(sha)) return invalid(format("%q is not a blob name", sha));
  std::unique_ptr<BlobUpload> up(new BlobUpload);
  up->sha_ = sha;
  up->finalPath_ = blobPath(sha);
  bool present = false;
  {
    // A blob found stored is only checked against the upload; it must still
    // be there when the upload is answered.
    std::lock_guard lock(mu_);
    present = hasBlob(sha);
    uploading_[sha]++;
    touchHolds(sha);
  }
  // Set once the count has gone up, so that each return below, a failed one too, lowers it again
  // through the destructor.
  up->store_ = this;
  if (!present) {
    // A random suffix gives parallel uploads of the same blob a file each, and O_EXCL refuses a
    // name that exists.
    std::string suffix;
    if (Error err = randomBytes(8, suffix)) return err;
    up->tempPath_ = up->finalPath_ + kTempMark + hexEncode(suffix);
    up->fd_ = ::open(up->tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (up->fd_ < 0) {
      int e = errno;
      up->tempPath_.clear();  // nothing of ours to remove
      return files::pathError("create", up->finalPath_ + kTempMark + "*", e);
    }
    // A buffer below 256 KiB plus one piece of up to 64 KiB fits the reserved 320 KiB, so
    // gathering such pieces does not reallocate.
    up->buf_.reserve(kWriteChunk + 64 * 1024);
  }
  out = std::move(up);
  return {};
}

void Store::uploadEnded(const std::string& sha) {
  std::lock_guard lock(mu_);
  auto it = uploading_.find(sha);
  // The entry goes away with the last running upload of the hash. Touching the holds then restarts
  // their idle time from the upload's end, however long it took.
  if (it != uploading_.end() && --it->second <= 0) uploading_.erase(it);
  touchHolds(sha);
}

void Store::touchHolds(const std::string& sha) {
  const auto now = now_();
  for (Hold& h : holds_) {
    if (h.blobs.count(sha)) h.touched = now;
  }
}

// Drops a hold after kHoldIdle without a touch, so a publish that was given up does not keep its
// blobs for good. The caller holds mu_.
void Store::expireHolds() {
  const auto now = now_();
  holds_.remove_if([&](const Hold& h) {
    if (now - h.touched < kHoldIdle) return false;
    // A single large upload may outlast the idle time.
    for (const auto& [sha, n] : uploading_) {
      if (h.blobs.count(sha)) return false;
    }
    return true;
  });
}

void Store::release(const std::unordered_set<std::string>& blobs) {
  // Only a hold of exactly these blobs is this publish's; any other may be
  // another publish's that is still going on.
  if (blobs.empty()) return;
  // Removes one hold at most: two publishes of the same build made two equal holds, and the other
  // still needs its own. Holds with a different set stay until they go idle.
  for (auto it = holds_.begin(); it != holds_.end(); ++it) {
    if (it->blobs == blobs) {
      holds_.erase(it);
      return;
    }
  }
}

void Store::setClock(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// An empty table is no error: out stays empty and the call succeeds. Like the other Locked methods
// it expects mu_ to be held.
Error Store::launcherLocked(std::optional<Launcher>& out) {
  out.reset();
  Stmt st(db_, "SELECT sha256, size, updated FROM launcher WHERE id = 1");
  int rc = st.step();
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) return dbError("read the launcher record");
  Launcher l;
  l.sha256 = st.text(0);
  l.size = st.integer(1);
  l.updated = parseTime(st.text(2));
  out = l;
  return {};
}

Error Store::launchersLocked(std::map<std::string, Launcher>& out) {
  out.clear();
  Stmt st(db_, "SELECT platform, sha256, size, updated FROM launchers ORDER BY platform");
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    Launcher& l = out[st.text(0)];
    l.sha256 = st.text(1);
    l.size = st.integer(2);
    l.updated = parseTime(st.text(3));
  }
  // The loop also ends on an error, so only SQLITE_DONE means that the list is complete.
  if (rc != SQLITE_DONE) return dbError("read the launcher records");
  return {};
}

Error Store::channelsLocked(std::vector<Channel>& out) {
  out.clear();
  Stmt st(db_, "SELECT name, version, server_config, ca_cert, updated FROM channels ORDER BY name");
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    Channel c;
    c.channel = st.text(0);
    c.version = st.text(1);
    c.server_config = st.text(2);
    c.ca_cert = st.text(3);
    c.updated = parseTime(st.text(4));
    out.push_back(std::move(c));
  }
  if (rc != SQLITE_DONE) return dbError("read the channels");
  return {};
}

Error Store::channel(const std::string& name, Channel& out) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT version, server_config, ca_cert, updated FROM channels WHERE name = ?");
  st.bind(1, name);
  int rc = st.step();
  if (rc == SQLITE_DONE) return unknown(format("no channel %q", name));
  if (rc != SQLITE_ROW) return dbError("read a channel");
  out = Channel{};
  out.channel = name;
  out.version = st.text(0);
  out.server_config = st.text(1);
  out.ca_cert = st.text(2);
  out.updated = parseTime(st.text(3));
  // The launcher records belong to no single channel; they are read under the same lock and
  // attached to the answer.
  if (Error err = launcherLocked(out.launcher)) return err;
  return launchersLocked(out.launchers);
}

Error Store::manifestJson(const std::string& version, std::string& out) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT json FROM manifests WHERE version = ?");
  st.bind(1, version);
  int rc = st.step();
  if (rc == SQLITE_DONE) return unknown(format("no manifest %q", version));
  if (rc != SQLITE_ROW) return dbError("read a manifest");
  out = st.text(0);
  return {};
}

Error Store::channelsOf(const std::string& version, std::vector<std::string>& out) {
  out.clear();
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT name FROM channels WHERE version = ? ORDER BY name");
  st.bind(1, version);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back(st.text(0));
  if (rc != SQLITE_DONE) return dbError("read the channels");
  return {};
}

// Checks the manifest by itself, then against a stored one of the same version, then against the
// blobs, and only then inserts it. A refusal stores nothing.
Error Store::putManifest(const Manifest& m) {
  if (m.version.empty()) return invalid("the manifest has no version");
  std::set<std::string_view> paths;
  for (const patcher::File& f : m.files) {
    if (!patcher::ValidPath(f.path)) return invalid(format("bad entry %q: the path is not allowed", f.path));
    if (!patcher::ValidSHA(f.sha256)) {
      return invalid(format("bad entry %q: %q is not a SHA-256 in lower-case hex", f.path, f.sha256));
    }
    if (f.size < 0) return invalid(format("bad entry %q: negative size %d", f.path, f.size));
    if (!paths.insert(f.path).second) return invalid(format("bad entry %q: the path is listed twice", f.path));
    if (!f.chunks.empty() && !patcher::ValidChunks(f))
      return invalid(format("bad entry %q: its chunks do not cover the file exactly once", f.path));
  }
  if (!m.exe.empty() && !paths.count(m.exe)) {
    return invalid(format("the executable %q is not one of the manifest's files", m.exe));
  }

  std::lock_guard lock(mu_);
  // A launcher that installed a version counts as up to date on it, so
  // other content under the same version would never reach its players.
  {
    Stmt st(db_, "SELECT json FROM manifests WHERE version = ?");
    st.bind(1, m.version);
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      Manifest stored;
      if (Error err = patcher::decode(st.text(0), stored)) return Errorf("manifest %q: %w", m.version, err);
      if (!sameContent(stored, m)) {
        return conflict(
            format("version %s is already published with other content; publish a new version", m.version));
      }
      // The same content again succeeds without a write: the stored record keeps its first
      // creation time, and the publish gives up its hold.
      release(blobsOf(m));
      return {};
    }
    if (rc != SQLITE_DONE) return dbError("look up a manifest");
  }
  // Every blob must be here (and of the listed size) before players are sent
  // to fetch it; gc takes the same lock, so none disappears in between.
  std::vector<std::string> lacking;
  std::unordered_set<std::string_view> checked;
  // A file with chunks may come without its whole blob (launchers that read
  // chunks need none), but then with every chunk's.
  for (const patcher::File& f : m.files) {
    std::int64_t size = 0;
    const bool whole = hasBlob(f.sha256, &size);
    if (whole && size != f.size)
      return invalid(format("bad entry %q: its size is %d but blob %s holds %d bytes", f.path, f.size, f.sha256, size));
    // A file with chunks c1 and c2 whose whole blob is absent passes when both chunk blobs are
    // there; without chunks, its own hash is reported as lacking.
    if (!whole && f.chunks.empty() && checked.insert(f.sha256).second) lacking.push_back(f.sha256);
    for (const patcher::Chunk& c : f.chunks) {
      if (!hasBlob(c.sha256, &size)) {
        if (checked.insert(c.sha256).second) lacking.push_back(c.sha256);
      } else if (size != c.size) {
        return invalid(format("bad entry %q: a chunk of %d bytes names blob %s, which holds %d", f.path, c.size,
                              c.sha256, size));
      }
    }
  }
  if (!lacking.empty()) {
    std::string list;
    // Names three at most: five lacking blobs give three hashes and "and 2 more".
    for (size_t i = 0; i < lacking.size() && i < 3; i++) list += (i ? ", " : "") + lacking[i];
    if (lacking.size() > 3) list += format(" and %d more", lacking.size() - 3);
    return conflict(format("the manifest names %d blobs the server lacks: %s", lacking.size(), list));
  }

  Stmt st(db_,
          "INSERT INTO manifests (version, created, created_unix, created_nanos, files, size, json)"
          " VALUES (?, ?, ?, ?, ?, ?, ?)");
  st.bind(1, m.version)
      .bind(2, m.created.format())
      .bind(3, m.created.unix)
      .bind(4, std::int64_t(m.created.nanos))
      .bind(5, std::int64_t(m.files.size()))
      .bind(6, m.Size())
      .bind(7, patcher::encode(m));
  // A bind that failed surfaces here too, because Stmt keeps the first error and step returns it.
  if (st.step() != SQLITE_DONE) return dbError("store a manifest");
  release(blobsOf(m));
  return {};
}

Error Store::setChannel(const Channel& ch, Channel& stored) {
  if (ch.channel.empty()) return invalid("the channel has no name");
  if (ch.version.empty()) return invalid(format("channel %q: no version given", ch.channel));
  std::lock_guard lock(mu_);
  {
    // The check and the insert share one lock, so gc cannot delete the manifest in between; once
    // stored, the channel pins that version.
    Stmt st(db_, "SELECT 1 FROM manifests WHERE version = ?");
    st.bind(1, ch.version);
    int rc = st.step();
    if (rc == SQLITE_DONE) {
      return conflict(format("no manifest %q is stored; publish that build first", ch.version));
    }
    if (rc != SQLITE_ROW) return dbError("look up a manifest");
  }
  stored = ch;
  // Launcher records live in their own tables and are added when a channel is read, so they are
  // cleared from the reply here. The time is the server's, whatever the caller sent.
  stored.launcher.reset();
  stored.launchers.clear();
  stored.updated = Time::Now();
  Stmt st(db_,
          "INSERT OR REPLACE INTO channels (name, version, server_config, ca_cert, updated)"
          " VALUES (?, ?, ?, ?, ?)");
  st.bind(1, stored.channel)
      .bind(2, stored.version)
      .bind(3, stored.server_config)
      .bind(4, stored.ca_cert)
      .bind(5, stored.updated.format());
  if (st.step() != SQLITE_DONE) return dbError("store a channel");
  return {};
}

Error Store::setLauncher(const Launcher& l, Launcher& stored) { return setLauncher("", l, stored); }

Error Store::setLauncher(const std::string& platform, const Launcher& l, Launcher& stored) {
  if (!platform.empty() && !patcher::ValidLauncherPlatform(platform))
    return invalid(format("launcher platform %q is not 1 to 32 of a-z, 0-9, '-' and '_'", platform));
  if (!patcher::ValidSHA(l.sha256)) return invalid(format("%q is not a blob name", l.sha256));
  if (l.size < 0) return invalid(format("negative launcher size %d", l.size));
  std::lock_guard lock(mu_);
  std::int64_t size = 0;
  if (!hasBlob(l.sha256, &size)) {
    return conflict(format("blob %s is not stored; upload the launcher first", l.sha256));
  }
  if (size != l.size) return invalid(format("the launcher's size is %d but blob %s holds %d bytes", l.size, l.sha256, size));
  stored = l;
  stored.updated = Time::Now();
  if (platform.empty()) {
    Stmt st(db_, "INSERT OR REPLACE INTO launcher (id, sha256, size, updated) VALUES (1, ?, ?, ?)");
    st.bind(1, stored.sha256).bind(2, stored.size).bind(3, stored.updated.format());
    if (st.step() != SQLITE_DONE) return dbError("store the launcher record");
  } else {
    Stmt st(db_, "INSERT OR REPLACE INTO launchers (platform, sha256, size, updated) VALUES (?, ?, ?, ?)");
    st.bind(1, platform).bind(2, stored.sha256).bind(3, stored.size).bind(4, stored.updated.format());
    if (st.step() != SQLITE_DONE) return dbError("store the launcher record");
  }
  // The record now protects the blob from gc, so the hold of a publish that asked for this blob
  // alone can go.
  release({l.sha256});
  return {};
}

Error Store::status(patcher::Status& out) {
  out = patcher::Status{};
  {
    std::lock_guard lock(mu_);
    if (Error err = launcherLocked(out.launcher)) return err;
    std::map<std::string, Launcher> launchers;
    if (Error err = launchersLocked(launchers)) return err;
    std::vector<Channel> channels;
    if (Error err = channelsLocked(channels)) return err;
    for (Channel& c : channels) {
      c.launcher = out.launcher;
      c.launchers = launchers;
      out.channels[c.channel] = std::move(c);
    }
    Stmt st(db_,
            "SELECT version, files, size, created FROM manifests"
            " ORDER BY created_unix DESC, created_nanos DESC, rowid DESC");
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      patcher::ManifestInfo mi;
      mi.version = st.text(0);
      mi.files = st.integer(1);
      mi.size = st.integer(2);
      mi.created = parseTime(st.text(3));
      out.manifests.push_back(std::move(mi));
    }
    if (rc != SQLITE_DONE) return dbError("list the manifests");
  }
  // Runs after the lock is released, so the blob figures can belong to a slightly later moment
  // than the lists above.
  return eachBlob(blobDir_, [&](const std::string&, std::int64_t size) {
    out.blobs++;
    out.blob_bytes += size;
  });
}

Error Store::gc(std::int64_t keep, GCResult& out) {
  out = GCResult{};
  if (keep < 0) return invalid(format("keep must be 0 or more, not %d", keep));
  // Held to the end: missing, beginBlob, putManifest, setChannel and setLauncher wait, so what is
  // marked as used stays right until the files are gone.
  std::lock_guard lock(mu_);

  std::set<std::string> pinned;  // versions that a channel points at
  {
    std::vector<Channel> channels;
    if (Error err = channelsLocked(channels)) return err;
    for (const Channel& c : channels) pinned.insert(c.version);
  }

  std::unordered_set<std::string> used;  // blobs of kept manifests and the launchers
  std::vector<std::string> doomed;
  {
    Stmt st(db_, "SELECT version, json FROM manifests ORDER BY created_unix DESC, created_nanos DESC, rowid DESC");
    int rc;
    std::int64_t rank = 0;
    while ((rc = st.step()) == SQLITE_ROW) {
      std::string version = st.text(0);
      // rank counts pinned versions too. With keep = 2, versions 5, 4, 3, 2 from newest to oldest
      // and a channel on 3, the first two stay by rank, 3 stays as pinned and 2 is doomed. With
      // keep = 0 only pinned versions stay.
      if (rank++ >= keep && !pinned.count(version)) {
        doomed.push_back(std::move(version));
        continue;
      }
      Manifest m;
      // A manifest that cannot be read stops the run before anything is deleted, since its blobs
      // would otherwise look unused.
      if (Error err = patcher::decode(st.text(1), m)) return Errorf("manifest %q: %w", version, err);
      for (const auto& sha : blobsOf(m)) used.insert(sha);
    }
    if (rc != SQLITE_DONE) return dbError("list the manifests");
  }
  std::optional<Launcher> launcher;
  if (Error err = launcherLocked(launcher)) return err;
  if (launcher) used.insert(launcher->sha256);
  std::map<std::string, Launcher> launchers;
  if (Error err = launchersLocked(launchers)) return err;
  for (const auto& [platform, l] : launchers) used.insert(l.sha256);
  // Blobs that a publish in progress was told are stored, or has uploaded.
  expireHolds();
  for (const Hold& h : holds_) used.insert(h.blobs.begin(), h.blobs.end());
  for (const auto& [sha, n] : uploading_) used.insert(sha);

  // The manifests go first, in one transaction, and the files after it. If the run stops in
  // between, blobs without a manifest are left for the next gc, and no manifest is left naming
  // blobs deleted here.
  if (Error err = exec("BEGIN")) return err;
  for (const std::string& v : doomed) {
    Stmt st(db_, "DELETE FROM manifests WHERE version = ?");
    st.bind(1, v);
    if (st.step() != SQLITE_DONE) {
      Error err = dbError("delete a manifest");
      (void)exec("ROLLBACK");  // `err` is what went wrong
      return err;
    }
  }
  if (Error err = exec("COMMIT")) {
    (void)exec("ROLLBACK");  // `err` is what went wrong
    return err;
  }
  out.manifests = std::int64_t(doomed.size());

  // Names are gathered first, so that this loop does not change the folder while it is being
  // listed.
  std::vector<std::string> unused;
  if (Error err = eachBlob(blobDir_, [&](const std::string& name, std::int64_t) {
        if (!used.count(name)) unused.push_back(name);
      })) {
    return err;
  }
  for (const std::string& name : unused) {
    // A file that is already gone is neither counted nor an error.
    if (::unlink(blobPath(name).c_str()) == 0) {
      out.blobs++;
    } else if (errno != ENOENT) {
      return files::pathError("remove", blobPath(name), errno);
    }
  }
  return {};
}

}  // namespace ost::devserver
