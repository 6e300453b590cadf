/*
 * Works on paths as text with "/" as the separator, using std::filesystem for the parsing; only
 * exists asks the file system. parentOf and lastElement clean their input first and join cleans
 * its result, so a trailing slash makes no difference to them, while dirOf cuts the text exactly
 * as given.
 */
#include "launcher/paths.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace ost::launcher {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string clean(const std::string& path) {
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string join(std::initializer_list<std::string> parts) {
  fs::path p;
  // An absolute part replaces what was joined before it: "a" and "/b" give "/b".
  for (const std::string& part : parts) p /= part;
  return clean(p.string());
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string parentOf(const std::string& path) { return fs::path(clean(path)).parent_path().string(); }

std::string lastElement(const std::string& path) { return fs::path(clean(path)).filename().string(); }

bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string userCacheDir() {
  std::string base = env("XDG_CACHE_HOME");
  // Without the test for HOME, an unset one would yield "/.cache" at the root.
  if (base.empty() && !env("HOME").empty()) base = env("HOME") + "/.cache";
  return base;
}

}  // namespace ost::launcher
