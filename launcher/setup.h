// Installing the launcher for every user of the machine and removing it
// again: the steps that run with administrator rights and the uninstaller.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/elevate.h"
#include "platform/error.h"

namespace ost::launcher {

// The machine-wide uninstall entry.
inline constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ostrevan";
// The menu and desktop entries' file names.
inline constexpr const char* kShortcutName = "Ostrevan.desktop";
inline constexpr const char* kUninstallShortcutName = "Uninstall Ostrevan.desktop";

// Runs our own executable through `elevator` with these arguments; fails
// unless it exits with 0.
Error runElevated(Elevator& elevator, const std::vector<std::string>& args);

// ---- installing (the "--install-elevated" step) ----

// The all users' Start menu: the applications folder under ProgramData when
// that is set, else the system's.
std::string startMenu();
// The all users' desktop: PUBLIC's Desktop when set, else the desktop of the
// user who asked for the administrator step.
std::string desktopFolder();

Error installFiles(const std::string& root, const std::string& source, bool desktop);
// Copies through a ".new" file beside the destination that then takes its name.
Error copyFile(const std::string& source, const std::string& destination);
// Writes a menu or desktop entry that starts `target` with `arguments` (one
// argument, or none when empty).
Error shortcut(const std::string& file, const std::string& target, const std::string& arguments);
// Puts the launcher's icon set into its folder, for the entries; the icon
// file they name is `iconFile` of that folder.
void installIcons(const std::string& folder);
std::string iconFile(const std::string& folder);
// Writes the uninstall entry ("register" is taken by the language).
Error register_(const std::string& root, const std::string& exe);

// ---- uninstalling ----

// How the uninstaller talks to the player.
struct UninstallDialogs {
  std::function<bool(const std::string& title, const std::string& text)> confirm;
  std::function<void(const std::string& title, const std::string& text)> info;
};

// The "--uninstall" mode.
void uninstall(const UninstallDialogs& dialogs, Elevator& elevator);
// The "--uninstall-elevated" step.
Error uninstallFiles(const std::string& root);
// The install root cleaned, and whether it may be deleted: long enough,
// without a double quote, and naming the product.
bool deletableRoot(const std::string& root, std::string& cleaned);
// Starts the removal of the (accepted) root about two seconds from now, by a
// process that outlives this one.
Error removeLater(const std::string& root);

}  // namespace ost::launcher
