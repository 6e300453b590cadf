// Administrator steps and folder permissions on Linux: our own executable
// elevated with one mode, the grant to the users group, and the write probe.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "launcher/app.h"
#include "launcher/setup.h"
#include "platform/files.h"
#include "platform/process.h"

namespace ost::launcher {

namespace {

// Where the acl package puts setfacl on Debian and its relatives.
std::string setfaclPath() {
  for (const char* p : {"/usr/bin/setfacl", "/bin/setfacl"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "/usr/bin/setfacl";  // fails to start, and says so
}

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
  const std::string self = selfPath();
  if (self.empty()) return Error::New("the launcher cannot find its own executable");
  int code = 0;
  Error err = elevator.run(self, args, code);
  if (is(err, errElevationRefused)) return err;
  if (err) return Errorf("administrator prompt: %w", err);
  if (code != 0) return Error::New(format("the administrator step failed (code %d)", code));
  return {};
}

Error prepareFolder(const std::string& folder) {
  if (Error err = files::mkdirAll(folder, 0755)) return err;
  // rwX: execute only on folders (and files already executable); the default
  // entries make everything created later inherit the grant.
  const std::string tool = setfaclPath();
  process::Command cmd;
  cmd.argv = {tool, "-R", "-m", "g:users:rwX,d:g:users:rwX", "--", folder};
  int code = 0;
  if (Error err = process::run(cmd, code)) return err;
  if (code != 0) return Error::New(format("%s %s: exit code %d", tool, folder, code));
  return {};
}

bool writable(const std::string& folder) {
  if (files::mkdirAll(folder, 0755)) return false;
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
