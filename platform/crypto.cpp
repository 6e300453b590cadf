// What hashing and encoding share on every system: the streamed hash's
// worker, hex and Base64. SHA-256 itself and random bytes come from the
// system's library (crypto_openssl.cpp, crypto_windows.cpp).
#include "platform/crypto.h"

#include "platform/sha256_lanes.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ost {

// Works in one of three modes: a lane stream that takes everything, inline hashing through the
// small buffer, or a worker thread fed with blocks. The lane choice is fixed at construction;
// inline turns into threaded at most once, in space().
struct StreamSha256::Impl {
  // Streams up to this many bytes are hashed inline: a thread would cost more.
  static constexpr size_t kInline = 512 * 1024;
  // Must be no smaller than kMaxChunk, so that a chunk fits into a fresh block after handOver().
  static constexpr size_t kBlock = 256 * 1024;
  static constexpr size_t kBlocks = 4;
  static constexpr size_t kMaxChunk = 64 * 1024;

  // On CPUs without SHA instructions every stream goes to the lane
  // workers, which hash many streams side by side.
  std::unique_ptr<lanes::Stream> lane{lanes::width() > 0 ? new lanes::Stream() : nullptr};
  // Used by the caller while inline, by the worker alone once it runs, and by the caller again
  // after the join in finish(). That order is why it needs no lock.
  Sha256 sha;
  std::unique_ptr<char[]> small{lane ? nullptr : new char[kMaxChunk]};
  size_t total = 0;
  bool threaded = false;

  // Threaded mode: blocks filled by the caller, hashed in order by the worker.
  std::vector<std::unique_ptr<char[]>> blocks;
  // This list, the full queue and closing are guarded by mu. cur and curLen belong to the caller,
  // and the worker does not touch them.
  std::vector<size_t> freeBlocks;
  std::deque<std::pair<size_t, size_t>> full;  // block index, length
  size_t cur = 0;
  size_t curLen = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  std::thread worker;

  void work() {
    for (;;) {
      std::pair<size_t, size_t> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !full.empty() || closing; });
        // Tested on the queue and not on closing, so blocks still waiting at the end are hashed
        // before the thread leaves.
        if (full.empty()) return;
        job = full.front();
        full.pop_front();
      }
      // Hashed outside the lock, so the caller can go on filling its block meanwhile. The block is
      // in neither list now, so nobody else writes to it.
      sha.update(blocks[job.first].get(), job.second);
      {
        std::lock_guard lock(mu);
        freeBlocks.push_back(job.first);
      }
      cv.notify_all();
    }
  }

  void startThread() {
    for (size_t i = 0; i < kBlocks; i++) {
      blocks.emplace_back(new char[kBlock]);
      // Block 0 is the caller's first current block, so only 1 to 3 start out free.
      if (i > 0) freeBlocks.push_back(i);
    }
    cur = 0;
    curLen = 0;
    threaded = true;
    // Started last: the worker reads the blocks vector without the lock, so it must be complete by
    // now.
    worker = std::thread([this] { work(); });
  }

  // Hands the current block to the worker and takes a free one.
  void handOver() {
    std::unique_lock lock(mu);
    full.emplace_back(cur, curLen);
    cv.notify_all();
    // With all other blocks still queued or being hashed, the caller waits here. This is what
    // bounds the memory when hashing is slower than the input.
    cv.wait(lock, [&] { return !freeBlocks.empty(); });
    cur = freeBlocks.back();
    freeBlocks.pop_back();
    curLen = 0;
  }

  void finish() {
    if (!threaded) return;
    {
      std::lock_guard lock(mu);
      // The last block is usually only partly filled and goes to the worker with its real length.
      if (curLen > 0) full.emplace_back(cur, curLen);
      curLen = 0;
      closing = true;
    }
    cv.notify_all();
    worker.join();
    threaded = false;
  }
};

StreamSha256::StreamSha256() : impl_(std::make_unique<Impl>()) {}

// A stream dropped before hexDigest() may still have its worker running, and destroying a joinable
// std::thread ends the process.
StreamSha256::~StreamSha256() { impl_->finish(); }

char* StreamSha256::space(size_t want) {
  Impl& m = *impl_;
  if (m.lane) return m.lane->space(want);
  if (want > Impl::kMaxChunk) want = Impl::kMaxChunk;
  // Decided on the bytes wanted, before they are committed. With 64 KiB chunks the first eight
  // fill exactly 512 KiB inline, and the ninth starts the thread.
  if (!m.threaded && m.total + want <= Impl::kInline) return m.small.get();
  if (!m.threaded) m.startThread();
  // A chunk is never split over two blocks: with 200 KiB filled and 64 KiB wanted, the block is
  // handed over at 200 KiB.
  if (m.curLen + want > Impl::kBlock) m.handOver();
  return m.blocks[m.cur].get() + m.curLen;
}

void StreamSha256::commit(size_t n) {
  Impl& m = *impl_;
  if (m.lane) return m.lane->commit(n);
  m.total += n;
  if (m.threaded) m.curLen += n;
  else m.sha.update(m.small.get(), n);
}

std::string StreamSha256::hexDigest() {
  if (impl_->lane) return impl_->lane->hexDigest();
  // Joins the worker first, so every committed byte is in the hash before the digest is taken.
  impl_->finish();
  return impl_->sha.hexDigest();
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hexDigest();
}

std::string hexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {
std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes reserve 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left over, and the missing low bits count as zero. The single byte 0x4D
  // gives indexes 19 and 16, so "TQ", and "TQ==" when padded.
  if (size_t rest = in.size() - i) {
    unsigned v = (unsigned char)in[i] << 16 | (rest == 2 ? (unsigned char)in[i + 1] << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64URLEncode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

bool base64Decode(std::string_view text, std::string& out) {
  out.clear();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A lone last character carries 6 bits, too few for a byte, so no valid text has this length.
  if (text.size() % 4 == 1) return false;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return false;
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    // At most 6 bits wait from earlier characters, so one character completes at most one byte.
    // Older bits in acc are masked off here, and bits left at the end are dropped: "TQ" holds 12
    // and yields one byte.
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return true;
}

}  // namespace ost
