#include "patcher/api/delta.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "patcher/api/chunker.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace ost::patcher {

namespace {

// A chunk longer than this is never taken from the old file: its bytes are
// held in memory until they are known to be the chunk's, and a manifest may
// name chunks of any length. The publisher's chunks are at most 4 MiB.
constexpr std::int64_t kLocalChunkMax = 16 << 20;

std::string shortName(const std::string& name) { return name.substr(0, 12); }

// Reads exactly n bytes at `offset`; false at an error or the file's end.
bool readExactly(const files::File& file, char* buf, size_t n, std::int64_t offset) {
  size_t got = 0;
  return !file.readAt(std::uint64_t(offset), buf, n, got) && got == n;
}

// Passes every byte on and into the whole file's hash.
class HashingWriter : public Writer {
 public:
  HashingWriter(Writer& w, Sha256& h) : w_(w), h_(h) {}
  Error write(const char* data, size_t n) override {
    if (Error err = w_.write(data, n)) return err;
    h_.update(data, n);
    return {};
  }

 private:
  Writer& w_;
  Sha256& h_;
};

}  // namespace

Error ChunkFile(const files::File& file, std::vector<Chunk>& out, std::string* whole, std::int64_t* size) {
  out.clear();
  constexpr size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  Chunker cut;
  auto hash = std::make_unique<Sha256>();
  std::optional<Sha256> all;
  if (whole) all.emplace();
  std::int64_t offset = 0, start = 0;
  for (;;) {
    size_t n = 0;
    if (Error err = file.readAt(std::uint64_t(offset), buf.get(), kBuf, n)) return err;
    if (n == 0) break;
    if (all) all->update(buf.get(), n);
    size_t pos = 0;
    while (pos < n) {
      const size_t took = cut.feed(reinterpret_cast<const std::uint8_t*>(buf.get() + pos), n - pos);
      hash->update(buf.get() + pos, took);
      pos += took;
      if (cut.cut()) {
        out.push_back({start, std::int64_t(cut.length()), hash->hexDigest()});
        start += std::int64_t(cut.length());
        hash = std::make_unique<Sha256>();
        cut.next();
      }
    }
    offset += std::int64_t(n);
  }
  if (cut.length() > 0) out.push_back({start, std::int64_t(cut.length()), hash->hexDigest()});
  if (whole) *whole = all->hexDigest();
  if (size) *size = offset;
  return {};
}

ChunkIndex IndexChunks(const std::vector<Chunk>& chunks) {
  ChunkIndex index;
  index.reserve(chunks.size());
  for (const Chunk& c : chunks) index.emplace(c.sha256, ChunkSpan{c.offset, c.size});
  return index;
}

bool ValidChunks(const File& f) {
  std::int64_t next = 0;
  for (const Chunk& c : f.chunks) {
    if (c.offset != next || c.size <= 0 || c.size > f.size - next || !ValidSHA(c.sha256)) return false;
    next += c.size;
  }
  return next == f.size;
}

ChunkIndex LocalChunks(const File& f, const files::Folder* dir, const File* vouched) {
  if (!dir) return {};
  const std::string name(f.path.substr(f.path.find_last_of('/') == std::string::npos ? 0 : f.path.find_last_of('/') + 1));
  files::Info info;
  if (dir->info(name, info) || !info.isFile() || info.size == 0) return {};
  if (vouched && !vouched->sha256.empty() && vouched->size == std::int64_t(info.size) && !vouched->chunks.empty() &&
      ValidChunks(*vouched))
    return IndexChunks(vouched->chunks);
  files::File old;
  if (dir->openFile(name, old)) return {};
  std::vector<Chunk> chunks;
  if (ChunkFile(old, chunks)) return {};
  return IndexChunks(chunks);
}

std::int64_t BytesToFetch(const File& f, const ChunkIndex& have) {
  if (f.chunks.empty()) return f.size;
  std::int64_t bytes = 0;
  for (const Chunk& c : f.chunks) {
    auto it = have.find(c.sha256);
    if (it == have.end() || it->second.size != c.size || c.size > kLocalChunkMax) bytes += c.size;
  }
  return bytes;
}

Error Assemble(Client& c, const Context& ctx, const File& f, const files::File* old, const ChunkIndex& have,
               Writer& w, const CountFunc& progress) {
  Sha256 whole;
  HashingWriter out(w, whole);
  std::unique_ptr<char[]> buf;
  for (const Chunk& chunk : f.chunks) {
    if (Error err = ctx.err()) return err;
    auto it = have.find(chunk.sha256);
    if (old && it != have.end() && it->second.size == chunk.size && chunk.size <= kLocalChunkMax) {
      // The old file's bytes are used only once they hash to the chunk's
      // name: the file may have changed since it was cut.
      if (!buf) {
        // Room for the longest chunk that may come from the old file, no more:
        // several files may be assembled at once.
        std::int64_t longest = 0;
        for (const Chunk& c : f.chunks)
          if (c.size <= kLocalChunkMax && have.count(c.sha256)) longest = std::max(longest, c.size);
        buf.reset(new char[size_t(longest)]);
      }
      if (readExactly(*old, buf.get(), size_t(chunk.size), it->second.offset) &&
          sha256Hex(std::string_view(buf.get(), size_t(chunk.size))) == chunk.sha256) {
        if (Error err = out.write(buf.get(), size_t(chunk.size))) return err;
        continue;
      }
    }
    if (Error err = c.Download(ctx, chunk.sha256, chunk.size, out, progress)) return err;
  }
  const std::string digest = whole.hexDigest();
  if (digest == f.sha256) return {};
  return Errorf("download %s: the file arrived damaged (checksum %s)", shortName(f.sha256), digest.substr(0, 12));
}

}  // namespace ost::patcher
