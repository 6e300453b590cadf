// What every fuzz target shares: stopping on a broken property with a
// message that says which one, and small readers of the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ost::fuzz {

// Stops the run so that libFuzzer keeps the input as a crash: a property that
// does not hold is as much a fault as a crash.
[[noreturn]] inline void fail(const char* property, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "\n%s:%d: property violated: %s\n", file, line, property);
  if (!detail.empty()) {
    // Long values are cut: the input file holds them whole.
    std::string shown = detail.size() > 4000 ? detail.substr(0, 4000) + "..." : detail;
    std::fprintf(stderr, "%s\n", shown.c_str());
  }
  std::fflush(stderr);
  std::abort();
}

// The fuzzer's bytes read front to back: a few bytes of choices first, the
// rest as text.
class Input {
 public:
  Input(const std::uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? std::uint8_t(data_[pos_++]) : 0; }
  // Text up to the next `sep` (dropped) or the end.
  std::string_view until(char sep) {
    std::string_view rest(data_ + pos_, size_ - pos_);
    size_t at = rest.find(sep);
    if (at == std::string_view::npos) {
      pos_ = size_;
      return rest;
    }
    pos_ += at + 1;
    return rest.substr(0, at);
  }
  std::string_view rest() {
    std::string_view r(data_ + pos_, size_ - pos_);
    pos_ = size_;
    return r;
  }
  bool empty() const { return pos_ >= size_; }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Whether the bytes are well-formed UTF-8 (no surrogates, nothing past U+10FFFF, no overlong forms).
inline bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n;
    unsigned cp;
    if (c < 0x80) {
      i++;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// A scratch folder of this run's own under $TMPDIR (else /tmp), named after
// the target, removed when the run ends.
inline std::string scratchFolder(const char* target) {
  static std::string made;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + target + "-XXXXXX";
  if (!::mkdtemp(templ.data())) std::abort();
  made = templ;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return made;
}

}  // namespace ost::fuzz

// Checks a property; `detail` (a std::string expression) is only built when it fails.
#define FUZZ_CHECK(cond, detail)                                                   \
  do {                                                                             \
    if (!(cond)) ::ost::fuzz::fail(#cond, __FILE__, __LINE__, std::string(detail)); \
  } while (0)
