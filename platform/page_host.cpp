#include "platform/page_host.h"

#include <utility>

namespace ost::shell {

const char* mimeOf(std::string_view name) {
  static const std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html"}, {".css", "text/css"},         {".js", "text/javascript"},
      {".png", "image/png"},  {".ttf", "font/ttf"},         {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : types) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::string contentTypeOf(std::string_view name) {
  const std::string type = mimeOf(name);
  return type.starts_with("text/") ? type + "; charset=utf-8" : type;
}

const EmbeddedFile* findPageFile(std::span<const EmbeddedFile> page, std::string_view origin, std::string_view uri) {
  if (!uri.starts_with(origin)) return nullptr;
  std::string_view name = uri.substr(origin.size());
  name = name.substr(0, name.find_first_of("?#"));
  for (const EmbeddedFile& f : page) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string methodList(const std::vector<std::string>& methods) {
  std::string list = "[";
  for (const std::string& m : methods) {
    if (!isIdentifier(m)) continue;
    if (list.size() > 1) list += ",";
    list += "\"" + m + "\"";
  }
  return list + "]";
}

}  // namespace ost::shell
