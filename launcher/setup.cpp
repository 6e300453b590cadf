// Setup mode and the installer: the setup copy asks for one administrator
// step that copies the launcher into the install root, marks it as installed,
// opens the root to every user, makes the menu entries and writes the
// uninstall entry; then the installed copy takes over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "patcher/api/json_util.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace ost::launcher {

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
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
  const std::string folder = join({root, "Launcher"});
  if (Error err = files::mkdirAll(folder, 0755)) return err;
  const std::string exe = join({folder, kExeName});
  // Installing again from the installed copy itself copies nothing.
  if (!equalFold(clean(source), clean(exe))) {
    if (Error err = copyFile(source, exe)) return Errorf("copy the launcher: %w", err);
  }
  // The entries' icon; they show a generic one without it.
  installIcons(folder);

  patcher::JsonWriter marker;
  marker.beginObject();
  marker.key("root").string(root);
  marker.endObject();
  const std::string markerFile = join({folder, "installed.json"});
  if (Error err = files::writeFile(markerFile, marker.take(), 0644)) return err;
  if (::chmod(markerFile.c_str(), 0644) != 0) return files::pathError("chmod", markerFile, errno);

  if (Error err = prepareFolder(root)) return Errorf("folder permissions: %w", err);
  // The menu folder may not exist yet (under a fresh ProgramData).
  Error menuErr = files::mkdirAll(startMenu(), 0755);
  if (!menuErr) menuErr = shortcut(join({startMenu(), kShortcutName}), exe, "");
  if (menuErr) return Errorf("Start menu shortcut: %w", menuErr);
  shortcut(join({startMenu(), kUninstallShortcutName}), exe, "--uninstall");
  if (desktop) shortcut(join({desktopFolder(), kShortcutName}), exe, "");
  return register_(root, exe);
}

Error copyFile(const std::string& source, const std::string& destination) {
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return files::pathError("open", source, errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return files::pathError("stat", source, errno);

  const std::string fresh = destination + ".new";
  files::Writer out;
  if (Error err = out.create(fresh, 0666)) return err;
  // A program must stay a program: the copy gets the source's permission
  // bits (never set-user or set-group), whatever the creation mask says.
  if (::fchmod(out.fd(), st.st_mode & 0777) != 0) return files::pathError("chmod", fresh, errno);
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return files::pathError("read", source, errno);
    if (n == 0) break;
    if (Error err = out.write(buf.data(), size_t(n))) return err;
  }
  // On the disk before it takes the name: a crash never leaves a torn launcher.
  if (::fsync(out.fd()) != 0) return files::pathError("sync", fresh, errno);
  if (Error err = out.close()) return err;
  // rename replaces the destination in one step: there is no moment without one.
  if (::rename(fresh.c_str(), destination.c_str()) != 0) return files::pathError("rename", fresh, errno);
  files::syncPath(dirOf(destination));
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
  registry::setDword(kUninstallKey, "NoModify", 1);
  registry::setDword(kUninstallKey, "NoRepair", 1);
  struct stat st {};
  if (::stat(exe.c_str(), &st) == 0) registry::setDword(kUninstallKey, "EstimatedSize", std::uint32_t(st.st_size / 1024));
  return {};
}

}  // namespace ost::launcher
