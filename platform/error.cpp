/*
 * Errors are shared, immutable records of a text and an optional cause, so copying one is cheap
 * and a chain of causes can be walked without locks. New() and Wrap() build them, and is()
 * searches the chain. The formatter serves both vformat(), which wants only the text, and
 * verrorf(), which also picks up the error given to %w as the cause. quote() backs the %q verb and
 * makes arbitrary bytes printable.
 */
#include "platform/error.h"

#include <cstdio>

namespace ost {

const Error ErrEOF = Error::New("EOF");

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Wrap(std::string text, Error cause) {
  // Takes over the cause's record. A cause that is no error leaves a null link, just as New()
  // does.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause.rep_)}));
}

const std::string& Error::text() const {
  static const std::string none = "<nil>";
  return rep_ ? rep_->text : none;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool is(const Error& err, const Error& target) {
  // No error as the target matches only when err is no error either.
  if (!target) return !err;
  // Starts with err itself and then follows the causes, so a sentinel is found however often it
  // was wrapped.
  for (Error e = err; e; e = e.cause()) {
    if (e.identical(target)) return true;
  }
  return false;
}

namespace {

void appendHex(std::string& out, unsigned char c) {
  static const char* digits = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 15];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i, unsigned* cp) {
  unsigned char c = s[i];
  size_t n;
  unsigned v;
  if (c < 0x80) { *cp = c; return 1; }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // must be a single byte.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; v = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; v = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; v = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  // Refuses values written longer than needed, those beyond Unicode's range, and surrogates. E0 80
  // 80, for one, decodes to 0 in three bytes.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

std::string toText(const FmtArg& a) {
  struct V {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      // %g keeps six significant digits: 1234567.0 becomes 1.23457e+06.
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(const Error& e) const { return e.text(); }
  };
  return std::visit(V{}, a.v);
}

std::string formatImpl(std::string_view fmt, const std::vector<FmtArg>& args, Error* cause) {
  std::string out;
  size_t argi = 0;
  // Hands out the arguments in order, then null when they run out. Arguments left over at the end
  // are ignored.
  auto next = [&]() -> const FmtArg* { return argi < args.size() ? &args[argi++] : nullptr; };
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    // A lone % at the very end is copied as it is.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    c = fmt[++i];
    int precision = -1;
    // For "%.3f" the digits make precision 3 and c moves on to 'f'. "%.f" means precision 0, and
    // -1 stands for none given.
    if (c == '.') {
      precision = 0;
      while (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9')
        precision = precision * 10 + (fmt[++i] - '0');
      c = i + 1 < fmt.size() ? fmt[++i] : 'f';
    }
    if (c == '%') {
      out += '%';
      continue;
    }
    const FmtArg* a = next();
    // A missing argument shows up in the text instead of failing: "%d" without one gives
    // "%!d(MISSING)".
    if (!a) {
      out += "%!";
      out += c;
      out += "(MISSING)";
      continue;
    }
    switch (c) {
      case 'f': {
        double d = 0;
        if (auto p = std::get_if<double>(&a->v)) d = *p;
        else if (auto p = std::get_if<std::int64_t>(&a->v)) d = double(*p);
        else if (auto p = std::get_if<std::uint64_t>(&a->v)) d = double(*p);
        char buf[128];
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, d);
        out += buf;
        break;
      }
      case 'x': {
        std::string t = toText(*a);
        // Integers print as hex numbers, negative ones as their 64-bit two's complement, so -1
        // gives sixteen f's. Anything else prints the bytes of its text: "az" becomes 617a.
        if (auto p = std::get_if<std::int64_t>(&a->v)) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)*p);
          out += buf;
        } else if (auto p = std::get_if<std::uint64_t>(&a->v)) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)*p);
          out += buf;
        } else {
          for (unsigned char b : t) {
            static const char* digits = "0123456789abcdef";
            out += digits[b >> 4];
            out += digits[b & 15];
          }
        }
        break;
      }
      case 'q':
        out += quote(toText(*a));
        break;
      case 'w':
        // Only the first real error becomes the cause; later ones add just their text. vformat()
        // passes no place for a cause, so there %w prints like %s.
        if (auto e = std::get_if<Error>(&a->v); e && cause && !*cause) *cause = *e;
        out += toText(*a);
        break;
      default:  // s, v, d
        out += toText(*a);
    }
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    unsigned cp = 0;
    size_t n = utf8Len(s, i, &cp);
    // Steps over one byte only, so decoding picks up again at the next possible start. A stray
    // 0xFF comes out as \xff.
    if (n == 0) {
      appendHex(out, c);
      i++;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) appendHex(out, c);
          else out += char(c);
      }
    } else if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      char buf[16];
      // Four digits are enough, as every code point that gets here is at most 0xFEFF.
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  // Blank or empty input ends here, so the search from the back below always finds a character.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args) {
  return formatImpl(fmt, args, nullptr);
}

Error verrorf(std::string_view fmt, const std::vector<FmtArg>& args) {
  Error cause;
  std::string text = formatImpl(fmt, args, &cause);
  // Without a real error behind a %w the result is a plain error with no cause.
  if (cause) return Error::Wrap(std::move(text), cause);
  return Error::New(std::move(text));
}

}  // namespace ost
