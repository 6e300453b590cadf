// How a file system tells names apart, and which names a build may hold.
#include "patcher/api/names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ost::patcher {

namespace {

struct UpcaseRun {
  char32_t first, last;
  std::uint8_t step;
  std::int32_t distance;
};

constexpr UpcaseRun kUpcase[] = {
#include "patcher/api/upcase_table.inc"
};

char32_t upcase(char32_t c) {
  // The last run that starts at or before c; runs do not overlap.
  const UpcaseRun* end = std::end(kUpcase);
  const UpcaseRun* it = std::upper_bound(std::begin(kUpcase), end, c, [](char32_t v, const UpcaseRun& r) { return v < r.first; });
  if (it == std::begin(kUpcase)) return c;
  --it;
  if (c > it->last || (c - it->first) % it->step != 0) return c;
  return char32_t(std::int32_t(c) + it->distance);
}

// The code point of a well-formed UTF-8 sequence of 2 or 3 bytes at s[i]
// (the plane NTFS's table covers) and its length; 0 when there is none.
size_t decode(std::string_view s, size_t i, char32_t& c) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (b(i) >= 0xC2 && b(i) <= 0xDF && cont(i + 1)) {
    c = char32_t(b(i) & 0x1F) << 6 | (b(i + 1) & 0x3F);
    return 2;
  }
  if ((b(i) & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    c = char32_t(b(i) & 0x0F) << 12 | char32_t(b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    // Not overlong, not a surrogate.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return 3;
  }
  return 0;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// The elements of a path between its "/".
template <class F>
void forEachElement(std::string_view path, F&& f) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    f(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

// Calls f(spelling, key, last) for each folder on the way to a path, then for
// the path itself, while f says to go on; `key` is the path's PathKey, whose
// "/" stand in the same order as the path's (upper case may change lengths).
template <class F>
void forEachPrefix(std::string_view path, std::string_view key, F&& f) {
  size_t p = 0, k = 0;
  for (;;) {
    p = path.find('/', p);
    k = key.find('/', k);
    if (p == std::string_view::npos || k == std::string_view::npos) {
      f(path, key, true);
      return;
    }
    if (!f(path.substr(0, p), key.substr(0, k), false)) return;
    p++;
    k++;
  }
}

enum class Fault { None, Empty, TooLong, Absolute, Control, Reserved, EmptyElement, Dots, LongName };

// The first rule a manifest path breaks; `element` receives the element at fault.
Fault pathFault(std::string_view path, std::string_view* element = nullptr) {
  if (path.empty()) return Fault::Empty;
  if (path.size() > kMaxPathBytes) return Fault::TooLong;
  if (path[0] == '/') return Fault::Absolute;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view seg = path.substr(start, i - start);
      if (element) *element = seg;
      if (seg.empty()) return Fault::EmptyElement;
      if (seg == "." || seg == "..") return Fault::Dots;
      if (seg.size() > kMaxNameBytes) return Fault::LongName;
      start = i + 1;
      continue;
    }
    const unsigned char c = path[i];
    if (c < 0x20) return Fault::Control;
    if (c == ':' || c == '\\') return Fault::Reserved;
  }
  return Fault::None;
}

bool isDevice(std::string_view seg) {
  // Every device's name begins with one of these letters (a sync checks 100,000 names).
  if (seg.size() < 3 || std::string_view("CPANLcpanl").find(seg[0]) == std::string_view::npos) return false;
  // The device is what stands before the first dot, blanks at its end dropped.
  std::string base(seg.substr(0, seg.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == d) return true;
  }
  // COM0-9 and LPT0-9, and with the superscript digits Windows also takes.
  if (!(base.starts_with("COM") || base.starts_with("LPT"))) return false;
  const std::string_view n = std::string_view(base).substr(3);
  return (n.size() == 1 && n[0] >= '0' && n[0] <= '9') || n == "\u00b9" || n == "\u00b2" || n == "\u00b3";
}

}  // namespace

std::string UpcaseName(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char b = utf8[i];
    if (b < 0x80) {
      out += b >= 'a' && b <= 'z' ? char(b - 'a' + 'A') : char(b);
      i++;
      continue;
    }
    char32_t c;
    const size_t n = decode(utf8, i, c);
    if (n == 0) {
      out += char(b);  // not UTF-8 of the plane: the byte as it is
      i++;
      continue;
    }
    encode(upcase(c), out);
    i += n;
  }
  return out;
}

std::string PathKey(std::string_view path, NameCase names) {
  return names == NameCase::Ignore ? UpcaseName(path) : std::string(path);
}

bool ValidPath(std::string_view path) { return pathFault(path) == Fault::None; }

std::string PathProblem(std::string_view path) {
  std::string_view element;
  switch (pathFault(path, &element)) {
    case Fault::None:
      return "";
    case Fault::Empty:
      return "the path is empty";
    case Fault::TooLong:
      return format("the path is longer than %d bytes", kMaxPathBytes);
    case Fault::Absolute:
      return "the path begins with \"/\"";
    case Fault::Control:
      return "the path holds a control character";
    case Fault::Reserved:
      return "the path holds \":\" or \"\\\"";
    case Fault::EmptyElement:
      return "the path has an empty name in it";
    case Fault::Dots:
      return "the path has a name \".\" or \"..\" in it";
    case Fault::LongName:
      return format("the name %q is longer than %d bytes, the most a sync can write beside its temporary name",
                    element, kMaxNameBytes);
  }
  return "";
}

std::string WindowsNameProblem(std::string_view path) {
  std::string problem;
  forEachElement(path, [&](std::string_view seg) {
    if (!problem.empty()) return;
    if (seg.find_first_of("<>:\"|?*") != std::string_view::npos)
      problem = format("the name %q holds one of <>:\"|?*, which Windows does not allow in names", seg);
    else if (std::any_of(seg.begin(), seg.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      problem = format("the name %q holds a control character, which Windows does not allow in names", seg);
    else if (!seg.empty() && (seg.back() == '.' || seg.back() == ' '))
      problem = format("the name %q ends in a dot or a blank, which Windows drops", seg);
    else if (isDevice(seg))
      problem = format("the name %q is a device's on Windows", seg);
  });
  return problem;
}

std::pair<std::string, std::string> SamePlace(const std::vector<File>& files, NameCase names) {
  // Every file and every folder on the way to one, by the key the file
  // system finds it by: the spelling first seen, and whether it is a file.
  struct Seen {
    std::string_view spelling;
    bool file;
  };
  std::unordered_map<std::string, Seen> seen;
  std::pair<std::string, std::string> found;
  for (const File& f : files) {
    const std::string key = PathKey(f.path, names);
    forEachPrefix(f.path, key, [&](std::string_view spelling, std::string_view k, bool file) {
      auto [it, added] = seen.try_emplace(std::string(k), Seen{spelling, file});
      if (!added && (file || it->second.file || it->second.spelling != spelling)) {
        found = {std::string(it->second.spelling), std::string(spelling)};
        return false;
      }
      return true;
    });
    if (!found.first.empty()) return found;
  }
  return {};
}

PathChanges ComparePaths(const std::vector<File>& installed, const std::vector<File>& build, NameCase names) {
  PathChanges out;
  // Mostly the installed build lists the same paths in the same order: an
  // entry at the place of the new entry of the same path stays without a look
  // in the tables, which are made only for the first path found elsewhere.
  // Compared exactly, the paths themselves serve as keys, uncopied.
  bool made = false;
  std::unordered_set<std::string_view> paths;
  std::unordered_set<std::string> keys;
  auto listed = [&](const std::string& path) {
    if (!made) {
      made = true;
      if (names == NameCase::Exact) {
        paths.reserve(build.size());
        for (const File& f : build) paths.insert(f.path);
      } else {
        keys.reserve(build.size());
        for (const File& f : build) keys.insert(PathKey(f.path, names));
      }
    }
    return names == NameCase::Exact ? paths.count(path) > 0 : keys.count(PathKey(path, names)) > 0;
  };
  for (size_t i = 0; i < installed.size(); i++) {
    const std::string& path = installed[i].path;
    if (i < build.size() && build[i].path == path) continue;
    if (!listed(path)) out.stale.push_back(i);
  }
  if (names == NameCase::Exact) return out;
  // Byte for byte, a path is spelled as before or is new; ignoring case, the
  // installed build may have spelled it, or a folder of it, otherwise.
  std::unordered_set<std::string_view> spelled;
  std::unordered_set<std::string> spelledKeys;
  bool spelledMade = false;
  for (size_t i = 0; i < build.size(); i++) {
    const std::string& path = build[i].path;
    if (i < installed.size() && installed[i].path == path) continue;
    if (!spelledMade) {
      spelledMade = true;
      for (const File& f : installed) {
        forEachPrefix(f.path, PathKey(f.path, names), [&](std::string_view spelling, std::string_view k, bool) {
          if (spelled.insert(spelling).second) spelledKeys.insert(std::string(k));
          return true;
        });
      }
    }
    bool recased = false;
    forEachPrefix(path, PathKey(path, names), [&](std::string_view spelling, std::string_view k, bool) {
      recased = !spelled.count(spelling) && spelledKeys.count(std::string(k));
      return !recased;
    });
    if (recased) out.recased.push_back(i);
  }
  return out;
}

}  // namespace ost::patcher
