// Planning a build against a folder and bringing the folder to it.
#include <cstdint>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <functional>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "patcher/api/client.h"
#include "patcher/api/names.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/sha256_lanes.h"
#include "patcher/api/delta.h"

namespace ost::patcher {

namespace {

// Streams a download into an open file.
class FileWriter : public Writer {
 public:
  explicit FileWriter(files::File& f) : f_(f) {}
  Error write(const char* data, size_t n) override { return f_.write(data, n); }

 private:
  files::File& f_;
};

// A manifest path split into its folder ("" at the top) and its name.
std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Gives the regular file `name` of a folder its execute bits; never through
// a link, and not a file with a second name (its rights are another's too).
void makeExecutable(const files::Folder& dir, const std::string& name) {
  files::File file;
  files::Info info;
  if (dir.openFile(name, file) || file.info(info) || info.links != 1) return;
  (void)file.makeExecutable();
}

// The folders of a game folder, opened once each, without following links.
class Folders {
 public:
  explicit Folders(const files::Folder& top) : top_(top) {}
  // The folder of a manifest path; null when it is missing or not a plain
  // folder (with `create`, missing ones are made and the failure is `err`).
  const files::Folder* get(std::string_view rel, bool create, Error* err = nullptr) {
    if (rel.empty()) return &top_;
    auto it = open_.find(std::string(rel));
    if (it != open_.end()) return it->second.isOpen() ? &it->second : nullptr;
    files::Folder f;
    // Folders made here get every right the creation mask and an inherited
    // default ACL allow, so a granted folder's group keeps its write right.
    Error e = top_.sub(rel, create, 0777, f);
    if (e && create) e = replaceFilesOnTheWay(rel, f);
    if (e && err) *err = e;
    if (e && create) return nullptr;  // not remembered: a later entry may report it again
    auto [pos, _] = open_.emplace(std::string(rel), std::move(f));
    return pos->second.isOpen() ? &pos->second : nullptr;
  }
  // The folder of a manifest path when it is there already as a plain
  // folder; null otherwise, and nothing is made or remembered.
  const files::Folder* existing(std::string_view rel) {
    if (rel.empty()) return &top_;
    auto it = open_.find(std::string(rel));
    if (it != open_.end()) return it->second.isOpen() ? &it->second : nullptr;
    files::Folder f;
    if (top_.sub(rel, false, 0777, f)) return nullptr;
    return &open_.emplace(std::string(rel), std::move(f)).first->second;
  }
  // Makes the folder `rel` where files (or links) stand in the way of its
  // elements: a build turned a file into a folder.
  Error replaceFilesOnTheWay(std::string_view rel, files::Folder& out) {
    files::Folder cur;
    size_t start = 0;
    const files::Folder* at = &top_;
    for (;;) {
      const size_t slash = rel.find('/', start);
      const std::string name(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      files::Folder next;
      if (at->sub(name, true, 0777, next)) {
        files::Info info;
        if (at->info(name, info) || !(info.isFile() || info.isLink())) return at->sub(name, true, 0777, next);
        // A link goes, not what it names.
        if (Error err = at->removeFile(name)) return err;
        if (Error err = at->sub(name, true, 0777, next)) return err;
      }
      cur = std::move(next);
      at = &cur;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    out = std::move(cur);
    return {};
  }

  // Closes the folders held open (`top` stays).
  void release() { open_.clear(); }

  // The first time a sync writes into a folder: removes what killed syncs
  // left there. Only while the game folder is locked for this sync.
  void tidy(const files::Folder& dir) {
    if (!tidied_.insert(dir.path()).second) return;
    removeLeftovers(dir);
  }

  static void removeLeftovers(const files::Folder& dir) {
    const std::string markerTemp = std::string(".") + kMarkerName + ".";
    std::vector<std::string> all, names;
    if (dir.list(all)) return;
    for (const std::string& n : all) {
      if (n.ends_with(kDownloadSuffix) || (n.starts_with(markerTemp) && n.ends_with(".tmp"))) names.push_back(n);
    }
    // At most a link planted under such a name goes, never what it names.
    for (const std::string& n : names) (void)dir.removeFile(n);
  }

 private:
  const files::Folder& top_;
  std::unordered_map<std::string, files::Folder> open_;
  std::unordered_set<std::string> tidied_;
};

// One planned file's download into a temporary file.
struct Fetch {
  const File* file = nullptr;
  // A file with chunks: what its old version holds, and that version open
  // for reading (when it is there).
  const ChunkIndex* have = nullptr;
  files::File old;
  bool exe = false;
  const files::Folder* dir = nullptr;  // holds `temp` until it is put in place
  std::string temp;                    // empty once in place
  files::File out;
  bool finished = false;  // the fields below and `out` are the worker's until then
  Error err;
  // While it runs, under the fetcher's lock: when it started, and whether a byte came.
  std::chrono::steady_clock::time_point started;
  bool answered = false;
};

// Downloads planned files on a few threads, each over a pooled connection,
// in the order they are added (waiting ones hold an open temporary file);
// the sync waits for them one by one. Ending it cancels what still runs and
// removes every temporary file not put in place.
//
// Two connections to begin with; another is opened (up to the width) only
// while a download waits longer than a few milliseconds for its first byte:
// over a long round trip each file waits that long, and more files at once
// hide it, while near the server they would only crowd the processor.
class Fetcher {
 public:
  Fetcher(Client& client, const Context& ctx, int connections)
      : client_(client), ctx_(ctx.WithCancel()), width_(std::clamp(connections, 1, kMaxConnections)) {}
  ~Fetcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ctx_.cancel();
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    for (auto& f : fetches_) {
      // What is left of a fetch that was not put in place goes; a leftover
      // that cannot go is tidied by the next sync of this folder.
      (void)f->old.close();
      if (f->temp.empty() || !f->dir) continue;
      (void)f->out.close();
      (void)f->dir->removeFile(f->temp);
    }
  }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // How far past the file being put in place files are fetched: further
  // than the connections reach, so that a long file at the head does not
  // leave the others idle while it arrives.
  int ahead() const { return width_ * 4; }

  // Adds the next planned file; with `err` it could not start and fails as such.
  void add(std::unique_ptr<Fetch> f, Error err) {
    std::lock_guard lock(mu_);
    if (err) {
      f->err = std::move(err);
      f->finished = true;
      fetches_.push_back(std::move(f));
      return;
    }
    fetches_.push_back(std::move(f));
    queue_.push_back(fetches_.size() - 1);
    if (idle_ == 0 && threads_.size() < size_t(std::min(width_, firstConnections())))
      threads_.emplace_back([this] { run(); });
    work_.notify_one();
  }

  // Waits for file i's download to end, passing the bytes received by all
  // downloads so far to `onBytes` whenever they grow (and once at first).
  Fetch* wait(size_t i, const CountFunc& onBytes) {
    std::unique_lock lock(mu_);
    std::int64_t seen = -1;
    for (;;) {
      if (received_ != seen) {
        seen = received_;
        lock.unlock();
        onBytes(seen);
        lock.lock();
        continue;
      }
      if (fetches_[i]->finished) return fetches_[i].get();
      progress_.wait_for(lock, kSlowFirstByte);
      grow();
    }
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      idle_--;
      if (stopping_) return;
      Fetch& f = *fetches_[queue_.front()];
      queue_.pop_front();
      f.started = std::chrono::steady_clock::now();
      running_.push_back(&f);
      lock.unlock();
      Error err = fetch(f);
      lock.lock();
      running_.erase(std::find(running_.begin(), running_.end(), &f));
      f.err = std::move(err);
      f.finished = true;
      progress_.notify_all();
    }
  }

  // One more connection when files wait and a running download has waited
  // long for its first byte. Under the lock.
  void grow() {
    if (stopping_ || queue_.empty() || idle_ > 0 || threads_.size() >= size_t(width_)) return;
    const auto now = std::chrono::steady_clock::now();
    for (const Fetch* f : running_) {
      if (!f->answered && now - f->started >= kSlowFirstByte) {
        threads_.emplace_back([this] { run(); });
        return;
      }
    }
  }

  Error fetch(Fetch& f) {
    FileWriter writer(f.out);
    auto counted = [this, &f](std::int64_t n) {
      {
        std::lock_guard lock(mu_);
        received_ += n;
        f.answered = true;
      }
      progress_.notify_all();
    };
    Error err;
    if (f.have && !f.have->empty()) {
      err = Assemble(client_, ctx_, *f.file, f.old.isOpen() ? &f.old : nullptr, *f.have, writer, counted);
    } else {
      // With nothing to reuse one request for the whole blob beats one per
      // chunk; the chunks serve when the build was published without it.
      err = client_.Download(ctx_, f.file->sha256, f.file->size, writer, counted);
      if (f.have && is(err, ErrNoSuchBlob)) err = Assemble(client_, ctx_, *f.file, nullptr, *f.have, writer, counted);
    }
    (void)f.old.close();  // read only
    if (!err && f.exe) err = f.out.makeExecutable();
    // Where there is no flush of a whole file system (Windows, for an
    // ordinary account), each file reaches the disk before the marker that
    // vouches for it.
    if (!err && !files::flushesFileSystem()) err = f.out.flush();
    Error closeErr = f.out.close();
    return err ? err : closeErr;
  }

  // Files hashed in lanes share vector steps only while several arrive at
  // once, so then more connections open from the start.
  static int firstConnections() { return lanes::width() > 0 ? kLaneConnections : kFirstConnections; }

  static constexpr int kMaxConnections = 32;
  static constexpr int kFirstConnections = 2;
  static constexpr int kLaneConnections = 8;
  static constexpr std::chrono::milliseconds kSlowFirstByte{5};
  Client& client_;
  Context ctx_;
  const int width_;
  std::mutex mu_;
  std::condition_variable work_;      // a queued file or the end, for the threads
  std::condition_variable progress_;  // bytes received or a file ended, for the sync
  std::vector<std::unique_ptr<Fetch>> fetches_;
  std::deque<size_t> queue_;
  std::vector<std::thread> threads_;
  std::vector<Fetch*> running_;
  int idle_ = 0;
  bool stopping_ = false;
  std::int64_t received_ = 0;
};

}  // namespace

std::string diskPath(const std::string& folder, const std::string& manifestPath) {
  if (folder.empty()) return manifestPath;
  if (folder.back() == '/') return folder + manifestPath;
  return folder + "/" + manifestPath;
}

namespace {


// The paths of a build while they are checked: open addressing over one
// array, with no allocation per path (a build lists 100,000 of them).
class PathSet {
 public:
  explicit PathSet(size_t count) {
    size_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    slots_.resize(slots);
    mask_ = slots - 1;
  }
  // False when `key` is in already.
  bool insert(std::string_view key) {
    const Hashed k(key);
    for (size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.data) {
        s = Slot{k.key.data(), std::uint32_t(k.key.size()), std::uint32_t(k.hash)};
        return true;
      }
      if (k.is(s)) return false;
    }
  }
  bool contains(std::string_view key) const {
    const Hashed k(key);
    for (size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.data) return false;
      if (k.is(s)) return true;
    }
  }

 private:
  struct Slot {
    const char* data = nullptr;  // none: a free slot
    std::uint32_t size = 0;
    std::uint32_t hash = 0;
  };
  struct Hashed {
    // An empty view may have no data at all; it is stored as a text of no bytes.
    explicit Hashed(std::string_view k)
        : key(k.data() ? k : std::string_view("", 0)), hash(std::hash<std::string_view>{}(key)) {}
    bool is(const Slot& s) const {
      return s.hash == std::uint32_t(hash) && s.size == key.size() && std::string_view(s.data, s.size) == key;
    }
    std::string_view key;
    size_t hash;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The first entry that may not be written, with its error; none when all
// may. `names`: how the folder's file system compares names; `windows`:
// whether names Windows cannot hold are refused.
Error checkEntries(const Manifest& m, NameCase names, bool windows) {
  // The most a build may hold: far beyond any disk, and a sum that cannot overflow.
  constexpr std::int64_t kMostBytes = std::int64_t(1) << 62;
  // Where names are found ignoring case, paths are compared by their keys,
  // so that two entries one file would hold, or an entry named like the
  // sync's own files in other letters, are refused like exact ones.
  const bool ignoreCase = names == NameCase::Ignore;
  std::vector<std::string> keys;
  if (ignoreCase) {
    keys.reserve(m.files.size());
    for (const File& f : m.files) keys.push_back(PathKey(f.path, names));
  }
  const std::string marker = PathKey(kMarkerName, names);
  const std::string markerTemp = PathKey(std::string(".") + kMarkerName + ".", names);
  const std::string download = PathKey(kDownloadSuffix, names), tmp = PathKey(".tmp", names);
  auto keyOf = [&](size_t i) -> std::string_view { return ignoreCase ? std::string_view(keys[i]) : m.files[i].path; };
  PathSet paths(m.files.size());
  std::int64_t total = 0;
  auto bad = [&](const File& f) { return Errorf("the manifest of %s has a bad entry %q", m.version, f.path); };
  for (size_t i = 0; i < m.files.size(); i++) {
    const File& f = m.files[i];
    if (!ValidPath(f.path) || !ValidSHA(f.sha256) || f.size < 0) return bad(f);
    // Chunks that overlap, leave a gap or name no blob would assemble a
    // file the manifest does not describe.
    if (!f.chunks.empty() && !ValidChunks(f)) return bad(f);
    if (windows && !WindowsNameProblem(f.path).empty()) return bad(f);
    total += f.size;  // both below 2^62 here: no overflow
    if (total > kMostBytes) return bad(f);
    // Names the sync itself uses in the folder.
    const std::string_view key = keyOf(i);
    const std::string_view name = splitPath(key).second;
    if (key == marker || name.ends_with(download) || (name.starts_with(markerTemp) && name.ends_with(tmp))) return bad(f);
    // Listed twice, it would be fetched again on every sync.
    if (!paths.insert(key)) return bad(f);
  }
  // A path that is both a file and the folder of another cannot be built.
  // Entries of one folder mostly follow each other: one whose folder is the
  // entry before's has the same folders, already found to be none of the files.
  std::string_view checkedFolder;
  bool checked = false;
  for (size_t i = 0; i < m.files.size(); i++) {
    const std::string_view key = keyOf(i);
    const size_t last = key.find_last_of('/');
    const std::string_view folder = last == std::string_view::npos ? std::string_view() : key.substr(0, last);
    if (checked && folder == checkedFolder) continue;
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      if (paths.contains(key.substr(0, slash))) return bad(m.files[i]);
    }
    checkedFolder = folder;
    checked = true;
  }
  return {};
}

// The hashes a marker gives the entries of a manifest. The marker of the
// last sync lists the same paths in the same order as long as the build is
// the same: then entry i's hash is the marker's entry i, found without a
// table of 100,000 paths. Otherwise the table, where a path listed twice
// keeps its last hash.
class Vouched {
 public:
  // `m` has passed checkEntries, so it lists no path twice. Paths are found
  // as the folder's file system finds them: where it ignores case, the
  // file the marker lists as "Data/Foo.pak" is the one at "data/foo.pak".
  Vouched(const Manifest& m, const std::optional<Manifest>& installed, NameCase names) : names_(names) {
    if (!installed) return;
    const std::vector<File>& old = installed->files;
    bool same = old.size() == m.files.size();
    for (size_t i = 0; same && i < old.size(); i++) same = old[i].path == m.files[i].path;
    // The same paths as the manifest: none of them twice either.
    if (same) {
      inOrder_ = &old;
      return;
    }
    if (names_ == NameCase::Exact) {
      byPath_.reserve(old.size());
      for (const File& f : old) byPath_[f.path] = f.sha256;
      return;
    }
    byKey_.reserve(old.size());
    for (const File& f : old) byKey_[PathKey(f.path, names_)] = f.sha256;
  }

  // The hash the marker gives entry i, at `path`; false when it lists no such path.
  bool find(size_t i, std::string_view path, std::string_view& sha) const {
    if (inOrder_) {
      sha = (*inOrder_)[i].sha256;
      return true;
    }
    if (names_ == NameCase::Exact) {
      auto it = byPath_.find(path);
      if (it == byPath_.end()) return false;
      sha = it->second;
      return true;
    }
    auto it = byKey_.find(PathKey(path, names_));
    if (it == byKey_.end()) return false;
    sha = it->second;
    return true;
  }

 private:
  NameCase names_;
  const std::vector<File>* inOrder_ = nullptr;
  std::unordered_map<std::string_view, std::string_view> byPath_;
  std::unordered_map<std::string, std::string_view> byKey_;
};

// Whether entry i must be fetched: its file is missing, not a regular file
// reached without links, of another size, or neither the marker vouches for
// it nor its content hashes to the entry.
bool needsFetch(const File& f, size_t i, const files::Folder* dir, const Vouched& known) {
  if (!dir) return true;
  const std::string name(splitPath(f.path).second);
  files::Info info;
  // A file with a second name elsewhere is replaced, never kept: its
  // content and rights belong to whoever holds the other name too.
  if (dir->info(name, info) || !info.isFile() || info.links != 1 || std::int64_t(info.size) != f.size) return true;
  std::string_view vouched;
  if (known.find(i, f.path, vouched) && vouched == f.sha256) return false;
  files::File file;
  if (dir->openFile(name, file)) return true;
  std::string hash;
  std::int64_t n = 0;
  return HashOpenFile(file, hash, n) || hash != f.sha256;
}

// Plan of a manifest whose entries were checked, against a marker already
// read (none when verifying or when there is none).
void planWith(const Manifest& m, const files::Folder* top, const std::optional<Manifest>& installed, bool chunks,
              PlanResult& out) {
  out = PlanResult{};
  const Vouched known(m, installed, kPlatformNameCase);
  // Every entry's folder is opened once, here, so that the threads below
  // only look up names in folders already held open.
  const size_t count = m.files.size();
  std::vector<const files::Folder*> dirs(count, nullptr);
  std::optional<Folders> folders;
  if (top) {
    folders.emplace(*top);
    // Entries of one folder mostly follow each other: the folder is looked up once for them.
    std::string_view lastRel;
    const files::Folder* lastDir = nullptr;
    for (size_t i = 0; i < count; i++) {
      const std::string_view rel = splitPath(m.files[i].path).first;
      if (i == 0 || rel != lastRel) {
        lastDir = folders->get(rel, false);
        lastRel = rel;
      }
      dirs[i] = lastDir;
    }
  }
  // The entries are looked at by a few threads at once (examining 100,000
  // files, or hashing a build, is work for every core); the list keeps the
  // manifest's order.
  std::vector<char> needed(count, 0);
  std::atomic<size_t> next{0};
  // Without a marker files are hashed; hashed in lanes, each thread is one
  // stream, and a vector step wants as many streams as it has lanes, so
  // the threads then take one file at a time.
  const bool lanesHash = !installed && lanes::width() > 0;
  const size_t batch = lanesHash ? 1 : 32;
  auto work = [&] {
    for (size_t start; (start = next.fetch_add(batch)) < count;) {
      for (size_t i = start; i < std::min(count, start + batch); i++) needed[i] = needsFetch(m.files[i], i, dirs[i], known);
    }
  };
  const size_t cores = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  const size_t threads =
      lanesHash ? std::min<size_t>(count, size_t(lanes::width()) + cores) : std::min<size_t>(count / 64, cores);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; t++) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads do the same work
    }
  }
  work();
  for (std::thread& t : helpers) t.join();

  // A file with chunks takes from the network only what its old version
  // lacks. The marker's entries of such files, by path (they are few).
  std::unordered_map<std::string, const File*> chunked;
  if (chunks && installed) {
    for (const File& f : installed->files)
      if (!f.chunks.empty()) chunked[PathKey(f.path, kPlatformNameCase)] = &f;
  }
  for (size_t i = 0; i < count; i++) {
    if (!needed[i]) continue;
    const File& f = m.files[i];
    out.files.push_back(f);
    out.have.emplace_back();
    if (!chunks || f.chunks.empty()) {
      out.total += f.size;
      continue;
    }
    auto it = chunked.find(PathKey(f.path, kPlatformNameCase));
    out.have.back() = LocalChunks(f, dirs[i], it == chunked.end() ? nullptr : it->second);
    out.total += BytesToFetch(f, out.have.back());
  }
  // Without chunks nothing marks a file as chunked for the fetch.
  if (!chunks)
    for (File& f : out.files) f.chunks.clear();
}

// Whether a marker holding `a` says all that one written for `b` would.
bool sameMarker(const patcher::Manifest& a, const patcher::Manifest& b) {
  if (a.version != b.version || a.exe != b.exe || a.filesNull != b.filesNull || !(a.created == b.created) ||
      a.files.size() != b.files.size())
    return false;
  for (size_t i = 0; i < a.files.size(); i++) {
    if (!(a.files[i] == b.files[i]) || a.files[i].chunks != b.files[i].chunks) return false;
  }
  return true;
}

// Paths as the game folder's file system tells them apart: byte for byte
// (the paths themselves, uncopied), or by their keys.
class PathTable {
 public:
  explicit PathTable(NameCase names) : names_(names) {}
  void reserve(size_t n) { names_ == NameCase::Exact ? views_.reserve(n) : keys_.reserve(n); }
  // `path` must outlive the table when names are compared exactly.
  void insert(std::string_view path) {
    if (names_ == NameCase::Exact)
      views_.insert(path);
    else
      keys_.insert(PathKey(path, names_));
  }
  bool contains(std::string_view path) const {
    return names_ == NameCase::Exact ? views_.count(path) > 0 : keys_.count(PathKey(path, names_)) > 0;
  }

 private:
  NameCase names_;
  std::unordered_set<std::string_view> views_;
  std::unordered_set<std::string> keys_;
};

// Gives the entries `which` of a build the build's spelling on disk, element
// by element, where the folder holds them spelled in other letters (a file
// system that ignores case keeps the old spelling of a name it finds).
Error respell(const files::Folder& top, const std::vector<File>& build, const std::vector<size_t>& which) {
  // The names in a folder, and each by its upper case.
  struct Listing {
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> byKey;
  };
  // Each folder listed once, by the key of its manifest path.
  std::unordered_map<std::string, Listing> listed;
  for (size_t i : which) {
    const std::string& path = build[i].path;
    files::Folder cur;
    const files::Folder* at = &top;
    for (size_t start = 0;;) {
      const size_t slash = path.find('/', start);
      const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      auto [it, added] = listed.try_emplace(start == 0 ? std::string() : UpcaseName(path.substr(0, start - 1)));
      Listing& l = it->second;
      if (added) {
        std::vector<std::string> names;
        if (at->list(names)) {
          listed.erase(it);
          break;  // not a folder (any more): nothing to spell
        }
        for (std::string& n : names) {
          l.byKey.emplace(UpcaseName(n), n);
          l.names.insert(std::move(n));
        }
      }
      if (!l.names.count(name)) {
        auto other = l.byKey.find(UpcaseName(name));
        if (other != l.byKey.end()) {
          // By way of another name: a rename to the same name in other
          // letters is one Wine takes for the name as it stands, and leaves
          // it. Stopped in between, the name reads as a stopped download.
          const std::string via = other->second + std::string(kDownloadSuffix);
          Error err = at->rename(other->second, via);
          if (!err) err = at->rename(via, name);
          if (err) return Errorf("%s: %w", path, err);
          l.names.erase(other->second);
          l.names.insert(name);
          other->second = name;
        }
      }
      if (slash == std::string::npos) break;
      files::Folder next;
      if (at->sub(name, false, 0, next)) break;
      cur = std::move(next);
      at = &cur;
      start = slash + 1;
    }
  }
  return {};
}

// Whether the folder `name` of `dir` (at manifest path `path`) holds only
// files the old build listed, temporary downloads and folders; it is then
// removed with them.
// Links and anything else keep it, and the sync stops at the rename.
bool removeOldFolder(const files::Folder& dir, const std::string& name, const std::string& path,
                     const PathTable& oldPaths) {
  files::Folder sub;
  if (dir.sub(name, false, 0, sub)) return false;
  std::vector<std::pair<std::string, bool>> found;  // below `name`, folders after their content
  std::function<bool(const files::Folder&, const std::string&)> walk = [&](const files::Folder& f,
                                                                           const std::string& rel) {
    std::vector<std::string> names;
    if (f.list(names)) return false;
    for (const std::string& n : names) {
      const std::string child = rel + "/" + n;
      files::Info info;
      if (f.info(n, info)) return false;
      if (info.isFolder()) {
        files::Folder inner;
        if (f.sub(n, false, 0, inner) || !walk(inner, child)) return false;
        found.emplace_back(child, true);
      } else if ((info.isFile() && oldPaths.contains(child)) ||
                 ((info.isFile() || info.isLink()) && n.ends_with(kDownloadSuffix))) {
        // The old build's files, and what a stopped sync left of its downloads.
        found.emplace_back(child, false);
      } else {
        return false;
      }
    }
    return true;
  };
  if (!walk(sub, path)) return false;
  sub = files::Folder();  // Windows removes no folder held open
  for (const auto& [rel, isDir] : found) {
    files::Folder holder;
    const std::string at = name + rel.substr(path.size());
    const size_t slash = at.find_last_of('/');
    if (dir.sub(at.substr(0, slash), false, 0, holder)) continue;
    const std::string last = at.substr(slash + 1);
    (void)(isDir ? holder.removeFolder(last) : holder.removeFile(last));
  }
  return !dir.removeFolder(name);
}

}  // namespace

Error CheckManifest(const Manifest& m, NameCase names, bool windows) { return checkEntries(m, names, windows); }

Error Plan(const Manifest& m, const std::string& folder, bool verify, PlanResult& out, bool chunks) {
  out = PlanResult{};
  // Bad entries are refused before the disk is read at all.
  if (Error err = checkEntries(m, kPlatformNameCase, kPlatformWindowsNames)) return err;
  files::Folder top;
  const bool present = !files::Folder::open(folder, top);
  planWith(m, present ? &top : nullptr, verify || !present ? std::nullopt : Installed(top), chunks, out);
  return {};
}

Error Client::Sync(const Context& ctx, const patcher::Manifest& m, const std::string& folder, bool verify,
                   const ProgressFunc& progress) {
  if (Error err = checkEntries(m, kPlatformNameCase, kPlatformWindowsNames)) return err;
  // The game folder itself may be reached through a link (a player's choice
  // of disk); nothing inside it is.
  files::Folder top;
  if (Error err = files::Folder::open(folder, top, true, 0777)) return err;
  // One sync at a time per game folder, across processes too: the lock goes
  // with the descriptor, so a killed sync never leaves it taken.
  if (!top.tryLock()) return Error::New(format("%s is being updated by another launcher", folder));
  // The marker is read once and serves both the plan and the clean-up of stale files.
  std::optional<patcher::Manifest> installed = Installed(top);
  ManifestDecodeScope::Release();
  PlanResult plan;
  // Both sides lvalues: the marker's 100,000 entries are not copied.
  static const std::optional<patcher::Manifest> kNone;
  // The marker, not the verify, knows the chunks of the installed files.
  planWith(m, &top, verify ? kNone : installed, UseChunks, plan);
  return apply(ctx, m, folder, installed, progress, plan);
}

Error Client::apply(const Context& ctx, const patcher::Manifest& m, const std::string& folder,
                    const std::optional<patcher::Manifest>& installed, const ProgressFunc& progress,
                    const PlanResult& plan) {
  const std::vector<File>& planned = plan.files;
  const std::int64_t total = plan.total;
  files::Folder top;
  if (Error err = files::Folder::open(folder, top)) return err;
  Folders folders(top);
  const int of = int(planned.size());
  // Only a sync that puts files in place asks which paths the old build listed.
  PathTable oldPaths(kPlatformNameCase);
  if (installed && of > 0) {
    oldPaths.reserve(installed->files.size());
    for (const File& f : installed->files) oldPaths.insert(f.path);
  }
  // Before the first file of the new build replaces an old one, the marker
  // stops vouching for what is about to change: the planned paths keep their
  // place in it (so that they stay deletable as stale later) but lose their
  // hash, and an interrupted sync is planned again by reading them.
  bool vouching = installed.has_value() && of > 0;
  auto stopVouching = [&]() -> Error {
    vouching = false;
    patcher::Manifest interim = *installed;
    // An old entry the file system finds at a planned path, whatever its
    // spelling, changes too.
    PathTable changing(kPlatformNameCase);
    for (const File& f : planned) changing.insert(f.path);
    for (File& f : interim.files) {
      if (changing.contains(f.path)) f.sha256.clear();
    }
    for (const File& f : planned) {
      if (!oldPaths.contains(f.path)) interim.files.push_back(File{f.path, f.size, ""});
    }
    return top.writeAtomic(kMarkerName, encodeMarker(interim), 0644, true);
  };
  // Files are fetched a few ahead of the one being put in place, each into
  // a temporary file of its own, but they replace their targets strictly in
  // the manifest's order: a failure at file i leaves every file after it as
  // it was. A fetch ahead waits in its own folder when that exists already,
  // else in the game folder, so nothing of the folder tree changes early.
  Fetcher fetcher(*this, ctx, Connections);
  int reportedFile = -1;
  std::int64_t reported = -1;
  auto report = [&](int i, std::int64_t received) {
    if (!progress || (i == reportedFile && received == reported)) return;
    reportedFile = i;
    reported = received;
    progress(Progress{planned[size_t(i)].path, received, total, i, of});
  };
  // The first report comes before any byte, as if fetching one at a time.
  if (of > 0) report(0, 0);
  int launched = 0;
  auto launch = [&](int j, bool now) {
    const File& f = planned[size_t(j)];
    auto fetch = std::make_unique<Fetch>();
    fetch->file = &f;
    fetch->exe = f.path == m.exe;
    const auto [parent, base] = splitPath(f.path);
    if (!f.chunks.empty()) {
      fetch->have = &plan.have[size_t(j)];
      // The old version is read where it stands; its chunks are checked
      // against their names as they are copied.
      if (const files::Folder* old = folders.existing(parent); old && !fetch->have->empty())
        (void)old->openFile(std::string(base), fetch->old);
    }
    Error dirErr;
    // The file to be put in place next may make its folders; one fetched
    // ahead may not yet.
    const files::Folder* dir = now ? folders.get(parent, true, &dirErr) : folders.existing(parent);
    if (!dir && !now) dir = &top;
    if (dir) {
      folders.tidy(*dir);
      // A unique name, created exclusively: nothing planted under it is
      // written through, and another writer's temporary file is not ours.
      dirErr = dir->createTemp(std::string(base) + ".", std::string(kDownloadSuffix), 0666, fetch->out, fetch->temp);
      if (!dirErr) fetch->dir = dir;
    }
    fetcher.add(std::move(fetch), std::move(dirErr));
  };
  for (int i = 0; i < of; i++) {
    const File& f = planned[size_t(i)];
    if (launched == i) launch(launched++, true);
    while (launched < of && launched < i + fetcher.ahead()) launch(launched++, false);
    // Every report names the first file not yet in place; the bytes count
    // everything received and verified so far, whichever file it was for.
    Fetch* fetch = fetcher.wait(i, [&](std::int64_t received) { report(i, received); });
    if (fetch->err) return Errorf("%s: %w", f.path, fetch->err);
    const auto [parent, base] = splitPath(f.path);
    const std::string name(base);
    Error dirErr;
    const files::Folder* dir = folders.get(parent, true, &dirErr);
    if (!dir) return Errorf("%s: %w", f.path, dirErr);
    folders.tidy(*dir);
    if (vouching) {
      if (Error merr = stopVouching()) return merr;
    }
    // rename() replaces the target atomically, so the target is never missing;
    // a link standing there is replaced, not followed.
    if (Error renameErr = fetch->dir->moveTo(fetch->temp, *dir, name)) {
      // A folder where the build now has a file: taken away when only the old
      // build's files lived in it.
      if (!removeOldFolder(*dir, name, f.path, oldPaths) || (renameErr = fetch->dir->moveTo(fetch->temp, *dir, name)))
        return Errorf("%s: %w", f.path, renameErr);
    }
    fetch->temp.clear();
  }
  // What the new build no longer lists goes; a path it spells in other
  // letters is the same file where the file system ignores case, and stays.
  const PathChanges changes = installed ? ComparePaths(installed->files, m.files, kPlatformNameCase) : PathChanges{};
  for (size_t i : changes.stale) {
    const File& f = installed->files[i];
    if (!ValidPath(f.path)) continue;
    const auto [parent, base] = splitPath(f.path);
    const files::Folder* dir = folders.get(parent, false);
    files::Info info;
    // Only a regular file reached without links: never what a link points to.
    if (dir && !dir->info(std::string(base), info) && info.isFile()) (void)dir->removeFile(std::string(base));
  }
  if (ValidPath(m.exe)) {
    const auto [parent, base] = splitPath(m.exe);
    if (const files::Folder* dir = folders.get(parent, false)) makeExecutable(*dir, std::string(base));
  }
  if (!changes.recased.empty()) {
    // A folder cannot be renamed while a file below it is open.
    folders.release();
    if (Error err = respell(top, m.files, changes.recased)) return err;
  }

  // Nothing fetched, nothing removed and the marker already says what it
  // would say: its content was flushed before it was written, so neither the
  // flush nor 100,000 entries encoded and written again are needed.
  if (of == 0 && installed && sameMarker(*installed, m)) {
    if (progress) progress(Progress{"", total, total, of, of});
    folders.tidy(top);
    return {};
  }
  std::string marker = encodeMarker(m);
  if (progress) progress(Progress{"", total, total, of, of});

  // The marker vouches for the files, so their content must be on the disk
  // before it is: one flush of the whole file system (cheaper than one per
  // file), then the marker and the folder entry that names it. It takes its
  // name in one rename, so it is never read half-written.
  if (Error err = files::syncFileSystem(folder)) return err;
  folders.tidy(top);
  return top.writeAtomic(kMarkerName, marker, 0644, true);
}

// ---- Progress as text ------------------------------------------------------------------------

namespace {

// Long enough to even out bursts of small files, short enough to follow a changing line.
constexpr double kRateWindow = 5.0;

// Cuts a line to `width` bytes without splitting a UTF-8 character.
void fitLine(std::string& line, size_t width) {
  if (line.size() <= width) return;
  size_t cut = width;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut--;
  line.resize(cut);
}

}  // namespace

void RateMeter::add(double seconds, std::int64_t done) {
  // A count that went back is a new run: what came before says nothing of it.
  if (!samples_.empty() && (done < samples_.back().done || seconds < samples_.back().seconds)) samples_.clear();
  samples_.push_back({seconds, done});
  // The oldest sample kept is the last one at least a window old, so the
  // rate always spans a whole window once there is one.
  size_t drop = 0;
  while (drop + 1 < samples_.size() && seconds - samples_[drop + 1].seconds >= kRateWindow) drop++;
  samples_.erase(samples_.begin(), samples_.begin() + std::ptrdiff_t(drop));
}

double RateMeter::rate() const {
  if (samples_.size() < 2) return 0;
  const double span = samples_.back().seconds - samples_.front().seconds;
  if (span < 0.5) return 0;
  return double(samples_.back().done - samples_.front().done) / span;
}

std::string RateText(double bytesPerSecond) {
  if (!(bytesPerSecond > 0)) return "";
  if (bytesPerSecond < 1e6) return format("%.0f kB/s", bytesPerSecond / 1e3);
  if (bytesPerSecond < 1e9) return format("%.1f MB/s", bytesPerSecond / 1e6);
  return format("%.2f GB/s", bytesPerSecond / 1e9);
}

std::string TimeLeftText(std::int64_t bytesLeft, double bytesPerSecond) {
  if (!(bytesPerSecond > 0) || bytesLeft < 0) return "";
  // Rounded up: "0:00 left" only when nothing is left.
  const double exact = double(bytesLeft) / bytesPerSecond;
  constexpr double kMost = 99 * 3600 + 59 * 60 + 59;
  const std::int64_t secs = exact >= kMost ? std::int64_t(kMost) : std::int64_t(std::ceil(exact));
  const std::int64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  auto two = [](std::int64_t n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  if (h > 0) return format("%d:%s:%s left", h, two(m), two(s));
  return format("%d:%s left", m, two(s));
}

std::string ProgressLine(const Progress& p, double bytesPerSecond, size_t width) {
  double fraction = p.Total > 0 ? double(p.Done) / double(p.Total) : 1.0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  constexpr int kBar = 24;
  const int filled = int(fraction * kBar);
  const std::string bar = std::string(size_t(filled), '#') + std::string(size_t(kBar - filled), '-');
  const bool final = p.File.empty();
  const int shown = final ? p.Of : std::min(p.Files + 1, p.Of);
  std::string line = format("%d%% [%s] file %d/%d  %.1f/%.1f MB", int(fraction * 100), bar, shown, p.Of,
                            double(p.Done) / 1e6, double(p.Total) / 1e6);
  if (const std::string rate = RateText(bytesPerSecond); !rate.empty()) line += "  " + rate;
  if (!final) {
    if (const std::string left = TimeLeftText(p.Total - p.Done, bytesPerSecond); !left.empty()) line += "  " + left;
    line += "  " + p.File;
  }
  fitLine(line, width);
  return line;
}

}  // namespace ost::patcher
