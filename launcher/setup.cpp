// Setup mode and the installer: the setup copy asks for one administrator
// step that copies the launcher into the install root, marks it as installed,
// opens the root to every user, makes the menu entries and writes the
// uninstall entry; then the installed copy takes over.
#include <functional>
#include <memory>
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "patcher/api/json_util.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace ost::launcher {

namespace {

bool exists(const std::string& path) {
  files::Info info;
  return !files::infoOf(path, info);
}

// What one run of the administrator step made, taken away again (last made,
// first gone) unless the run succeeds: a failed install leaves the launcher,
// its entries and its uninstall entry all in place or none of them, and the
// next run starts from a clean machine. What was there before stays.
class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (kept_) return;
    // Each step's folders are closed before the next: Windows removes no
    // folder that a handle still holds open.
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // The folders of `path` that are missing now, removed again: first the
  // files (and links) they got, then themselves once empty. Folders players
  // put something into since stay, with what they put there.
  void addFolders(const std::string& path) {
    std::vector<std::string> missing;
    for (std::string p = path; !p.empty() && !exists(p) && dirOf(p) != p; p = dirOf(p)) missing.push_back(p);
    add([missing] {
      for (const std::string& p : missing) {  // the deepest first
        files::Folder parent, dir;
        if (files::Folder::open(dirOf(p), parent) || parent.sub(lastElement(p), false, 0, dir)) continue;
        std::vector<std::string> names;
        if (!dir.list(names)) {
          for (const std::string& name : names) {
            if (dir.removeFile(name)) (void)dir.removeFolder(name);
          }
        }
        dir = files::Folder();
        (void)parent.removeFolder(lastElement(p));
      }
    });
  }
  // A file that `dir` does not hold yet, removed again.
  void addFile(std::shared_ptr<files::Folder> dir, const std::string& name) {
    files::Info info;
    if (!dir->info(name, info)) return;
    add([dir, name] { (void)dir->removeFile(name); });  // as far as it can
  }
  void keep() { kept_ = true; }

 private:
  std::vector<std::function<void()>> steps_;
  bool kept_ = false;
};

}  // namespace

// ---- the setup copy ----------------------------------------------------------------------------------

Error App::Install(const std::string& requested, bool desktop) {
  const std::string root = requested.empty() ? Root() : requested;
  const std::string source = selfPath();
  Error err = runElevated({"--install-elevated", root, desktop ? "1" : "0", source});
  if (is(err, errElevationRefused))
    return Error::New("installing needs administrator permission once: allow it, or choose a folder of your own");
  if (err) return err;
  // A player's own desktop is written by the player, never by the administrator step.
  if (desktop && !machineDesktop()) {
    const std::string desk = desktopFolder();
    // A convenience the menu also gives: the install stands without it.
    if (!desk.empty()) (void)shortcut(join({desk, kShortcutName}), join({root, "Launcher", kExeName}), "");
  }
  adoptOldInstalls(root);
  {
    std::lock_guard lock(stateMu_);
    settings_.InstallRoot = root;
  }
  saveSettings();
  return OpenInstalled(root);
}

std::string App::ChooseInstallFolder() {
  std::string chosen = askForRoot();
  return chosen.empty() ? Root() : chosen;
}

Error App::OpenInstalled(const std::string& requested) {
  const std::string root = requested.empty() ? registeredRoot() : requested;
  // Without a root the program's path would be relative to wherever this runs.
  if (root.empty()) return Error::New("Ostrevan is not installed on this PC.");
  process::Command cmd;
  cmd.argv = {join({root, "Launcher", kExeName})};
  process::Child child;
  if (Error err = process::start(cmd, child)) return err;
  child.detach();
  if (Shell* s = shell()) s->quit();
  return {};
}

// ---- the administrator step ----------------------------------------------------------------------------

Error installFiles(const std::string& root, const std::string& source, bool desktop) {
  // The launcher, its folder and its marker run as root or for every player:
  // administrators alone may change them, so they are written only into
  // folders that nobody else can change, through names created exclusively.
  const std::string folder = join({root, "Launcher"});
  // The shell expands "%NAME%" in a shortcut's target, so the entries would
  // start another program, and the uninstaller refuses to remove such a root.
  if (kWindows && root.find('%') != std::string::npos)
    return Error::New(format("refusing to install into %q: a folder name with \"%%\" is read as a variable", root));
  Undo undo;
  undo.addFolders(folder);
  auto dir = std::make_shared<files::Folder>();
  // The root first: an older install left it open to every player.
  if (Error err = openAdminFolder(root, true, true, *dir)) return err;
  if (Error err = openAdminFolder(folder, true, true, *dir)) return err;
  const std::string exe = join({folder, kExeName});
  // Installing again from the installed copy itself copies nothing.
  if (!equalFold(clean(source), clean(exe))) {
    undo.addFile(dir, kExeName);
    if (Error err = copyFile(source, *dir, kExeName)) return Errorf("copy the launcher: %w", err);
  }
  // The entries' icon; they show a generic one without it.
  installIcons(*dir);

  patcher::JsonWriter marker;
  marker.beginObject();
  marker.key("root").string(clean(root));
  marker.endObject();
  undo.addFile(dir, "installed.json");
  if (Error err = dir->writeAtomic("installed.json", marker.take(), 0644, true)) return err;

  if (Error err = prepareFolder(root)) return Errorf("folder permissions: %w", err);
  auto menu = std::make_shared<files::Folder>();
  // The menu folder may not exist yet (under a fresh ProgramData).
  undo.addFolders(startMenu());
  Error menuErr = openAdminFolder(startMenu(), true, false, *menu);
  if (!menuErr) {
    undo.addFile(menu, kShortcutName);
    menuErr = shortcut(*menu, kShortcutName, exe, "");
  }
  if (menuErr) return Errorf("Start menu shortcut: %w", menuErr);
  undo.addFile(menu, kUninstallShortcutName);
  // A convenience: the uninstall entry of Settings (the system's list of
  // programs) is the way to remove it, and the install works without it.
  (void)shortcut(*menu, kUninstallShortcutName, exe, "--uninstall");
  // A machine-wide desktop only: a player's own desktop is theirs to write,
  // and the setup copy does it once this step is done.
  if (desktop && machineDesktop()) {
    auto desk = std::make_shared<files::Folder>();
    if (!openAdminFolder(desktopFolder(), false, false, *desk)) {
      undo.addFile(desk, kShortcutName);
      // A convenience the menu also gives: the install stands without it.
      (void)shortcut(*desk, kShortcutName, exe, "");
    }
  }
  std::string registered;
  if (registry::getString(kUninstallKey, "InstallLocation", registered))
    undo.add([] { (void)registry::deleteKey(kUninstallKey); });  // as far as it can
  if (Error err = register_(root, exe)) return err;
  undo.keep();
  return {};
}

Error copyFile(const std::string& source, const files::Folder& dir, const std::string& name) {
  // The source is the setup copy that the player started: a regular file,
  // not whatever a link there points to.
  files::File in;
  if (Error err = files::File::openRead(source, in, false)) return err;

  files::File out;
  std::string fresh;
  if (Error err = dir.createTemp(name + ".", ".new", 0700, out, fresh)) return err;
  auto discard = [&](Error err) {
    (void)out.close();
    (void)dir.removeFile(fresh);  // `err` is the failure to report
    return err;
  };
  std::string buf(1 << 20, '\0');
  for (;;) {
    size_t n = 0;
    if (Error err = in.read(buf.data(), buf.size(), n)) return discard(err);
    if (n == 0) break;
    if (Error err = out.write(buf.data(), n)) return discard(err);
  }
  // A program every player may run and only administrators may change.
  if (Error err = out.setMode(0755)) return discard(err);
  // On the disk before it takes the name: a crash never leaves a torn launcher.
  if (Error err = out.flush()) return discard(err);
  // rename replaces the destination in one step: there is no moment without
  // one. Still open, so still locked: a launcher starting meanwhile does not
  // take it for a leftover.
  if (Error err = dir.rename(fresh, name)) return discard(err);
  (void)out.close();  // flushed before the rename
  (void)dir.sync();   // in place; a lost flush only delays it at a crash
  return {};
}

Error register_(const std::string& root, const std::string& exe) {
  const std::pair<const char*, std::string> strings[] = {
      {"DisplayName", "Ostrevan"},
      {"Publisher", "Vantorel, Inc."},
      {"URLInfoAbout", ""},
      {"DisplayIcon", exe},
      {"InstallLocation", root},
      {"UninstallString", "\"" + exe + "\" --uninstall"},
  };
  for (const auto& [name, value] : strings) {
    if (Error err = registry::setString(kUninstallKey, name, value)) return err;
  }
  // What Settings offers beside "Uninstall", and the size it shows: the
  // entry works without them.
  (void)registry::setDword(kUninstallKey, "NoModify", 1);
  (void)registry::setDword(kUninstallKey, "NoRepair", 1);
  files::Info info;
  if (!files::infoOf(exe, info))
    (void)registry::setDword(kUninstallKey, "EstimatedSize", std::uint32_t(info.size / 1024));
  return {};
}

}  // namespace ost::launcher
