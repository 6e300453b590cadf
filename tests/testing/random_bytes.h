// Incompressible test data that a seed makes again byte for byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace ost::testing {

inline std::string randomBytes(size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  if (i < n) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, n - i);
  }
  return s;
}

}  // namespace ost::testing
