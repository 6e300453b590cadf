#include "patcher/api/chunker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>

#include "platform/crypto.h"
#include "tests/testing/random_bytes.h"

namespace ost::patcher {
namespace {

std::vector<size_t> cuts(const std::string& s) {
  return chunkLengths(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The chunks' contents, by hash, to count what an edited file shares.
std::set<std::string> chunkHashes(const std::string& s) {
  std::set<std::string> out;
  size_t pos = 0;
  for (size_t n : cuts(s)) {
    out.insert(sha256Hex(std::string_view(s).substr(pos, n)));
    pos += n;
  }
  return out;
}

TEST(Chunker, CutsDependOnlyOnTheBytes) {
  const std::string data = testing::randomBytes(48 << 20, 1);
  const std::vector<size_t> whole = cuts(data);
  EXPECT_EQ(std::accumulate(whole.begin(), whole.end(), size_t(0)), data.size());
  for (size_t i = 0; i + 1 < whole.size(); i++) {
    EXPECT_GE(whole[i], kChunkMin) << i;
    EXPECT_LE(whole[i], kChunkMax) << i;
  }
  const double average = double(data.size()) / double(whole.size());
  EXPECT_GT(average, 0.8 * kChunkAverage);
  EXPECT_LT(average, 1.25 * kChunkAverage);

  // Fed in pieces of any size, the same cuts.
  std::mt19937 rng(3);
  Chunker c;
  std::vector<size_t> pieces;
  for (size_t pos = 0; pos < data.size();) {
    const size_t n = std::min<size_t>(data.size() - pos, 1 + rng() % 300000);
    size_t taken = 0;
    while (taken < n) {
      taken += c.feed(reinterpret_cast<const std::uint8_t*>(data.data() + pos + taken), n - taken);
      if (c.cut()) {
        pieces.push_back(c.length());
        c.next();
      }
    }
    pos += n;
  }
  if (c.length() > 0) pieces.push_back(c.length());
  EXPECT_EQ(pieces, whole);

  // Bytes that never cut (one value repeated) give chunks of the largest size.
  const std::vector<size_t> flat = cuts(std::string(10 << 20, '\0'));
  EXPECT_EQ(flat, (std::vector<size_t>{kChunkMax, kChunkMax, (10 << 20) - 2 * kChunkMax}));
  EXPECT_TRUE(cuts("").empty());
  EXPECT_EQ(cuts("abc"), std::vector<size_t>{3});
}

// An edit changes the chunks around it and no others.
TEST(Chunker, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string base = testing::randomBytes(40 << 20, 2);
  const std::set<std::string> before = chunkHashes(base);
  struct Case {
    const char* name;
    std::string edited;
    size_t atMostNew;
  };
  std::string oneByte = base;
  oneByte[20 << 20] ^= 1;
  std::string inserted = base;
  inserted.insert(size_t(17) << 20, testing::randomBytes(3 << 20, 9));
  std::string removed = base;
  removed.erase(size_t(5) << 20, 100000);
  for (const Case& c : {Case{"one byte", oneByte, 2}, Case{"3 MiB inserted", inserted, 3 + 3},
                        Case{"100 kB removed", removed, 2}}) {
    size_t fresh = 0;
    for (const std::string& h : chunkHashes(c.edited)) fresh += before.count(h) == 0;
    EXPECT_LE(fresh, c.atMostNew) << c.name;
    EXPECT_GE(fresh, 1u) << c.name;
  }
}

}  // namespace
}  // namespace ost::patcher
