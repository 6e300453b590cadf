#include "platform/http.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ost::http {

ReadResult BytesReader::read(char* buf, size_t n) {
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
    unsigned long long n = std::strtoull(declared.c_str(), &end, 10);
    if (end && *end == '\0' && n <= (limit >= 0 ? std::uint64_t(limit) : std::uint64_t(256) << 20))
      out.reserve(out.size() + size_t(n));
  }
  char buf[32 * 1024];
  for (;;) {
    ReadResult rr = r.read(buf, sizeof buf);
    out.append(buf, rr.n);
    if (limit >= 0 && std::int64_t(out.size()) > limit)
      return Error::New(format("the reply is larger than %d bytes", limit));
    if (is(rr.err, ErrEOF)) return {};
    if (rr.err) return rr.err;
  }
}

}  // namespace ost::http
