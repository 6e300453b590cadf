// Elevation on Linux: pkexec shows the consent prompt and runs the program as
// root; a process that already is root runs it directly.
#include <unistd.h>

#include "platform/elevate.h"
#include "platform/process.h"

namespace ost {

const Error errElevationRefused = Error::New("administrator permission was not given");

namespace {

// By absolute path: never whatever a search path offers under that name.
constexpr const char* kPkexec = "/usr/bin/pkexec";
// pkexec's own exit codes, apart from the program's.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

class SystemElevator : public Elevator {
 public:
  Error run(const std::string& exe, const std::vector<std::string>& args, int& exitCode) override {
    exitCode = -1;
    const bool root = ::geteuid() == 0;
    process::Command cmd;
    if (!root) cmd.argv.push_back(kPkexec);
    cmd.argv.push_back(exe);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    if (root) return process::run(cmd, exitCode);

    int code = -1;
    if (Error err = process::run(cmd, code)) return err;
    if (code == kPkexecDismissed) return errElevationRefused;
    if (code == kPkexecNotAuthorized) return Error::New("pkexec: not authorized, or the authentication failed");
    exitCode = code;
    return {};
  }
};

}  // namespace

std::shared_ptr<Elevator> systemElevator() { return std::make_shared<SystemElevator>(); }

}  // namespace ost
