#include "patcher/api/json_util.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/http.h"

namespace ost::patcher {

// ---- writer -------------------------------------------------------------------------------

void JsonWriter::newline() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(size_t(depth_ * indent_), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!first_) out_ += ',';
    newline();
  }
  first_ = false;
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  depth_++;
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  depth_--;
  if (!first_) newline();
  out_ += '}';
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  depth_++;
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  depth_--;
  if (!first_) newline();
  out_ += ']';
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t i) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::number(double d) {
  beforeValue();
  if (!std::isfinite(d)) d = 0;  // JSON has no infinities
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

namespace {

// The bytes written as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[size_t(c)] = c != '"' && c != '\\';
  return t;
}();

// Whether none of 8 bytes needs escaping or checking: each is at least 0x20,
// below 0x80, and neither the quote nor the backslash. (A byte's test may
// borrow from the next one only after a byte that fails, so the answer for
// the whole word is exact.)
bool allPlain(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  auto hasZero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t bad = (x & highs) | ((x - 0x20 * ones) & ~x & highs) | hasZero(x ^ ('"' * ones)) |
                            hasZero(x ^ ('\\' * ones));
  return bad == 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // One look-up a byte: a marker is megabytes of paths and hashes.
    if (kPlain[c]) {
      size_t j = i + 1;
      while (j + 8 <= s.size() && allPlain(s.data() + j)) j += 8;
      while (j < s.size() && kPlain[static_cast<unsigned char>(s[j])]) j++;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        }
      }
      i++;
      continue;
    }
    // Multi-byte UTF-8 is kept; a byte that starts no valid sequence becomes U+FFFD.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    bool ok = n > 0 && i + n <= s.size();
    unsigned cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char d = s[i + k];
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (ok && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\\ufffd";
      i++;
    }
  }
  out += '"';
}

// ---- reader -------------------------------------------------------------------------------

Error parseJson(std::string_view text, Json& out, bool strict) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return ErrEOF;
  try {
    nlohmann::detail::json_sax_dom_parser<Json> sax(out, true);
    Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, strict);
  } catch (const Json::parse_error& e) {
    if (e.byte >= text.size()) return Error::New("unexpected EOF");
    std::string what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (size_t p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    // The message quotes the text last read, which a server sent: one line, cut.
    return Error::New("invalid JSON: " + http::oneLine(what));
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
  return {};
}

bool keyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Error typeError(const Json& v, const char* field, const char* type) {
  const char* kind = v.is_string() ? "string" : v.is_number() ? "number" : v.is_boolean() ? "bool"
                   : v.is_array() ? "array" : v.is_object() ? "object" : "null";
  return Error::New(format("json: cannot unmarshal %s into field %s of type %s", kind, field, type));
}

Error readString(const Json& v, const char* field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Error readInt(const Json& v, const char* field, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) return typeError(v, field, "int64");
    out = std::int64_t(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  return typeError(v, field, "int64");
}

Error readBool(const Json& v, const char* field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, field, "bool");
  out = v.get<bool>();
  return {};
}

Error readTime(const Json& v, const char* field, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "time");
  const std::string& s = v.get_ref<const std::string&>();
  if (!Time::Parse(s, out))
    return Error::New(format("parsing time %q as RFC 3339 for field %s: malformed", s, field));
  return {};
}

Error readStrings(const Json& v, const char* field, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, field, "[]string");
  out.clear();
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) return typeError(e, field, "string");
    out.push_back(e.get<std::string>());
  }
  return {};
}

Error readObject(const Json& v, const char* record,
                 const std::function<Error(std::string_view, const Json&)>& fn) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, record, record);
  for (const auto& [k, val] : v.items()) {
    if (Error err = fn(k, val)) return err;
  }
  return {};
}

}  // namespace ost::patcher
