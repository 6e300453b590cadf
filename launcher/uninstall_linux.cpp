// Which install roots the uninstaller may delete on Linux: never the
// file system's root, a folder of the system, a home folder, or one that
// holds any of these; only a real folder marked as an install of ours.
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"

namespace ost::launcher {

namespace {

// Folders of the system: a root may be none of them and hold none of them.
// Their deeper folders stay possible roots (/opt/Ostrevan, /usr/local/Ostrevan).
constexpr const char* kSystemFolders[] = {
    "/bin", "/boot", "/dev", "/etc", "/home", "/lib", "/lib32", "/lib64", "/libx32", "/media", "/mnt",
    "/opt", "/proc", "/root", "/run", "/sbin", "/srv", "/sys", "/tmp", "/usr", "/var",
    "/usr/bin", "/usr/games", "/usr/include", "/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/libexec",
    "/usr/local", "/usr/sbin", "/usr/share", "/usr/src",
    "/var/cache", "/var/games", "/var/lib", "/var/local", "/var/log", "/var/mail", "/var/opt",
    "/var/spool", "/var/tmp",
};

// `path` is `folder` or lies below it (both cleaned and absolute).
bool inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// A folder as written and, when it resolves elsewhere, where it really is: a
// home reached through a link is still that home.
void addWithRealPath(std::vector<std::string>& out, const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return;
  out.push_back(clean(folder));
  char real[PATH_MAX];
  if (::realpath(folder.c_str(), real)) out.push_back(clean(real));
}

std::vector<std::string> homeFolders() {
  std::vector<std::string> homes;
  addWithRealPath(homes, env("HOME"));
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    if (pw->pw_dir) addWithRealPath(homes, pw->pw_dir);
  }
  ::endpwent();
  return homes;
}

// Every element of the absolute `path` exists and is no symbolic link, and the
// last is a folder: the path is the real place, and the removal cannot be
// steered elsewhere through a link that is there now.
bool realFolder(const std::string& path, std::string& why) {
  size_t at = 0;
  while (at < path.size()) {
    size_t next = path.find('/', at + 1);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(0, next);
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) {
      why = part + " does not exist";
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      why = part + " is a symbolic link";
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      why = part + " is not a folder";
      return false;
    }
    at = next;
  }
  return true;
}

}  // namespace

bool safeRootToDelete(const std::string& cleaned, std::string& why) {
  // A relative root would be taken from wherever the elevated copy runs.
  if (cleaned.empty() || cleaned[0] != '/') {
    why = "not an absolute path";
    return false;
  }
  if (cleaned == "/") {
    why = "the file system's root";
    return false;
  }
  std::vector<std::string> system;
  for (const char* folder : kSystemFolders) addWithRealPath(system, folder);
  const std::vector<std::string> homes = homeFolders();
  // Being one is said before holding one (/usr holds /usr/bin, and is a folder of the system).
  if (std::find(system.begin(), system.end(), cleaned) != system.end()) {
    why = "a folder of the system";
    return false;
  }
  if (std::find(homes.begin(), homes.end(), cleaned) != homes.end()) {
    why = "a home folder";
    return false;
  }
  for (const std::string& folder : system) {
    if (inside(folder, cleaned)) {
      why = "holds " + folder;
      return false;
    }
  }
  for (const std::string& home : homes) {
    if (inside(home, cleaned)) {
      why = "holds the home folder " + home;
      return false;
    }
  }
  if (!realFolder(cleaned, why)) return false;
  // Ours only when the install says so itself, or the machine's entry does.
  if (markedRoot(cleaned) == cleaned) return true;
  const std::string registered = registeredRoot();
  if (!registered.empty() && clean(registered) == cleaned) return true;
  why = "no install of Ostrevan is marked there";
  return false;
}

}  // namespace ost::launcher
