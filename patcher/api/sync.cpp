// Planning a build against a folder and bringing the folder to it.
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "patcher/api/client.h"
#include "platform/files.h"

namespace ost::patcher {

namespace {

// Streams a download into an open file.
class FileWriter : public Writer {
 public:
  explicit FileWriter(files::Writer& f) : f_(f) {}
  Error write(const char* data, size_t n) override { return f_.write(data, n); }

 private:
  files::Writer& f_;
};

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Gives a file the execute bits of its read bits, as a program needs.
void makeExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  mode_t want = st.st_mode | ((st.st_mode & 0444) >> 2);
  if ((want & 07777) != (st.st_mode & 07777)) ::chmod(path.c_str(), want & 07777);
}

}  // namespace

std::string diskPath(const std::string& folder, const std::string& manifestPath) {
  if (folder.empty()) return manifestPath;
  if (folder.back() == '/') return folder + manifestPath;
  return folder + "/" + manifestPath;
}

namespace {

// The first entry that may not be written, with its error; none when all may.
Error checkEntries(const Manifest& m) {
  for (const File& f : m.files) {
    if (!ValidPath(f.path) || !ValidSHA(f.sha256))
      return Errorf("the manifest of %s has a bad entry %q", m.version, f.path);
  }
  return {};
}

// Whether one entry must be fetched: its file is missing, of another size, or
// neither the marker vouches for it nor its content hashes to the entry.
bool needsFetch(const File& f, const std::string& folder,
                const std::unordered_map<std::string_view, std::string_view>& known) {
  const std::string path = diskPath(folder, f.path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || std::int64_t(st.st_size) != f.size) return true;
  auto it = known.find(f.path);
  if (it != known.end() && it->second == f.sha256) return false;
  std::string hash;
  std::int64_t n = 0;
  return HashFile(path, hash, n) || hash != f.sha256;
}

// Plan of a manifest whose entries were checked, against a marker already
// read (none when verifying or when there is none).
void planWith(const Manifest& m, const std::string& folder, const std::optional<Manifest>& installed,
              PlanResult& out) {
  out = PlanResult{};
  std::unordered_map<std::string_view, std::string_view> known;
  if (installed) {
    known.reserve(installed->files.size());
    for (const File& f : installed->files) known[f.path] = f.sha256;
  }
  // The entries are looked at by a few threads at once (examining 100,000
  // files, or hashing a build, is work for every core); the list keeps the
  // manifest's order.
  const size_t count = m.files.size();
  std::vector<char> needed(count, 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    constexpr size_t kBatch = 32;
    for (size_t start; (start = next.fetch_add(kBatch)) < count;) {
      for (size_t i = start; i < std::min(count, start + kBatch); i++) needed[i] = needsFetch(m.files[i], folder, known);
    }
  };
  const size_t threads = std::min<size_t>(count / 64, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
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

  for (size_t i = 0; i < count; i++) {
    if (!needed[i]) continue;
    out.files.push_back(m.files[i]);
    out.total += m.files[i].size;
  }
}

}  // namespace

Error Plan(const Manifest& m, const std::string& folder, bool verify, PlanResult& out) {
  out = PlanResult{};
  // Bad entries are refused before the disk is read at all.
  if (Error err = checkEntries(m)) return err;
  planWith(m, folder, verify ? std::nullopt : Installed(folder), out);
  return {};
}

Error Client::Sync(const Context& ctx, const patcher::Manifest& m, const std::string& folder, bool verify,
                   const ProgressFunc& progress) {
  // The marker is read once and serves both the plan and the clean-up of stale files.
  if (Error err = checkEntries(m)) return err;
  std::optional<patcher::Manifest> installed = Installed(folder);
  PlanResult plan;
  planWith(m, folder, verify ? std::nullopt : installed, plan);
  if (Error err = files::mkdirAll(folder, 0755)) return err;
  return apply(ctx, m, folder, installed, plan.total, progress, plan.files);
}

Error Client::apply(const Context& ctx, const patcher::Manifest& m, const std::string& folder,
                    const std::optional<patcher::Manifest>& installed, std::int64_t total,
                    const ProgressFunc& progress, const std::vector<File>& planned) {
  std::int64_t done = 0;
  const int of = int(planned.size());
  std::string madeParent;  // the last folder known to exist, to skip repeated checks
  for (int i = 0; i < of; i++) {
    const File& f = planned[size_t(i)];
    Progress p{f.path, done, total, i, of};
    if (progress) progress(p);

    std::string target = diskPath(folder, f.path);
    std::string parent = parentOf(target);
    if (!parent.empty() && parent != madeParent) {
      if (Error err = files::mkdirAll(parent, 0755)) return err;
      madeParent = parent;
    }
    std::string temp = target + ".download";
    files::Writer out;
    if (Error err = out.create(temp, 0666)) return err;

    const std::int64_t start = done;
    FileWriter writer(out);
    CountFunc counter;
    if (progress) {
      counter = [&](std::int64_t n) {
        done += n;
        p.Done = done;
        progress(p);
      };
    }
    Error err = Download(ctx, f.sha256, writer, counter);
    Error closeErr = out.close();
    if (!err) err = closeErr;
    if (err) {
      ::unlink(temp.c_str());
      return Errorf("%s: %w", f.path, err);
    }
    done = start + f.size;
    if (f.path == m.exe) makeExecutable(temp);
    // rename() replaces the target atomically, so the target is never missing.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      Error renameErr = Error::New(format("rename %s %s: %s", temp, target, std::strerror(errno)));
      return Errorf("%s: %w", f.path, renameErr);
    }
  }

  if (installed) {
    std::unordered_set<std::string_view> keep;
    keep.reserve(m.files.size());
    for (const File& f : m.files) keep.insert(f.path);
    for (const File& f : installed->files) {
      if (!keep.count(f.path) && ValidPath(f.path)) ::unlink(diskPath(folder, f.path).c_str());
    }
  }
  if (ValidPath(m.exe)) makeExecutable(diskPath(folder, m.exe));

  std::string marker = encodeMarker(m);
  if (progress) progress(Progress{"", total, total, of, of});

  // The marker vouches for the files, so their content must be on the disk
  // before it is: one flush of the whole file system (cheaper than one per
  // file), then the marker and the folder entry that names it.
  if (Error err = files::syncFileSystem(folder)) return err;
  std::string markerPath = diskPath(folder, kMarkerName);
  if (Error err = files::writeFile(markerPath, marker, 0644)) return err;
  if (Error err = files::syncPath(markerPath)) return err;
  return files::syncPath(folder);
}

}  // namespace ost::patcher
