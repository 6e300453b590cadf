// The uninstaller: asks, hands the machine-wide removal to an elevated copy
// of the launcher, removes the player's own launcher data, and says how it went.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "patcher/api/json_util.h"
#include "platform/registry.h"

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

// The marker is a few hundred bytes; anything much larger is not ours.
constexpr size_t kMarkerLimit = 64 * 1024;

// `path` is `folder` or lies below it (both cleaned and absolute).
bool within(const std::string& path, const std::string& folder) {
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

// The "root" that root/Launcher/installed.json names, read without following
// any link; "" when there is no such marker.
std::string markedRoot(const std::string& root) {
  files::Folder folder;
  std::string text;
  if (files::Folder::openStrict(join({root, "Launcher"}), nullptr, false, 0, folder) ||
      folder.read("installed.json", text, kMarkerLimit))
    return "";
  patcher::Json j;
  if (text.empty() || patcher::parseJson(text, j, true) || !j.is_object()) return "";
  std::string named;
  for (const auto& [key, value] : j.items()) {
    if (patcher::keyIs(key, "root") && value.is_string()) named = value.get<std::string>();
  }
  return named.empty() ? "" : clean(named);
}

}  // namespace

void uninstall(const UninstallDialogs& dialogs, Elevator& elevator) {
  std::string root = installedRoot();
  if (root.empty()) root = registeredRoot();
  if (root.empty()) {
    dialogs.info("Ostrevan", "Ostrevan is not installed on this PC.");
    return;
  }
  const std::string question = "Remove Ostrevan from this PC?\n\n" + root +
                               "\n\nThe launcher and every installed game version are deleted. "
                               "Your account and characters stay on the servers.";
  if (!dialogs.confirm("Uninstall Ostrevan", question)) return;
  if (Error err = runElevated(elevator, {"--uninstall-elevated", root})) {
    dialogs.info("Ostrevan", "Uninstall stopped: " + err.text());
    return;
  }
  // The player's own desktop is the player's to change: its entry goes from
  // here, never from the administrator step, which a link there could steer.
  if (!machineDesktop()) {
    const std::string desktop = desktopFolder();
    if (!desktop.empty()) {
      const std::string entry = join({desktop, kShortcutName});
      struct stat st {};
      if (::lstat(entry.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(entry.c_str());
    }
  }
  // Only the home folder at its default place: one that OSTREVAN_LAUNCHER_HOME
  // points elsewhere may hold anything.
  const std::string cache = userCacheDir();
  if (!cache.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(join({cache, kProductFolder}), ec);
  }
  dialogs.info("Ostrevan", "Ostrevan was removed.");
}

bool deletableRoot(const std::string& root, std::string& cleaned) {
  cleaned = root.empty() ? "" : clean(root);
  if (cleaned.size() <= 3 || cleaned.find('"') != std::string::npos) return false;
  std::string lower = cleaned;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower.find("ostrevan") != std::string::npos;
}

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
    if (within(folder, cleaned)) {
      why = "holds " + folder;
      return false;
    }
  }
  for (const std::string& home : homes) {
    if (within(home, cleaned)) {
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

Error uninstallFiles(const std::string& root) {
  // Judged before the entries go: the registered root is one of the proofs.
  std::string cleaned, why;
  const bool safe = deletableRoot(root, cleaned) && safeRootToDelete(cleaned, why);

  // Removed by name inside folders that only administrators can change; a
  // folder that others may change keeps what is in it.
  files::Folder menu;
  if (!openAdminFolder(startMenu(), false, false, menu)) {
    for (const char* entry : {kShortcutName, kUninstallShortcutName}) ::unlinkat(menu.fd(), entry, 0);
  }
  // Only the machine-wide desktop: a player's own is removed by the player's side.
  files::Folder desktop;
  if (machineDesktop() && !openAdminFolder(desktopFolder(), false, false, desktop))
    ::unlinkat(desktop.fd(), kShortcutName, 0);
  registry::deleteKey(kUninstallKey);

  if (!safe) return Errorf("refusing to delete %q", root);
  // The removal runs by path two seconds later: nobody but administrators
  // (or the player who asked) may be able to swap a folder on its way.
  const files::Trust trust = adminTrust();
  files::Folder parent;
  if (Error err = files::Folder::openStrict(dirOf(cleaned), &trust, false, 0, parent))
    return Errorf("refusing to delete %q: %w", root, err);
  return removeLater(cleaned);
}

}  // namespace ost::launcher
