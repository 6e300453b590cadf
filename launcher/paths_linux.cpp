// Paths on Linux: "/" separates, names compare byte for byte.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "launcher/paths.h"

namespace ost::launcher {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string clean(const std::string& path) {
  // Purely textual: "a/./b/../c/" becomes "a/c/" here and loses its slash below. A ".." removes
  // the name before it even if that name is a link.
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string join(std::initializer_list<std::string> parts) {
  fs::path p;
  for (const std::string& part : parts) p /= part;
  return clean(p.string());
}

std::string dirOf(const std::string& path) {
  // No cleaning first, so "a/b/" gives "a/b", where parentOf gives "a".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string parentOf(const std::string& path) { return fs::path(clean(path)).parent_path().string(); }

std::string lastElement(const std::string& path) { return fs::path(clean(path)).filename().string(); }

bool equalFold(const std::string& a, const std::string& b) {
  // Equal lengths also keep the index into b within bounds below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool samePath(const std::string& a, const std::string& b) { return a == b; }

std::string foldPath(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return lower;
}

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

std::string userCacheDir() {
  std::string base = env("XDG_CACHE_HOME");
  if (base.empty() && !env("HOME").empty()) base = env("HOME") + "/.cache";
  return base;
}

std::string userHomeDir() { return env("HOME"); }

std::string programFilesDir() { return env("ProgramFiles"); }

void removeTree(const std::string& path) {
  // With an error code passed in, a file system failure is not thrown.
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool sameFolder(const std::string& a, const std::string& b) {
  // An inode number is unique only within its device, so both must match. A path that cannot be
  // read makes the answer false.
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool within(const std::string& path, const std::string& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  // Compared element by element, not as text: "/a/bc" is not within "/a/b", because "bc" differs
  // from "b". The folder running out first means the path is the folder or lies below it.
  auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return fi == f.end();
}

}  // namespace ost::launcher
