// The uninstaller: asks, hands the machine-wide removal to an elevated copy
// of the launcher, removes the player's own launcher data, and says how it went.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "platform/registry.h"

namespace ost::launcher {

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

Error uninstallFiles(const std::string& root) {
  for (const std::string& entry : {join({startMenu(), kShortcutName}), join({startMenu(), kUninstallShortcutName})})
    ::unlink(entry.c_str());
  const std::string desktop = desktopFolder();
  if (!desktop.empty()) ::unlink(join({desktop, kShortcutName}).c_str());
  registry::deleteKey(kUninstallKey);

  std::string cleaned;
  if (!deletableRoot(root, cleaned)) return Errorf("refusing to delete %q", root);
  return removeLater(cleaned);
}

}  // namespace ost::launcher
