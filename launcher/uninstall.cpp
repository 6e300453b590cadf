// The uninstaller: asks, hands the machine-wide removal to an elevated copy
// of the launcher, removes the player's own launcher data, and says how it went.
#include <chrono>
#include <thread>
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "platform/crypto.h"
#include "patcher/api/json_util.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/registry.h"

namespace ost::launcher {

namespace {

// The marker is a few hundred bytes; anything much larger is not ours.
constexpr size_t kMarkerLimit = 64 * 1024;

// How long files that another program holds are tried again: the launcher
// that asked ends within moments of starting its copy.
constexpr auto kBusyWait = std::chrono::seconds(10);

// The folder of the copy that a launcher running from inside the root it
// removes hands the uninstall to: Windows deletes no running program's file.
constexpr const char* kCopyPrefix = "Ostrevan-uninstall-";

// How many of the names left behind a message lists.
constexpr size_t kNamesShown = 3;

// Removes `name` of `dir` with everything in it, through open folders (a
// link is removed, never followed); what could not go is added to `left`
// with the reason.
void removeIn(const files::Folder& dir, const std::string& name, std::vector<std::string>& left) {
  files::Info info;
  if (Error err = dir.info(name, info)) {
    if (!is(err, files::ErrMissing)) left.push_back(err.text());
    return;
  }
  if (!info.isFolder()) {
    if (Error err = dir.removeFile(name)) left.push_back(err.text());
    return;
  }
  const size_t before = left.size();
  {
    files::Folder sub;
    std::vector<std::string> names;
    Error err = dir.sub(name, false, 0, sub);
    if (!err) err = sub.list(names);
    if (err) {
      left.push_back(err.text());
      return;
    }
    for (const std::string& n : names) removeIn(sub, n, left);
  }  // closed: Windows removes no folder held open
  if (left.size() > before) return;  // the reason is what it still holds
  if (Error err = dir.removeFolder(name)) left.push_back(err.text());
}

// The temporary folder of the player's account, outside any install.
std::string tempFolder() {
  for (const char* name : {"TEMP", "TMP"}) {
    const std::string v = program::env(name);
    if (!v.empty()) return clean(v);
  }
  return userCacheDir();
}

// Whether `self` is an uninstaller copy made by handToCopy.
bool isCopy(const std::string& self) {
  const std::string temp = kWindows ? tempFolder() : "";
  return !temp.empty() && samePath(dirOf(dirOf(self)), temp) && lastElement(dirOf(self)).starts_with(kCopyPrefix);
}

// Starts a copy of this launcher, outside the root, that uninstalls in its
// place; false when it cannot (this launcher then goes on itself).
bool handToCopy(const std::string& self) {
  files::Folder temp, dir;
  std::string random;
  const std::string base = tempFolder();
  if (base.empty() || files::Folder::open(base, temp) || randomBytes(6, random)) return false;
  std::string name = kCopyPrefix;
  for (unsigned char c : random) name += "0123456789abcdef"[c % 16];
  if (temp.makeFolder(name, 0700) || temp.sub(name, false, 0, dir)) return false;
  process::Command cmd;
  cmd.argv = {dir.pathOf(kExeName), "--uninstall"};
  cmd.dir = dir.path();  // no working folder inside the root it removes
  process::Child child;
  if (copyFile(self, dir, kExeName) || process::start(cmd, child)) {
    dir = files::Folder();
    removeTree(temp.pathOf(name));
    return false;
  }
  child.detach();
  return true;
}

}  // namespace

const Error errFilesLeft = Error::New("files of the install were left");

Error removeInstall(const files::Folder& parent, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  std::vector<std::string> left;
  for (;;) {
    left.clear();
    removeIn(parent, name, left);
    if (left.empty()) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::string shown;
  for (size_t i = 0; i < left.size() && i < kNamesShown; i++) shown += (i ? "; " : "") + left[i];
  if (left.size() > kNamesShown) shown += format("; and %d more", left.size() - kNamesShown);
  return Error::Wrap(format("%s could not be removed completely: %s", parent.pathOf(name), shown), errFilesLeft);
}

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
  const std::string self = selfPath();
  // Windows deletes no running program's file: a launcher inside the root
  // hands the whole uninstall to a copy of itself outside, and ends.
  if (kWindows && !self.empty() && within(self, root) && handToCopy(self)) return;
  // The copy's own folder goes once it has ended.
  struct CopyRemoval {
    std::string folder;
    ~CopyRemoval() {
      if (!folder.empty()) (void)removeLater(folder);
    }
  } copyRemoval{!self.empty() && isCopy(self) ? dirOf(self) : ""};

  if (!dialogs.confirm("Uninstall Ostrevan", question)) return;
  int code = 0;
  Error err = runElevated(elevator, {"--uninstall-elevated", root}, code);
  if (err && code != kFilesLeftCode) {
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
  // Said only once it is true: the step ends when the root is gone.
  if (!exists(root)) {
    dialogs.info("Ostrevan", "Ostrevan was removed.");
    return;
  }
  dialogs.info("Ostrevan", format("Ostrevan was removed, but files that another program is using stayed in %s. "
                                  "Close that program and delete the folder.",
                                  root));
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
  if (Error err = registry::deleteKey(kUninstallKey)) return Errorf("uninstall entry: %w", err);

  if (!safe) return Errorf("refusing to delete %q", root);
  // Nobody but administrators (or the player who asked) may be able to swap
  // a folder on its way; below it, nothing is reached through a link.
  files::Folder parent;
  if (Error err = openTrustedFolder(dirOf(cleaned), parent)) return Errorf("refusing to delete %q: %w", root, err);
  return removeInstall(parent, lastElement(cleaned));
}

}  // namespace ost::launcher
