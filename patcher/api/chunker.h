// Content-defined chunking: where a file is cut into chunks depends only on
// the bytes near each cut, so that bytes inserted into or removed from a
// large file change the chunks around the edit and no others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ost::patcher {

// The bounds of the chunks: none is shorter than kChunkMin unless it ends the
// file, none longer than kChunkMax, and they average about kChunkAverage.
// They, and the gear table, are part of what publishers and launchers must
// agree on for chunks to match; a mismatch costs bytes, never correctness.
constexpr std::size_t kChunkMin = 256 * 1024;
constexpr std::size_t kChunkAverage = 1024 * 1024;
constexpr std::size_t kChunkMax = 4 * 1024 * 1024;

// Finds the cuts of one stream fed in pieces of any size: a rolling gear hash
// over the bytes past the minimum, with a stricter mask before the average
// and a looser one after it (normalized chunking), so that lengths cluster
// around the average.
class Chunker {
 public:
  // Takes the next n bytes; returns how many of them belong to the current
  // chunk. When that is less than n (or the chunk reached kChunkMax with the
  // last byte taken), a cut falls there: cut() is then true, and the caller
  // starts the next chunk with the remaining bytes.
  std::size_t feed(const std::uint8_t* data, std::size_t n);
  bool cut() const { return cut_; }
  // Starts the next chunk after a cut.
  void next() {
    len_ = 0;
    fp_ = 0;
    cut_ = false;
  }
  std::size_t length() const { return len_; }

 private:
  std::size_t len_ = 0;
  std::uint64_t fp_ = 0;
  bool cut_ = false;
};

// The lengths of the chunks of a whole buffer, in order.
std::vector<std::size_t> chunkLengths(const std::uint8_t* data, std::size_t n);

}  // namespace ost::patcher
