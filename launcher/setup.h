// Installing the launcher for every user of the machine and removing it
// again: the steps that run with administrator rights and the uninstaller.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/elevate.h"
#include "platform/error.h"
#include "platform/os.h"
#include "platform/folder.h"

namespace ost::launcher {

// The machine-wide uninstall entry.
inline constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ostrevan";
// The menu and desktop entries' file names.
inline constexpr const char* kShortcutName = kWindows ? "Ostrevan.lnk" : "Ostrevan.desktop";
inline constexpr const char* kUninstallShortcutName =
    kWindows ? "Uninstall Ostrevan.lnk" : "Uninstall Ostrevan.desktop";

// Runs our own executable through `elevator` with these arguments; fails
// unless it exits with 0.
Error runElevated(Elevator& elevator, const std::vector<std::string>& args);
// The same, giving the step's exit code too (0 when it did not run).
Error runElevated(Elevator& elevator, const std::vector<std::string>& args, int& code);

// ---- what administrator steps may write ----

// Who besides root may own the folders an administrator step writes into:
// the player who asked for it.
files::Trust adminTrust();
// Opens (with `create`, makes) an absolute folder for an administrator
// step: no link on the way, every folder on the way changeable by
// administrators (or the asking player) only. A folder of the launcher's
// `own` must belong to them too, and an older install's grant on it is removed.
Error openAdminFolder(const std::string& path, bool create, bool own, files::Folder& out);
// Opens an existing absolute folder through folders that only
// administrators (or the asking player) can change, itself included; others
// may at most add names to them.
Error openTrustedFolder(const std::string& path, files::Folder& out);
// Opens the game folder `name` of an install root that openAdminFolder
// opened, making it when missing; on Windows a new one gets its access list
// (every user may change what it holds) as it is made.
Error openGameFolder(const files::Folder& root, const std::string& name, files::Folder& out);

// ---- installing (the "--install-elevated" step) ----

// The all users' Start menu: the applications folder under ProgramData when
// that is set, else the system's.
std::string startMenu();
// The all users' desktop: PUBLIC's Desktop when set, else the desktop of the
// user who asked for the administrator step.
std::string desktopFolder();

Error installFiles(const std::string& root, const std::string& source, bool desktop);
// Whether the desktop entry goes to a desktop of every user (PUBLIC is set)
// rather than the asking player's own.
bool machineDesktop();
// Copies `source` to `name` in `dir` through a new, uniquely named file that
// then takes the name.
Error copyFile(const std::string& source, const files::Folder& dir, const std::string& name);
// Writes a menu or desktop entry that starts `target` with `arguments` (one
// argument, or none when empty): at the path `file`, or as `name` in `dir`.
Error shortcut(const std::string& file, const std::string& target, const std::string& arguments);
Error shortcut(const files::Folder& dir, const std::string& name, const std::string& target,
               const std::string& arguments);
// Puts the launcher's icon set into its folder, for the entries; the icon
// file they name is `iconFile` of that folder.
void installIcons(const files::Folder& folder);
std::string iconFile(const std::string& folder);
// Writes the uninstall entry ("register" is taken by the language).
Error register_(const std::string& root, const std::string& exe);

// ---- uninstalling ----

// How the uninstaller talks to the player.
struct UninstallDialogs {
  std::function<bool(const std::string& title, const std::string& text)> confirm;
  std::function<void(const std::string& title, const std::string& text)> info;
};

// The "--uninstall" mode. Without PUBLIC the desktop entry is in the
// player's own desktop, which this (unprivileged) side removes once the
// administrator step has succeeded.
void uninstall(const UninstallDialogs& dialogs, Elevator& elevator);
// The "--uninstall-elevated" step: removes the entries (the desktop one only
// from PUBLIC's desktop) and, when deletableRoot and safeRootToDelete both
// accept the root, starts its removal.
Error uninstallFiles(const std::string& root);
// The install root cleaned, and whether it may be deleted: long enough,
// without a double quote, and naming the product.
bool deletableRoot(const std::string& root, std::string& cleaned);
// Whether a root that deletableRoot accepted is really an install of ours
// and nothing else: absolute; every element a real folder, no symbolic
// link; marked by its own Launcher/installed.json or the registered root;
// not "/", a home folder, a folder of the system, nor one that holds any of
// these. `why` says what refused it.
bool safeRootToDelete(const std::string& cleaned, std::string& why);
// The root that root/Launcher/installed.json names, cleaned; "" when there is no such marker.
std::string markedRoot(const std::string& root);
// Starts the removal of the (accepted) root about two seconds from now, by a
// process that outlives this one. On Windows the root reaches the command
// interpreter as a variable expanded inside double quotes, never as command
// text; a root that could end those quotes (a double quote, a control
// character) or be expanded again ("%") is refused.
Error removeLater(const std::string& root);
// Removes the folder `name` of `parent` with everything in it, never through
// a link; files that another program holds are tried again for a few
// seconds. What stays is named in an error carrying errFilesLeft.
Error removeInstall(const files::Folder& parent, const std::string& name);
extern const Error errFilesLeft;
// The exit code of an uninstall step that removed the entries but left files.
inline constexpr int kFilesLeftCode = 3;

// Opens a folder in the system's file browser, without waiting for it.
void openFileBrowser(const std::string& folder);

}  // namespace ost::launcher
