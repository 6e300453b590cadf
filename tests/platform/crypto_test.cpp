#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace ost {
namespace {

// Streams of every size class: inline only, crossing into the second
// thread, and many blocks; chunks of varying size, as reads return them.
TEST(StreamSha256, MatchesTheOneShotDigest) {
  std::mt19937_64 rng(7);
  for (size_t size : {size_t(0), size_t(1), size_t(512 * 1024), size_t(512 * 1024 + 1), size_t(3 << 20) + 12345,
                      size_t(9 << 20)}) {
    std::string data(size, '\0');
    for (char& c : data) c = char(rng());
    StreamSha256 h;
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
    EXPECT_EQ(h.hexDigest(), sha256Hex(data)) << size;
  }
  // Abandoned half-way (a failed download): the destructor still ends the worker.
  StreamSha256 abandoned;
  for (int i = 0; i < 100; i++) {
    std::memset(abandoned.space(32768), i, 32768);
    abandoned.commit(32768);
  }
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
