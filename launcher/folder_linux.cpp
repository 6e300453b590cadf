// Administrator steps and folder permissions on Linux: our own executable
// elevated with one mode, the grant to the users group, and the write probe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "launcher/app.h"
#include "launcher/setup.h"
#include "launcher/paths.h"
#include "platform/files.h"
#include "platform/grant.h"
#include "platform/process.h"

namespace ost::launcher {

namespace {

// The game folders of an install root, one per channel.
constexpr const char* kGameFolders[] = {"_live_", "_test_", "_dev_"};

}  // namespace

files::Trust adminTrust() {
  // pkexec names the player who asked; run directly, the step trusts its own account.
  const std::string uid = env("PKEXEC_UID");
  if (!uid.empty()) {
    char* end = nullptr;
    unsigned long n = std::strtoul(uid.c_str(), &end, 10);
    if (end && *end == '\0' && n < 0xFFFFFFFFul) return files::Trust{uid_t(n)};
  }
  return files::Trust{::getuid()};
}

Error openAdminFolder(const std::string& path, bool create, bool own, files::Folder& out) {
  const files::Trust trust = adminTrust();
  if (path.empty() || path[0] != '/') return Error::New(format("%s is not an absolute path", path));
  // Without links on the way, the cleaned path is the real one.
  const std::string cleaned = clean(path);
  if (cleaned == "/") return Error::New("refusing to use / as a folder of the launcher");
  files::Folder parent;
  if (Error err = files::Folder::openStrict(dirOf(cleaned), &trust, create, 0755, parent)) return err;
  if (Error err = parent.sub(lastElement(cleaned), create, 0755, out)) return err;
  struct stat st {};
  if (::fstat(out.fd(), &st) != 0) return files::pathError("stat", cleaned, errno);
  // A shared folder (the menu, a desktop) is left as its owner keeps it; if
  // other accounts may replace what is written there, nothing is.
  if (!own) {
    if (files::trustedFolder(st, trust)) return {};
    out = files::Folder();
    return Error::New(format("%s can be changed by other accounts: refusing to write there as administrator", cleaned));
  }
  if (st.st_uid != 0 && st.st_uid != trust.owner)
    return Error::New(format("%s belongs to another account: refusing to write there as administrator", cleaned));
  // An older install opened it to every player; only administrators may change it now.
  if ((st.st_mode & 022) != 0) {
    if (Error err = files::dropGrants(out.fd(), cleaned, 0755)) return err;
  }
  return {};
}

void App::setElevator(std::shared_ptr<Elevator> e) {
  std::lock_guard lock(stateMu_);
  elevator_ = std::move(e);
}

Error App::runElevated(const std::vector<std::string>& args) {
  std::shared_ptr<Elevator> elevator;
  {
    std::lock_guard lock(stateMu_);
    if (!elevator_) elevator_ = systemElevator();
    elevator = elevator_;
  }
  // No lock is held while waiting: the prompt may stay open as long as the player likes.
  return launcher::runElevated(*elevator, args);
}

Error runElevated(Elevator& elevator, const std::vector<std::string>& args) {
  const std::string self = selfPath();
  if (self.empty()) return Error::New("the launcher cannot find its own executable");
  int code = 0;
  Error err = elevator.run(self, args, code);
  if (is(err, errElevationRefused)) return err;
  if (err) return Errorf("administrator prompt: %w", err);
  if (code != 0) return Error::New(format("the administrator step failed (code %d)", code));
  return {};
}

Error prepareFolder(const std::string& root) {
  // The root and everything on its way may be changed by administrators
  // only; only the game folders in it are opened to every player.
  files::Folder dir;
  if (Error err = openAdminFolder(root, true, true, dir)) return err;
  for (const char* name : kGameFolders) {
    files::Folder game;
    if (Error err = dir.sub(name, true, 0755, game)) return err;
    // The folder alone: what players already put in it is not walked as
    // administrator (a link or hard link swapped in would get the grant);
    // what is created in it from now on inherits the grant.
    if (Error err = files::grantUsers(game.fd(), game.path())) return err;
  }
  return {};
}

bool writable(const std::string& folder) {
  // Every right the creation mask and an inherited grant allow.
  if (files::mkdirAll(folder, 0777)) return false;
  std::string name = folder + "/.write-test-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

Error App::ensureFolder(const std::string& folder) {
  if (writable(folder)) return {};
  // The grant covers the whole root, so one prompt serves every channel.
  const std::string root = Root();
  Error err = runElevated({"--prepare-folder", root});
  if (is(err, errElevationRefused))
    return Error::New(format(
        "installing into %s needs administrator permission once; allow it, or choose another folder (Change...)",
        root));
  if (err) return err;
  if (writable(folder)) return {};
  return Error::New(format("%s still cannot be written: choose another folder (Change...)", folder));
}

}  // namespace ost::launcher
