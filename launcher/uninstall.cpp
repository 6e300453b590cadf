// The uninstaller: asks, hands the machine-wide removal to an elevated copy
// of the launcher, removes the player's own launcher data, and says how it went.
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "patcher/api/json_util.h"
#include "platform/registry.h"

namespace ost::launcher {

namespace {

// The marker is a few hundred bytes; anything much larger is not ours.
constexpr size_t kMarkerLimit = 64 * 1024;

}  // namespace

// Read without following any link.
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
    files::Folder folder;
    if (!desktop.empty() && !files::Folder::open(desktop, folder)) (void)folder.removeFile(kShortcutName);
  }
  // Only the home folder at its default place: one that OSTREVAN_LAUNCHER_HOME
  // points elsewhere may hold anything.
  const std::string cache = userCacheDir();
  if (!cache.empty()) removeTree(join({cache, kProductFolder}));
  dialogs.info("Ostrevan", "Ostrevan was removed.");
}

bool deletableRoot(const std::string& root, std::string& cleaned) {
  cleaned = root.empty() ? "" : clean(root);
  if (cleaned.size() <= 3 || cleaned.find('"') != std::string::npos) return false;
  return foldPath(cleaned).find(foldPath("ostrevan")) != std::string::npos;
}

Error uninstallFiles(const std::string& root) {
  // Judged before the entries go: the registered root is one of the proofs.
  std::string cleaned, why;
  const bool safe = deletableRoot(root, cleaned) && safeRootToDelete(cleaned, why);

  // Removed by name inside folders that only administrators can change; a
  // folder that others may change keeps what is in it.
  files::Folder menu;
  if (!openAdminFolder(startMenu(), false, false, menu)) {
    for (const char* entry : {kShortcutName, kUninstallShortcutName}) (void)menu.removeFile(entry);
  }
  // Only the machine-wide desktop: a player's own is removed by the player's side.
  files::Folder desktop;
  if (machineDesktop() && !openAdminFolder(desktopFolder(), false, false, desktop))
    (void)desktop.removeFile(kShortcutName);
  registry::deleteKey(kUninstallKey);

  if (!safe) return Errorf("refusing to delete %q", root);
  // The removal runs by path two seconds later: nobody but administrators
  // (or the player who asked) may be able to swap a folder on its way.
  files::Folder parent;
  if (Error err = openTrustedFolder(dirOf(cleaned), parent)) return Errorf("refusing to delete %q: %w", root, err);
  return removeLater(cleaned);
}

}  // namespace ost::launcher
