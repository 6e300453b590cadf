#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/sha256_lanes.h"

namespace ost {
namespace {

// Feeds `data` in chunks of varying size, as reads return them.
void feed(StreamSha256& h, const std::string& data, std::mt19937_64& rng) {
  const size_t size = data.size();
  size_t pos = 0;
  while (pos < size) {
    size_t want = 1 + rng() % (32 * 1024);
    char* buf = h.space(want);
    size_t n = std::min(want, size - pos) / (1 + rng() % 2);  // reads may return less
    if (n == 0) n = std::min(want, size - pos);
    std::memcpy(buf, data.data() + pos, n);
    h.commit(n);
    pos += n;
  }
}

std::string randomBytes(size_t size, std::mt19937_64& rng) {
  std::string data(size, '\0');
  for (char& c : data) c = char(rng());
  return data;
}

// The widths this CPU can hash in: one stream at a time, and lanes.
std::vector<int> widths() {
  std::vector<int> out{0};
  for (int w : {8, 16})
    if (w <= lanes::widestSupported()) out.push_back(w);
  return out;
}

// Streams of every size class (inline only, crossing into the second thread
// or filling several of the lane workers' buffers, around a block's edge),
// one stream at a time and in lanes, against OpenSSL's one-shot digest.
TEST(StreamSha256, MatchesTheOneShotDigest) {
  const int before = lanes::width();
  for (int w : widths()) {
    SCOPED_TRACE(w);
    ASSERT_EQ(lanes::setWidth(w), w);
    std::mt19937_64 rng(7);
    for (size_t size : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(64), size_t(128 * 1024 - 1),
                        size_t(128 * 1024 + 63), size_t(512 * 1024), size_t(512 * 1024 + 1), size_t(3 << 20) + 12345,
                        size_t(9 << 20)}) {
      const std::string data = randomBytes(size, rng);
      StreamSha256 h;
      feed(h, data, rng);
      EXPECT_EQ(h.hexDigest(), sha256Hex(data)) << size;
    }
    // Abandoned half-way (a failed download): the destructor still ends the worker.
    StreamSha256 abandoned;
    for (int i = 0; i < 100; i++) {
      std::memset(abandoned.space(32768), i, 32768);
      abandoned.commit(32768);
    }
  }
  lanes::setWidth(before);
}

// Many streams at once, from threads of their own, as downloads and the
// verifying threads give them: the lane workers hash them side by side,
// streams joining and leaving, and each digest is its own stream's.
TEST(StreamSha256, ManyStreamsAtOnceInLanes) {
  if (lanes::widestSupported() == 0) GTEST_SKIP() << "this CPU has no AVX2";
  const int before = lanes::width();
  for (int w : {8, lanes::widestSupported()}) {
    SCOPED_TRACE(w);
    lanes::setWidth(w);
    std::vector<std::thread> threads;
    std::vector<int> wrong(24, 0);
    for (int t = 0; t < 24; t++) {
      threads.emplace_back([t, &wrong] {
        std::mt19937_64 rng(100 + unsigned(t));
        for (int round = 0; round < 4; round++) {
          const std::string data = randomBytes(size_t(rng() % (3 << 20)), rng);
          StreamSha256 h;
          feed(h, data, rng);
          if (h.hexDigest() != sha256Hex(data)) wrong[size_t(t)]++;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(24, 0));
  }
  lanes::setWidth(before);
}

// The vector kernels against the portable one, lane by lane: every lane
// has its own state and data, and lanes past the count stay untouched.
TEST(Sha256Lanes, KernelsMatchOneStreamAtATime) {
  std::mt19937_64 rng(11);
  for (int w : widths()) {
    if (w == 0) continue;
    for (int n : {1, 3, w - 1, w}) {
      SCOPED_TRACE(testing::Message() << "width " << w << ", lanes " << n);
      const size_t blocks = 1 + rng() % 5;
      std::vector<std::string> data;
      std::vector<std::array<std::uint32_t, 8>> states(16), expected(16);
      std::uint32_t* ptrs[16];
      const std::uint8_t* in[16];
      for (int i = 0; i < 16; i++) {
        data.push_back(randomBytes(64 * blocks, rng));
        for (auto& v : states[size_t(i)]) v = std::uint32_t(rng());
        expected[size_t(i)] = states[size_t(i)];
        if (i < n) lanes::compress1(expected[size_t(i)].data(), reinterpret_cast<const std::uint8_t*>(data.back().data()), blocks);
        ptrs[i] = states[size_t(i)].data();
        in[i] = reinterpret_cast<const std::uint8_t*>(data.back().data());
      }
      lanes::compress(w, ptrs, in, n, blocks);
      EXPECT_EQ(states, expected);
    }
  }
  // The library's one-stream code, taken up from a state midway, against
  // the portable one.
  for (size_t blocks : {size_t(1), size_t(7)}) {
    const std::string data = randomBytes(64 * blocks, rng);
    std::array<std::uint32_t, 8> one{}, portable{};
    for (auto& v : one) v = std::uint32_t(rng());
    portable = one;
    lanes::compressOne(one.data(), reinterpret_cast<const std::uint8_t*>(data.data()), blocks);
    lanes::compress1(portable.data(), reinterpret_cast<const std::uint8_t*>(data.data()), blocks);
    EXPECT_EQ(one, portable) << blocks << " blocks";
  }
  // The portable kernel itself: "abc" padded into one block.
  std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  std::uint32_t st[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  lanes::compress1(st, block, 1);
  char hex[65];
  for (int i = 0; i < 8; i++) std::snprintf(hex + 8 * i, 9, "%08x", st[i]);
  EXPECT_EQ(std::string(hex), sha256Hex("abc"));
}

TEST(Base64, BothAlphabets) {
  const std::string bytes = "\xfb\xff\xfe hello";
  EXPECT_EQ(base64Encode(bytes), "+//+IGhlbGxv");
  EXPECT_EQ(base64URLEncode(bytes), "-__-IGhlbGxv");
  EXPECT_EQ(base64Encode("a"), "YQ==");
  EXPECT_EQ(base64URLEncode("a"), "YQ");
  for (std::string text : {"+//+IGhlbGxv", "-__-IGhlbGxv"}) {
    std::string out;
    EXPECT_TRUE(base64Decode(text, out));
    EXPECT_EQ(out, bytes);
  }
  std::string out;
  EXPECT_TRUE(base64Decode("YQ==", out));
  EXPECT_EQ(out, "a");
  EXPECT_FALSE(base64Decode("Y", out));
  EXPECT_FALSE(base64Decode("Y!Q=", out));
}

}  // namespace
}  // namespace ost
