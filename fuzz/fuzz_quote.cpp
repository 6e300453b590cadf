// %q quoting, which writes the certificate's path into the game's server
// configuration and values into messages: the output is one line of
// printable text between double quotes, and reading it back with the usual
// escapes (\" \\ \a \b \f \n \r \t \v \xNN \uNNNN) gives the original bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/error.h"

using namespace ost;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Reads a quoted literal back; false when it is not one.
bool unquote(std::string_view q, std::string& out) {
  out.clear();
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < q.size(); i++) {
    char c = q[i];
    if (c == '"') return false;  // an unescaped quote would end the literal early
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return false;
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        if (i + 2 >= q.size()) return false;
        int hi = hexValue(q[i + 1]), lo = hexValue(q[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u': {
        if (i + 4 >= q.size()) return false;
        unsigned cp = 0;
        for (int k = 1; k <= 4; k++) {
          int h = hexValue(q[i + k]);
          if (h < 0) return false;
          cp = cp * 16 + unsigned(h);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        appendUTF8(out, cp);
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string q = quote(text);
  FUZZ_CHECK(q == format("%q", text), "quote and %q differ");
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7F, format("%x quoted as %x holds a control byte", text, q));
  FUZZ_CHECK(fuzz::validUTF8(q), format("%x quoted as %x is not UTF-8", text, q));
  std::string back;
  FUZZ_CHECK(unquote(q, back) && back == text, format("%x quoted as %x reads back as %x", text, q, back));
  return 0;
}
