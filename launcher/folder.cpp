// Administrator steps and folder permissions: our own executable elevated
// with one mode, the grant to the users group on the game folders, and the
// check before the launcher writes into a folder. What the system decides
// (which folders an administrator step trusts, the write probe) is in
// folder_linux.cpp and folder_windows.cpp.
#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "platform/folder.h"
#include "platform/grant.h"

namespace ost::launcher {

namespace {

// The game folders of an install root, one per channel.
constexpr const char* kGameFolders[] = {"_live_", "_test_", "_dev_"};

}  // namespace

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
  int code = 0;
  return runElevated(elevator, args, code);
}

Error runElevated(Elevator& elevator, const std::vector<std::string>& args, int& code) {
  code = 0;
  const std::string self = selfPath();
  if (self.empty()) return Error::New("the launcher cannot find its own executable");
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
    if (Error err = openGameFolder(dir, name, game)) return err;
    // The folder alone: what players already put in it is not walked as
    // administrator (a link or hard link swapped in would get the grant);
    // what is created in it from now on inherits the grant.
    if (Error err = files::grantUsers(game)) return err;
  }
  return {};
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
