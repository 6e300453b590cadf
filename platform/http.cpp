/*
 * Holds the parts of the HTTP layer that need no transport: request checks, an in-memory body,
 * header lookup, body readers with a cap, and text helpers for messages. Both body readers pull
 * through Response::read and keep the bytes of a call before looking at its error, since the two
 * may come together. They differ at the cap: readCapped just stops there, while readAll fails with
 * ErrTooLarge as the cause.
 */
#include "platform/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace ost::http {

namespace {

// Options reads this when it is constructed, so a change does not reach options that already
// exist.
std::atomic<std::chrono::milliseconds::rep> stallTimeoutMs{30000};

}  // namespace

const Error ErrTooLarge = Error::New("the reply is too large");

std::chrono::milliseconds defaultStallTimeout() { return std::chrono::milliseconds(stallTimeoutMs.load()); }

void setDefaultStallTimeoutForTests(std::chrono::milliseconds timeout) { stallTimeoutMs.store(timeout.count()); }

ReadResult BytesReader::read(char* buf, size_t n) {
  // The end is reported by a call of its own: 5 bytes read through a 3-byte buffer give 3, then 2,
  // then ErrEOF.
  if (pos_ >= data_.size()) return {0, ErrEOF};
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return {k, {}};
}

std::string Response::header(std::string_view name) const {
  for (const Header& h : headers_) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
      return h.value;
  }
  return "";
}

Error checkRequest(std::string_view method, std::string_view url) {
  bool valid = !method.empty();
  for (unsigned char c : method) {
    if (c <= 0x20 || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) != std::string_view::npos)
      valid = false;
  }
  if (!valid) return Error::New(format("net/http: invalid method %q", method));
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return Error::New(format("parse %q: net/url: invalid control character in URL", url));
  }
  return {};
}

std::string readCapped(Response& r, size_t limit) {
  std::string out;
  char buf[32 * 1024];
  while (out.size() < limit) {
    // Asking for no more than the remaining room keeps the result within `limit`: of 40000, a full
    // first read of 32768 leaves 7232.
    ReadResult rr = r.read(buf, std::min(sizeof buf, limit - out.size()));
    out.append(buf, rr.n);
    if (rr.err) break;
  }
  return out;
}

Error readAll(Response& r, std::string& out, std::int64_t limit) {
  const std::string declared = r.header("Content-Length");
  if (!declared.empty()) {
    char* end = nullptr;
    // The declared length only sizes the buffer, so a wrong one cannot change the result. An
    // overflowing number becomes the largest value and fails the bound; without a limit, at most
    // 256 MiB is reserved ahead.
    unsigned long long n = std::strtoull(declared.c_str(), &end, 10);
    // The room after the text lets a decoder that reads past its end parse it in place.
    if (end && *end == '\0' && n <= (limit >= 0 ? std::uint64_t(limit) : std::uint64_t(256) << 20))
      out.reserve(out.size() + size_t(n) + kReadAllSpare);
  }
  char buf[32 * 1024];
  const size_t start = out.size();
  for (;;) {
    // With a limit of 1024 the first call asks for 1025; after exactly 1024 bytes it asks for 1,
    // so `want` never drops to 0 and the end can still be seen.
    size_t want = sizeof buf;
    // One byte past the cap is enough to know the reply is too large.
    if (limit >= 0) want = size_t(std::min<std::uint64_t>(want, std::uint64_t(limit) + 1 - (out.size() - start)));
    ReadResult rr = r.read(buf, want);
    out.append(buf, rr.n);
    // Checked before the end of the stream, because the byte too many may arrive together with
    // ErrEOF. Text already in `out` does not count.
    if (limit >= 0 && std::int64_t(out.size() - start) > limit)
      return Error::Wrap("the reply is larger than " + sizeText(limit), ErrTooLarge);
    if (is(rr.err, ErrEOF)) return {};
    if (rr.err) return rr.err;
  }
}

std::string sizeText(std::int64_t bytes) {
  constexpr std::int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
  // A unit is used only when it divides evenly: 1572864 gives "1536 KiB", 1536 gives "1536 bytes".
  if (bytes >= GiB && bytes % GiB == 0) return format("%d GiB", bytes / GiB);
  if (bytes >= MiB && bytes % MiB == 0) return format("%d MiB", bytes / MiB);
  if (bytes >= KiB && bytes % KiB == 0) return format("%d KiB", bytes / KiB);
  return format(bytes == 1 ? "%d byte" : "%d bytes", bytes);
}

bool isHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower((unsigned char)b); });
}

std::string oneLine(std::string_view text, size_t max) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = (unsigned char)text[i];
    // The length of a well-formed UTF-8 sequence starting here; a stray byte counts alone.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    // A byte that is not a continuation (10xxxxxx) makes the lead byte count alone; setting `len`
    // to 1 also ends this loop.
    for (size_t k = 1; k < len; k++) {
      if (((unsigned char)text[i + k] >> 6) != 0x2) len = 1;
    }
    // Reached only when another character follows, so a text of exactly `max` characters gets no
    // ellipsis.
    if (chars == max) return out + "\u2026";
    if (len == 1 && (c < 0x20 || c == 0x7F)) out += ' ';
    else out.append(text.substr(i, len));
    chars++;
    i += len;
  }
  return out;
}

}  // namespace ost::http
