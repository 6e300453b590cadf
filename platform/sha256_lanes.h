// SHA-256 of many streams at once in the lanes of the vector registers, for
// CPUs without SHA instructions: one stream is sequential (each block needs
// the one before), but 8 (AVX2) or 16 (AVX-512) streams side by side cost
// about as much as two or three of them one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ost::lanes {

// How many streams one vector step hashes: 16, 8, or 0 when lanes are not
// used (the CPU has SHA instructions, which hash one stream faster, or lacks
// AVX2). The first call decides.
int width();
// For tests: hash in lanes of this width (0, 8 or 16) from now on, capped at
// what the CPU can run; returns the width now in use.
int setWidth(int w);
// The widest the CPU can run (16, 8 or 0), whatever width() says.
int widestSupported();

// The compression function over `blocks` 64-byte blocks of each stream:
// state[i] (eight words) takes data[i]'s blocks. `n` lanes of the given
// width; lanes past n are not touched. Exposed for tests.
void compress(int width, std::uint32_t* const* state, const std::uint8_t* const* data, int n, size_t blocks);
// One stream, portable code.
void compress1(std::uint32_t* state, const std::uint8_t* data, size_t blocks);
// One stream, the fastest code the platform's library has for this CPU
// (the portable code where the library gives no access to the state).
void compressOne(std::uint32_t* state, const std::uint8_t* data, size_t blocks);

// One stream hashed by the process's lane workers, fed like StreamSha256:
// read each chunk into space(), then commit() it. Whole buffers go to the
// workers, which hash every stream that has some side by side; memory
// stays bounded (a few buffers per stream).
class Stream {
 public:
  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  char* space(size_t want);  // want <= 64 KiB
  void commit(size_t n);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hexDigest();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ost::lanes
