#include "patcher/api/chunker.h"

#include <array>

namespace ost::patcher {

namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): changing
// them moves every cut.
constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> g{};
  std::uint64_t x = 0x4f73747265766e31ull;
  for (auto& v : g) {
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    v = z ^ (z >> 31);
  }
  return g;
}
constexpr std::array<std::uint64_t, 256> kGear = makeGear();

// The masks test the hash's top bits, which depend on the last 64 bytes.
// Before the switch point a cut needs 22 zero bits, after it 18.
constexpr std::uint64_t kMaskStrict = ~0ull << (64 - 22);
constexpr std::uint64_t kMaskLoose = ~0ull << (64 - 18);
// Where the looser mask takes over, chosen so that chunks of random data
// average kChunkAverage.
constexpr std::size_t kSwitch = kChunkAverage - 256 * 1024;

}  // namespace

std::size_t Chunker::feed(const std::uint8_t* data, std::size_t n) {
  std::size_t i = 0;
  if (cut_) return 0;
  // The first bytes of a chunk never end it: skip them unhashed.
  if (len_ < kChunkMin) {
    const std::size_t skip = std::min(n, kChunkMin - len_);
    len_ += skip;
    i = skip;
  }
  std::uint64_t fp = fp_;
  std::size_t len = len_;
  for (; i < n; i++) {
    fp = (fp << 1) + kGear[data[i]];
    len++;
    const std::uint64_t mask = len < kSwitch ? kMaskStrict : kMaskLoose;
    if ((fp & mask) == 0 || len == kChunkMax) {
      cut_ = true;
      fp_ = fp;
      len_ = len;
      return i + 1;
    }
  }
  fp_ = fp;
  len_ = len;
  return n;
}

std::vector<std::size_t> chunkLengths(const std::uint8_t* data, std::size_t n) {
  std::vector<std::size_t> out;
  Chunker c;
  std::size_t pos = 0;
  while (pos < n) {
    pos += c.feed(data + pos, n - pos);
    if (c.cut()) {
      out.push_back(c.length());
      c.next();
    }
  }
  if (c.length() > 0) out.push_back(c.length());
  return out;
}

}  // namespace ost::patcher
