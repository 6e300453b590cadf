// Putting a build on the update server, the other publishing requests, and
// exporting the read side as static files for a mirror.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "patcher/api/client.h"
#include "patcher/api/delta.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folder.h"

namespace ost::patcher {

namespace {

// Walks a folder depth-first; every entry that is not a folder is a file of the build.
// Through the folder layer, so that names with any letter are read the same
// on Windows, where the C library's directory calls speak the ANSI code page.
Error walk(const std::string& root, const std::string& rel, std::vector<File>& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  files::Folder folder;
  if (Error err = files::Folder::open(dir, folder)) return err;
  std::vector<std::string> names;
  if (Error err = folder.list(names)) return err;
  std::vector<std::pair<std::string, bool>> entries;
  for (std::string& name : names) {
    files::Info info;
    if (Error err = folder.info(name, info)) return err;
    entries.emplace_back(std::move(name), info.isFolder());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDir] : entries) {
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    if (isDir) {
      if (Error err = walk(root, childRel, out)) return err;
      continue;
    }
    File f;
    f.path = childRel;
    if (Error err = HashFile(root + "/" + childRel, f.sha256, f.size)) return err;
    out.push_back(std::move(f));
  }
  return {};
}

// Streams a file of the build as it was scanned. A file that grew, shrank or
// changed since is an error before its last bytes go out, so the server never
// stores what the manifest does not describe.
class ScannedFile : public http::Reader {
 public:
  explicit ScannedFile(const File& f) : f_(f) {}
  Error open(const std::string& path) { return file_.open(path); }
  // How the file changed, when it did.
  const Error& changed() const { return changed_; }

  http::ReadResult read(char* buf, size_t n) override {
    http::ReadResult rr = file_.read(buf, n);
    if (rr.err && !is(rr.err, ErrEOF)) return rr;
    got_ += std::int64_t(rr.n);
    if (got_ > f_.size) return change(format("it is now longer than its %d bytes", f_.size));
    if (rr.err && got_ < f_.size) return change(format("it now ends after %d of its %d bytes", got_, f_.size));
    hash_.update(buf, rr.n);
    if (got_ == f_.size && !hashed_) {
      hashed_ = true;
      if (hash_.hexDigest() != f_.sha256) return change("its content differs");
    }
    return rr;
  }

 private:
  http::ReadResult change(const std::string& how) {
    changed_ = Error::New("the file changed after it was scanned: " + how);
    return {0, changed_};
  }

  const File& f_;
  FileReader file_;
  Sha256 hash_;
  std::int64_t got_ = 0;
  bool hashed_ = false;
  Error changed_;
};

// Streams one chunk of a file of the build; its bytes must still hash to
// the chunk's name when the last of them goes out.
class ChunkReader : public http::Reader {
 public:
  ChunkReader(const files::File& file, const Chunk& c) : file_(file), c_(c) {}
  const Error& changed() const { return changed_; }

  http::ReadResult read(char* buf, size_t n) override {
    const std::int64_t left = c_.size - got_;
    if (left == 0) return {0, ErrEOF};
    n = size_t(std::min<std::int64_t>(std::int64_t(n), left));
    size_t r = 0;
    if (Error err = file_.readAt(std::uint64_t(c_.offset + got_), buf, n, r)) return {0, err};
    if (r == 0) return change("it is now shorter");
    got_ += std::int64_t(r);
    hash_.update(buf, r);
    if (got_ == c_.size && hash_.hexDigest() != c_.sha256) return change("its content differs");
    return {r, {}};
  }

 private:
  http::ReadResult change(const std::string& how) {
    changed_ = Error::New("the file changed after it was scanned: " + how);
    return {0, changed_};
  }

  const files::File& file_;
  const Chunk& c_;
  Sha256 hash_;
  std::int64_t got_ = 0;
  Error changed_;
};

// Cuts the build's large files into chunks, from a second reading that must
// find each file as the scan did.
Error chunkFiles(const std::string& folder, std::int64_t above, std::vector<File>& files) {
  if (above < 0) return {};
  for (File& f : files) {
    if (f.size <= above) continue;
    const std::string path = diskPath(folder, f.path);
    files::File file;
    if (Error err = files::File::openRead(path, file)) return err;
    std::string whole;
    std::int64_t size = 0;
    if (Error err = ChunkFile(file, f.chunks, &whole, &size)) return err;
    if (whole != f.sha256 || size != f.size) return Errorf("%s: the file changed after it was scanned", f.path);
    if (f.chunks.size() < 2) f.chunks.clear();  // one chunk is the whole blob again
  }
  return {};
}

}  // namespace

Error FileReader::open(const std::string& path) { return files::File::openRead(path, file_); }

http::ReadResult FileReader::read(char* buf, size_t n) {
  size_t got = 0;
  if (Error err = file_.read(buf, n, got)) return {0, err};
  if (got == 0) return {0, ErrEOF};
  return {got, {}};
}

Error ScanDir(const std::string& folder, const std::string& version, const std::string& exe, Manifest& out) {
  out = Manifest{};
  out.version = version;
  out.exe = exe;
  out.created = Time::Now();
  std::string root = folder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<File> found;
  if (Error err = walk(root, "", found)) return err;
  std::sort(found.begin(), found.end(), [](const File& a, const File& b) { return a.path < b.path; });
  out.files = std::move(found);
  out.filesNull = out.files.empty();
  return {};
}

Error Client::Missing(const Context& ctx, const std::vector<std::string>& hashes,
                      std::vector<std::string>& missing) {
  missing.clear();
  JsonWriter w;
  w.beginObject().key("hashes").beginArray();
  for (const std::string& h : hashes) w.string(h);
  w.endArray().endObject();
  return jsonRequest(ctx, "POST", "/v1/admin/missing", w.take(), [&](std::string_view body) {
    Json j;
    if (Error err = parseJson(body, j, false)) return err;
    return readObject(j, "missing reply", [&](std::string_view k, const Json& v) -> Error {
      if (keyIs(k, "missing")) return readStrings(v, "missing", missing);
      return {};
    });
  });
}

Error Client::PutBlob(const Context& ctx, const std::string& sha, http::Reader& body, std::int64_t length) {
  return doRequest(ctx, "PUT", "/v1/admin/blobs/" + sha, &body, length, nullptr);
}

Error Client::PutManifest(const Context& ctx, const patcher::Manifest& m) {
  return jsonRequest(ctx, "PUT", "/v1/admin/manifests/" + m.version, encode(m), nullptr);
}

Error Client::SetChannel(const Context& ctx, const patcher::Channel& ch) {
  return jsonRequest(ctx, "PUT", "/v1/admin/channels/" + ch.channel, encode(ch), nullptr);
}

Error Client::SetLauncher(const Context& ctx, const patcher::Launcher& l) {
  return jsonRequest(ctx, "PUT", "/v1/admin/launcher", encode(l), nullptr);
}

Error Client::SetLauncher(const Context& ctx, const std::string& platform, const patcher::Launcher& l) {
  // The key becomes part of the path: nothing else than a platform's name goes out.
  if (!ValidLauncherPlatform(platform))
    return Errorf("launcher platform %q is not 1 to 32 of a-z, 0-9, '-' and '_'", platform);
  return jsonRequest(ctx, "PUT", "/v1/admin/launchers/" + platform, encode(l), nullptr);
}

Error Client::Status(const Context& ctx, patcher::Status& out) {
  out = patcher::Status{};
  return doRequest(ctx, "GET", "/v1/admin/status", nullptr, -1,
                   [&](std::string_view body) { return decodeReply(body, out); });
}

Error Client::GC(const Context& ctx, std::int64_t keep, std::int64_t& manifests, std::int64_t& blobs) {
  manifests = blobs = 0;
  JsonWriter w;
  w.beginObject().key("keep").integer(keep).endObject();
  return jsonRequest(ctx, "POST", "/v1/admin/gc", w.take(), [&](std::string_view body) {
    Json j;
    if (Error err = parseJson(body, j, false)) return err;
    return readObject(j, "gc reply", [&](std::string_view k, const Json& v) -> Error {
      if (keyIs(k, "manifests")) return readInt(v, "manifests", manifests);
      if (keyIs(k, "blobs")) return readInt(v, "blobs", blobs);
      return {};
    });
  });
}

const Error ErrWindowsName = Error::New("a name Windows cannot hold");

Error CheckBuildNames(const Manifest& m, bool windows) {
  for (const File& f : m.files) {
    if (std::string why = PathProblem(f.path); !why.empty()) return Errorf("cannot publish %q: %s", f.path, why);
    if (!windows) continue;
    if (std::string why = WindowsNameProblem(f.path); !why.empty())
      return Error::Wrap(format("cannot publish %q: %s", f.path, why), ErrWindowsName);
  }
  if (!windows) return {};
  if (auto [first, second] = SamePlace(m.files, NameCase::Ignore); !first.empty())
    return Error::Wrap(format("cannot publish %q beside %q: they differ only in letter case, and Windows holds them as one",
                              second, first),
                       ErrWindowsName);
  return {};
}

Error Client::Publish(const Context& ctx, const std::string& folder, const std::string& version,
                      const std::string& exe, const LogFunc& log, patcher::Manifest& out) {
  patcher::Manifest m;
  if (Error err = ScanDir(folder, version, exe, m)) return err;
  // A build some player's system cannot hold is refused before any blob goes up.
  if (Error err = CheckBuildNames(m, WindowsNames)) return err;
  if (Error err = chunkFiles(folder, ChunkAbove, m.files)) return err;

  // The blobs of the build: each file's whole blob (unless chunks stand in
  // for it) and each chunk's.
  std::vector<std::string> hashes;
  std::unordered_map<std::string, const File*> firstFile;
  std::unordered_map<std::string, std::pair<const File*, const Chunk*>> firstChunk;
  for (const File& f : m.files) {
    if ((WholeBlobs || f.chunks.empty()) && firstFile.emplace(f.sha256, &f).second) hashes.push_back(f.sha256);
    for (const Chunk& c : f.chunks) {
      if (!firstFile.count(c.sha256) && firstChunk.emplace(c.sha256, std::pair{&f, &c}).second)
        hashes.push_back(c.sha256);
    }
  }
  std::vector<std::string> missing;
  if (Error err = Missing(ctx, hashes, missing)) return err;

  std::int64_t sentBytes = 0;
  for (const std::string& name : missing) {
    if (auto ch = firstChunk.find(name); ch != firstChunk.end() && !firstFile.count(name)) {
      const auto [f, c] = ch->second;
      const std::string path = diskPath(folder, f->path);
      files::File file;
      if (Error err = files::File::openRead(path, file)) return Errorf("upload %s: %w", f->path, err);
      ChunkReader reader(file, *c);
      if (Error err = PutBlob(ctx, name, reader, c->size)) {
        if (reader.changed()) return Errorf("upload %s: %w", f->path, reader.changed());
        return Errorf("upload %s: %w", f->path, err);
      }
      sentBytes += c->size;
      continue;
    }
    auto it = firstFile.find(name);
    if (it == firstFile.end())
      return Errorf("the patcher asked for blob %s, which is not part of build %s", name, version);
    const File& f = *it->second;
    ScannedFile reader(f);
    if (Error err = reader.open(diskPath(folder, f.path))) return err;
    if (Error err = PutBlob(ctx, name, reader, f.size)) {
      // A changed file is the publisher's to fix, whatever the transfer made of it.
      if (reader.changed()) return Errorf("upload %s: %w", f.path, reader.changed());
      return Errorf("upload %s: %w", f.path, err);
    }
    sentBytes += f.size;
  }
  if (Error err = PutManifest(ctx, m)) return err;
  if (log)
    log(format("patcher: build %s has %d files (%.1f MB); sent %d new (%.1f MB)", version, m.files.size(),
               double(m.Size()) / 1e6, missing.size(), double(sentBytes) / 1e6));
  out = std::move(m);
  return {};
}

// ---- Export to a static mirror --------------------------------------------------------------

namespace {

// Streams a blob into a temporary file of the mirror.
class TempWriter : public Writer {
 public:
  explicit TempWriter(files::File& f) : f_(f) {}
  Error write(const char* data, size_t n) override { return f_.write(data, n); }

 private:
  files::File& f_;
};

// A record as the server sent it, and where it goes.
struct Fetched {
  std::string name;
  std::string bytes;
};

// Removes what stopped exports left in a folder of the mirror: temporary
// files nobody is writing any more.
void removeLeftovers(const files::Folder& dir) {
  std::vector<std::string> names;
  if (dir.list(names)) return;
  for (const std::string& n : names) {
    if (n.size() > 5 && n[0] == '.' && n.ends_with(".tmp")) dir.removeAbandoned(n);
  }
}

// Whether the folder holds a regular file `name` (no link) of `size` bytes
// whose content hashes to `sha`.
bool holdsBlob(const files::Folder& dir, const std::string& name, std::int64_t size) {
  files::Info info;
  if (dir.info(name, info) || !info.isFile() || std::int64_t(info.size) != size) return false;
  files::File file;
  if (dir.openFile(name, file)) return false;
  std::string hash;
  std::int64_t n = 0;
  return !HashOpenFile(file, hash, n) && hash == name;
}

// Writes a record unless the folder already holds exactly these bytes.
Error putRecord(const files::Folder& dir, const Fetched& r, size_t cap, int& written) {
  std::string old;
  if (!dir.read(r.name, old, cap) && old == r.bytes) return {};
  if (Error err = dir.writeAtomic(r.name, r.bytes, 0644, true)) return err;
  written++;
  return {};
}

}  // namespace

bool ExportableName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '~' || c == '+';
    if (!ok) return false;
  }
  return true;
}

Error Client::Export(const Context& ctx, const std::vector<std::string>& channels,
                     const std::vector<std::string>& builds, const std::string& dir, const LogFunc& log,
                     ExportResult& out) {
  out = ExportResult{};
  // ---- Every record is read and checked first: a bad one leaves the mirror untouched.
  std::vector<Fetched> channelRecords;
  std::vector<std::string> versions;
  std::map<std::string, std::int64_t> blobs;  // name -> size, sorted for a steady order
  auto needBlob = [&](const std::string& sha, std::int64_t size, const std::string& where) -> Error {
    auto [it, added] = blobs.emplace(sha, size);
    if (!added && it->second != size)
      return Errorf("%s gives blob %s %d bytes, another record %d", where, sha.substr(0, 12), size, it->second);
    return {};
  };
  auto addVersion = [&](const std::string& v) {
    if (std::find(versions.begin(), versions.end(), v) == versions.end()) versions.push_back(v);
  };

  std::set<std::string> seen;
  for (const std::string& name : channels) {
    if (!seen.insert(name).second) continue;
    if (!ExportableName(name)) return Errorf("channel %q cannot be a file of a mirror", name);
    Fetched rec{name, {}};
    patcher::Channel ch;
    Error err = doRequest(
        ctx, "GET", "/v1/channels/" + name, nullptr, -1,
        [&](std::string_view body) {
          rec.bytes.assign(body);
          return decodeReply(body, ch);
        },
        kSmallReplyCap);
    if (is(err, ErrNotFound)) return Errorf("channel %s is not on the patcher: %w", name, err);
    if (err) return Errorf("channel %s: %w", name, err);
    if (ch.channel != name) return Errorf("channel %s: the record names channel %q", name, ch.channel);
    if (!ExportableName(ch.version))
      return Errorf("channel %s: the record names build %q, which cannot be a file of a mirror", name, ch.version);
    if (ch.launcher) {
      if (!ValidSHA(ch.launcher->sha256) || ch.launcher->size < 0)
        return Errorf("channel %s: the launcher record names blob %q of %d bytes", name, ch.launcher->sha256,
                      ch.launcher->size);
      if (Error e = needBlob(ch.launcher->sha256, ch.launcher->size, "channel " + name + "'s launcher record"))
        return e;
    }
    for (const auto& [platform, l] : ch.launchers) {
      if (!ValidSHA(l.sha256) || l.size < 0)
        return Errorf("channel %s: the launcher record for %s names blob %q of %d bytes", name, platform, l.sha256,
                      l.size);
      if (Error e = needBlob(l.sha256, l.size, "channel " + name + "'s launcher record for " + platform)) return e;
    }
    addVersion(ch.version);
    channelRecords.push_back(std::move(rec));
  }
  for (const std::string& v : builds) {
    if (!ExportableName(v)) return Errorf("build %q cannot be a file of a mirror", v);
    addVersion(v);
  }

  std::vector<Fetched> manifestRecords;
  std::map<std::string, std::int64_t> wholeOfChunked;
  for (const std::string& v : versions) {
    Fetched rec{v, {}};
    patcher::Manifest m;
    Error err = doRequest(ctx, "GET", "/v1/manifests/" + v, nullptr, -1, [&](std::string_view body) {
      rec.bytes.assign(body);
      return decodeReply(body, m);
    });
    if (is(err, ErrNotFound)) return Errorf("build %s is not on the patcher: %w", v, err);
    if (err) return Errorf("build %s: %w", v, err);
    if (m.version != v) return Errorf("build %s: the manifest names version %q", v, m.version);
    if (Error e = CheckManifest(m)) return e;
    for (const File& f : m.files) {
      if (f.chunks.empty()) {
        if (Error e = needBlob(f.sha256, f.size, format("build %s", v))) return e;
        continue;
      }
      // A file with chunks may have been published without its whole blob.
      wholeOfChunked.emplace(f.sha256, f.size);
      for (const Chunk& c : f.chunks)
        if (Error e = needBlob(c.sha256, c.size, format("build %s", v))) return e;
    }
    manifestRecords.push_back(std::move(rec));
  }
  if (!wholeOfChunked.empty()) {
    // Whole blobs of chunked files go along where the server has them (the
    // publishing side says which), for launchers that do not read chunks.
    std::vector<std::string> names, lacking;
    for (const auto& [sha, size] : wholeOfChunked) names.push_back(sha);
    if (Missing(ctx, names, lacking)) lacking.clear();
    const std::set<std::string> absent(lacking.begin(), lacking.end());
    for (const auto& [sha, size] : wholeOfChunked) {
      if (absent.count(sha)) continue;
      if (Error e = needBlob(sha, size, "a chunked file")) return e;
    }
  }

  // ---- Blobs first, then manifests, then channel records.
  files::Folder top, blobDir, manifestDir, channelDir;
  if (Error err = files::Folder::open(dir, top, true, 0755)) return err;
  if (Error err = top.sub("v1/blobs", true, 0755, blobDir)) return err;
  if (Error err = top.sub("v1/manifests", true, 0755, manifestDir)) return err;
  if (Error err = top.sub("v1/channels", true, 0755, channelDir)) return err;
  for (const files::Folder* d : {&blobDir, &manifestDir, &channelDir}) removeLeftovers(*d);

  for (const auto& [sha, size] : blobs) {
    if (Error err = ctx.err()) return err;
    out.blobs++;
    if (holdsBlob(blobDir, sha, size)) continue;
    files::File w;
    std::string temp;
    if (Error err = blobDir.createTemp("." + sha + ".", ".tmp", 0644, w, temp)) return err;
    TempWriter writer(w);
    // Verified against its name while it streams in; only then does it take the name.
    Error err = download(ctx, sha, size, writer, nullptr, true);
    if (!err) err = w.setMode(0644);
    // Where no flush of the whole file system comes at the end, each blob
    // reaches the disk before the records that name it.
    if (!err && !files::flushesFileSystem()) err = w.flush();
    Error closeErr = w.close();
    if (!err) err = closeErr;
    if (!err) err = blobDir.rename(temp, sha);
    if (err) {
      (void)blobDir.removeFile(temp);
      return err;
    }
    out.written++;
    out.blobBytesFetched += size;
  }
  // The records that name the blobs reach the disk after them.
  if (out.written > 0) {
    if (Error err = files::syncFileSystem(blobDir.path())) return err;
  }
  for (const Fetched& r : manifestRecords) {
    if (Error err = putRecord(manifestDir, r, size_t(kLargeReplyCap), out.written)) return err;
    out.manifests++;
  }
  for (const Fetched& r : channelRecords) {
    if (Error err = putRecord(channelDir, r, size_t(kSmallReplyCap), out.written)) return err;
    out.channels++;
  }
  if (log)
    log(format("export: %s holds channel records %d, manifests %d, blobs %d; %d files written, %.1f MB of blobs fetched",
               dir, out.channels, out.manifests, out.blobs, out.written, double(out.blobBytesFetched) / 1e6));
  return {};
}

}  // namespace ost::patcher
