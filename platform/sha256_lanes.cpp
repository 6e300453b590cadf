// SHA-256 in vector lanes: the kernels (AVX2, AVX-512, portable) and the
// workers that feed many streams into them.
#include "platform/sha256_lanes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
// Only for its block function: SHA256_Update over whole blocks from a given
// state. The low-level calls are deprecated, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#endif

#if defined(__x86_64__)
#include <cpuid.h>
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 headers trip its own uninitialized-value warning.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define OST_LANES_X86 1
#endif

namespace ost::lanes {

namespace {

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline std::uint32_t ror(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32be(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

#ifdef OST_LANES_X86

// Each lane's message words are gathered straight from its own stream:
// lane i reads data[i] + 64 * block + 4 * t. The byte order is swapped
// per 32-bit word.

__attribute__((target("avx512f,avx512bw"))) void compress16(std::uint32_t* const* state,
                                                             const std::uint8_t* const* data, int n, size_t blocks) {
  alignas(64) std::uint32_t s[8][16];
  alignas(64) std::int64_t off[16];
  const std::uint8_t* base = data[0];
  for (int i = 0; i < 16; i++) {
    const int j = i < n ? i : 0;  // lanes past n repeat lane 0 and are dropped
    for (int w = 0; w < 8; w++) s[w][i] = state[j][w];
    off[i] = std::int64_t(reinterpret_cast<std::uintptr_t>(data[j]) - reinterpret_cast<std::uintptr_t>(base));
  }
  const __m512i offLo = _mm512_load_si512(off);
  const __m512i offHi = _mm512_load_si512(off + 8);
  const __m512i swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  __m512i a = _mm512_load_si512(s[0]), b = _mm512_load_si512(s[1]), c = _mm512_load_si512(s[2]),
          d = _mm512_load_si512(s[3]), e = _mm512_load_si512(s[4]), f = _mm512_load_si512(s[5]),
          g = _mm512_load_si512(s[6]), h = _mm512_load_si512(s[7]);
  for (size_t blk = 0; blk < blocks; blk++, base += 64) {
    __m512i w[16];
    for (int t = 0; t < 16; t++) {
      const __m256i lo = _mm512_i64gather_epi32(offLo, base + 4 * t, 1);
      const __m256i hi = _mm512_i64gather_epi32(offHi, base + 4 * t, 1);
      w[t] = _mm512_shuffle_epi8(_mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1), swap);
    }
    const __m512i a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
    for (int t = 0; t < 64; t++) {
      __m512i wt;
      if (t < 16) {
        wt = w[t];
      } else {
        const __m512i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const __m512i s0 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18),
                                                     _mm512_srli_epi32(w15, 3), 0x96);
        const __m512i s1 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19),
                                                     _mm512_srli_epi32(w2, 10), 0x96);
        wt = w[t & 15] = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0), _mm512_add_epi32(w[(t - 7) & 15], s1));
      }
      const __m512i S1 =
          _mm512_ternarylogic_epi32(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96);
      const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xca);
      const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(h, S1), _mm512_add_epi32(ch, wt)),
                                          _mm512_set1_epi32(int(K[t])));
      const __m512i S0 =
          _mm512_ternarylogic_epi32(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96);
      const __m512i maj = _mm512_ternarylogic_epi32(a, b, c, 0xe8);
      h = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d, t1);
      d = c;
      c = b;
      b = a;
      a = _mm512_add_epi32(t1, _mm512_add_epi32(S0, maj));
    }
    a = _mm512_add_epi32(a, a0), b = _mm512_add_epi32(b, b0), c = _mm512_add_epi32(c, c0),
    d = _mm512_add_epi32(d, d0), e = _mm512_add_epi32(e, e0), f = _mm512_add_epi32(f, f0),
    g = _mm512_add_epi32(g, g0), h = _mm512_add_epi32(h, h0);
  }
  _mm512_store_si512(s[0], a), _mm512_store_si512(s[1], b), _mm512_store_si512(s[2], c),
      _mm512_store_si512(s[3], d), _mm512_store_si512(s[4], e), _mm512_store_si512(s[5], f),
      _mm512_store_si512(s[6], g), _mm512_store_si512(s[7], h);
  for (int i = 0; i < n; i++)
    for (int w = 0; w < 8; w++) state[i][w] = s[w][i];
}

__attribute__((target("avx2"))) inline __m256i ror8(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

__attribute__((target("avx2"))) void compress8(std::uint32_t* const* state, const std::uint8_t* const* data, int n,
                                                size_t blocks) {
  alignas(32) std::uint32_t s[8][8];
  alignas(32) std::int64_t off[8];
  const std::uint8_t* base = data[0];
  for (int i = 0; i < 8; i++) {
    const int j = i < n ? i : 0;
    for (int w = 0; w < 8; w++) s[w][i] = state[j][w];
    off[i] = std::int64_t(reinterpret_cast<std::uintptr_t>(data[j]) - reinterpret_cast<std::uintptr_t>(base));
  }
  const __m256i offLo = _mm256_load_si256(reinterpret_cast<const __m256i*>(off));
  const __m256i offHi = _mm256_load_si256(reinterpret_cast<const __m256i*>(off + 4));
  const __m256i swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10,
                                       11, 4, 5, 6, 7, 0, 1, 2, 3);
#define LD(p) _mm256_load_si256(reinterpret_cast<const __m256i*>(p))
  __m256i a = LD(s[0]), b = LD(s[1]), c = LD(s[2]), d = LD(s[3]), e = LD(s[4]), f = LD(s[5]), g = LD(s[6]),
          h = LD(s[7]);
#undef LD
  for (size_t blk = 0; blk < blocks; blk++, base += 64) {
    __m256i w[16];
    for (int t = 0; t < 16; t++) {
      const auto* p = reinterpret_cast<const long long*>(base + 4 * t);
      const __m128i lo = _mm256_i64gather_epi32(reinterpret_cast<const int*>(p), offLo, 1);
      const __m128i hi = _mm256_i64gather_epi32(reinterpret_cast<const int*>(p), offHi, 1);
      w[t] = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), swap);
    }
    const __m256i a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
    for (int t = 0; t < 64; t++) {
      __m256i wt;
      if (t < 16) {
        wt = w[t];
      } else {
        const __m256i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(ror8(w15, 7), ror8(w15, 18)), _mm256_srli_epi32(w15, 3));
        const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(ror8(w2, 17), ror8(w2, 19)), _mm256_srli_epi32(w2, 10));
        wt = w[t & 15] = _mm256_add_epi32(_mm256_add_epi32(w[t & 15], s0), _mm256_add_epi32(w[(t - 7) & 15], s1));
      }
      const __m256i S1 = _mm256_xor_si256(_mm256_xor_si256(ror8(e, 6), ror8(e, 11)), ror8(e, 25));
      const __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
      const __m256i t1 = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(h, S1), _mm256_add_epi32(ch, wt)),
                                          _mm256_set1_epi32(int(K[t])));
      const __m256i S0 = _mm256_xor_si256(_mm256_xor_si256(ror8(a, 2), ror8(a, 13)), ror8(a, 22));
      const __m256i maj = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
      h = g;
      g = f;
      f = e;
      e = _mm256_add_epi32(d, t1);
      d = c;
      c = b;
      b = a;
      a = _mm256_add_epi32(t1, _mm256_add_epi32(S0, maj));
    }
    a = _mm256_add_epi32(a, a0), b = _mm256_add_epi32(b, b0), c = _mm256_add_epi32(c, c0),
    d = _mm256_add_epi32(d, d0), e = _mm256_add_epi32(e, e0), f = _mm256_add_epi32(f, f0),
    g = _mm256_add_epi32(g, g0), h = _mm256_add_epi32(h, h0);
  }
#define ST(p, v) _mm256_store_si256(reinterpret_cast<__m256i*>(p), v)
  ST(s[0], a), ST(s[1], b), ST(s[2], c), ST(s[3], d), ST(s[4], e), ST(s[5], f), ST(s[6], g), ST(s[7], h);
#undef ST
  for (int i = 0; i < n; i++)
    for (int w = 0; w < 8; w++) state[i][w] = s[w][i];
}

struct Cpu {
  bool sha = false;
  int widest = 0;
};

// OpenSSL's capability mask, OPENSSL_ia32cap=[~]A[:[~]B], as OpenSSL reads
// it: B's low half stands for CPUID leaf 7's EBX, where the SHA, AVX2 and
// AVX-512 bits are. On Linux the one-stream hash is OpenSSL's, so a process
// told to hash as if the CPU had no SHA instructions (":~0x20000000") uses
// lanes as such a CPU would.
std::uint32_t leaf7Mask(std::uint32_t ebx) {
#ifdef _WIN32
  return ebx;
#else
  const char* env = std::getenv("OPENSSL_ia32cap");
  if (!env) return ebx;
  const char* colon = std::strchr(env, ':');
  if (!colon) return ebx;
  const char* p = colon + 1;
  const bool off = *p == '~';
  if (off) p++;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, 0);
  if (end == p) return ebx;
  return off ? ebx & ~std::uint32_t(v) : std::uint32_t(v) & ebx;
#endif
}

Cpu detect() {
  Cpu cpu;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(1, 0, &a, &b, &c, &d)) return cpu;
  const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
  std::uint64_t xcr0 = 0;
  if (osxsave) {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = std::uint64_t(hi) << 32 | lo;
  }
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return cpu;
  const std::uint32_t ebx = leaf7Mask(b);
  cpu.sha = ebx & (1u << 29);
  const bool ymm = avx && (xcr0 & 0x6) == 0x6, zmm = ymm && (xcr0 & 0xe0) == 0xe0;
  if (ymm && (ebx & (1u << 5))) cpu.widest = 8;
  if (zmm && (ebx & (1u << 16)) && (ebx & (1u << 30))) cpu.widest = 16;
  return cpu;
}

#else

struct Cpu {
  bool sha = false;
  int widest = 0;
};
Cpu detect() { return {}; }

#endif

const Cpu& cpu() {
  static const Cpu c = detect();
  return c;
}

std::atomic<int> gWidth{-1};

}  // namespace

int widestSupported() { return cpu().widest; }

int width() {
  int w = gWidth.load(std::memory_order_relaxed);
  if (w >= 0) return w;
  // With SHA instructions one stream is hashed faster than lanes would.
  w = cpu().sha ? 0 : cpu().widest;
  int expected = -1;
  gWidth.compare_exchange_strong(expected, w);
  return gWidth.load();
}

int setWidth(int w) {
  w = std::min(w, cpu().widest);
  if (w != 16 && w != 8) w = 0;
  gWidth = w;
  return w;
}

void compress1(std::uint32_t* st, const std::uint8_t* p, size_t blocks) {
  for (; blocks > 0; blocks--, p += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; t++) w[t] = load32be(p + 4 * t);
    for (int t = 16; t < 64; t++) {
      const std::uint32_t s0 = ror(w[t - 15], 7) ^ ror(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = ror(w[t - 2], 17) ^ ror(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int t = 0; t < 64; t++) {
      const std::uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
      const std::uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    st[0] += a, st[1] += b, st[2] += c, st[3] += d, st[4] += e, st[5] += f, st[6] += g, st[7] += h;
  }
}

void compressOne(std::uint32_t* st, const std::uint8_t* p, size_t blocks) {
  if (blocks == 0) return;
#ifndef _WIN32
  // OpenSSL picks the fastest code for this CPU (AVX2 or AVX for one
  // stream), about twice the portable code's speed.
  SHA256_CTX c;
  SHA256_Init(&c);
  std::memcpy(c.h, st, sizeof c.h);
  SHA256_Update(&c, p, blocks * 64);
  std::memcpy(st, c.h, sizeof c.h);
#else
  compress1(st, p, blocks);
#endif
}

void compress(int width, std::uint32_t* const* state, const std::uint8_t* const* data, int n, size_t blocks) {
  if (n <= 0 || blocks == 0) return;
#ifdef OST_LANES_X86
  if (width == 16 && cpu().widest >= 16 && n <= 16) return compress16(state, data, n, blocks);
  if (width == 8 && cpu().widest >= 8 && n <= 8) return compress8(state, data, n, blocks);
#endif
  for (int i = 0; i < n; i++) compress1(state[i], data[i], blocks);
}

// ---- the workers -----------------------------------------------------------------------------

namespace {

constexpr size_t kBuf = 128 * 1024;  // a buffer handed to the workers
constexpr int kBufs = 4;              // per stream: one being filled, the rest queued or hashed
constexpr size_t kMaxChunk = 64 * 1024;

}  // namespace

struct Stream::Impl {
  // Touched by the stream's owner only. Buffers are allocated as first
  // used: most files fit in one.
  std::uint64_t total = 0;
  int cur = 0;
  size_t curLen = 0;
  bool engaged = false;  // something went to the workers
  std::unique_ptr<std::uint8_t[]> bufs[kBufs];
  std::uint8_t* buf(int i) { return bufs[i].get(); }

  // Guarded by the engine's lock.
  std::uint32_t h[8];
  std::deque<std::pair<int, size_t>> queued;  // buffer, whole blocks in it
  std::vector<int> freeBufs;
  bool inLane = false;
  bool ready = false;
  // Its owner waits here for a buffer or for the end: one condition per
  // stream, so a freed buffer wakes only the thread that wants it.
  std::condition_variable done;

  Impl() {
    std::memcpy(h, kInit, sizeof h);
    for (int i = kBufs - 1; i >= 1; i--) freeBufs.push_back(i);
    bufs[0].reset(new std::uint8_t[kBuf]);
  }
};

namespace {

// The threads that hash every stream's queued buffers, up to a vector's
// width of streams side by side; with fewer streams than pay for a vector
// step they are hashed one by one.
class Engine {
 public:
  static Engine& get() {
    // Never destroyed: its threads may still wait when the process exits.
    static Engine* e = new Engine();
    return *e;
  }

  void queue(Stream::Impl* s, int bufIdx, size_t blocks) {
    std::unique_lock lock(mu_);
    s->queued.emplace_back(bufIdx, blocks);
    if (!s->inLane && !s->ready) {
      s->ready = true;
      ready_.push_back(s);
      work_.notify_one();
    }
  }

  // A free buffer of the stream, waiting for the workers to give one back.
  int takeFree(Stream::Impl* s) {
    std::unique_lock lock(mu_);
    s->done.wait(lock, [&] { return !s->freeBufs.empty(); });
    int b = s->freeBufs.back();
    s->freeBufs.pop_back();
    return b;
  }

  // Waits until everything queued for the stream is hashed.
  void drain(Stream::Impl* s) {
    std::unique_lock lock(mu_);
    s->done.wait(lock, [&] { return s->queued.empty() && !s->inLane && !s->ready; });
  }

 private:
  Engine() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = std::clamp(cores / 2, 1u, 4u);
    for (unsigned i = 0; i < threads; i++) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        if (i == 0) throw;
        break;
      }
    }
  }

  struct Slot {
    Stream::Impl* s = nullptr;
    const std::uint8_t* p = nullptr;
    size_t left = 0;
  };

  // Gives the slot its stream's next queued buffer, or another stream.
  bool fill(Slot& slot) {
    if (!slot.s) {
      if (ready_.empty()) return false;
      slot.s = ready_.front();
      ready_.pop_front();
      slot.s->ready = false;
      slot.s->inLane = true;
    }
    const auto [b, blocks] = slot.s->queued.front();
    slot.p = slot.s->buf(b);
    slot.left = blocks;
    return true;
  }

  void run() {
    std::vector<Slot> slots(16);
    std::unique_lock lock(mu_);
    for (;;) {
      const int w = std::max(width(), 1);
      for (int i = 0; i < w; i++) {
        if (!slots[size_t(i)].s) fill(slots[size_t(i)]);
      }
      std::uint32_t* states[16];
      const std::uint8_t* data[16];
      int n = 0;
      size_t step = SIZE_MAX;
      for (Slot& s : slots) {
        if (!s.s) continue;
        states[n] = s.s->h;
        data[n] = s.p;
        step = std::min(step, s.left);
        n++;
      }
      if (n == 0) {
        work_.wait(lock);
        continue;
      }
      lock.unlock();
      // A 16-lane step costs about what three blocks hashed one by one
      // with OpenSSL's code for CPUs without SHA instructions do.
      if (n >= 3 && w > 1 && n <= w) {
        compress(w, states, data, n, step);
        for (Slot& s : slots)
          if (s.s) s.p += 64 * step, s.left -= step;
      } else {
        for (Slot& s : slots)
          if (s.s) compressOne(s.s->h, s.p, s.left), s.p += 64 * s.left, s.left = 0;
      }
      lock.lock();
      for (Slot& s : slots) {
        if (!s.s || s.left > 0) continue;
        s.s->freeBufs.push_back(s.s->queued.front().first);
        s.s->queued.pop_front();
        // Under the lock: the owner cannot end the stream before it is released.
        s.s->done.notify_one();
        if (s.s->queued.empty()) {
          s.s->inLane = false;
          s.s = nullptr;
        } else {
          fill(s);
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Stream::Impl*> ready_;
};

}  // namespace

Stream::Stream() : impl_(std::make_unique<Impl>()) {}

Stream::~Stream() {
  // The workers may still read the buffers.
  Impl& m = *impl_;
  if (m.engaged) Engine::get().drain(&m);
}

char* Stream::space(size_t want) {
  Impl& m = *impl_;
  want = std::min(want, kMaxChunk);
  if (m.curLen + want > kBuf) {
    // Whole blocks go to the workers; the odd bytes start the next buffer.
    const size_t blocks = m.curLen / 64, rest = m.curLen % 64;
    const std::uint8_t* restAt = m.buf(m.cur) + blocks * 64;
    const int next = Engine::get().takeFree(&m);
    if (!m.bufs[next]) m.bufs[next].reset(new std::uint8_t[kBuf]);
    std::memcpy(m.buf(next), restAt, rest);
    m.engaged = true;
    Engine::get().queue(&m, m.cur, blocks);
    m.cur = next;
    m.curLen = rest;
  }
  return reinterpret_cast<char*>(m.buf(m.cur) + m.curLen);
}

void Stream::commit(size_t n) {
  impl_->curLen += n;
  impl_->total += n;
}

std::string Stream::hexDigest() {
  Impl& m = *impl_;
  const size_t blocks = m.curLen / 64, rest = m.curLen % 64;
  std::uint8_t last[128] = {};
  std::memcpy(last, m.buf(m.cur) + blocks * 64, rest);
  if (m.engaged) {
    if (blocks > 0) Engine::get().queue(&m, m.cur, blocks);
    Engine::get().drain(&m);
    m.engaged = false;
  } else {
    // A stream that fits in one buffer is hashed here at once: handing it
    // over would cost more than the few blocks themselves.
    compressOne(m.h, m.buf(m.cur), blocks);
  }
  // The padding: a one bit, zeros, and the length in bits, on this thread.
  last[rest] = 0x80;
  const size_t padded = rest + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = m.total * 8;
  for (int i = 0; i < 8; i++) last[padded - 1 - size_t(i)] = std::uint8_t(bits >> (8 * i));
  std::uint32_t st[8];
  std::memcpy(st, m.h, sizeof st);
  compressOne(st, last, padded / 64);
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint32_t v : st)
    for (int sh = 28; sh >= 0; sh -= 4) out += digits[(v >> sh) & 15];
  return out;
}

}  // namespace ost::lanes
