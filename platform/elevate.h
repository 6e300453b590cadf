// Running one step of our own executable with administrator rights: on Linux
// through pkexec (the consent prompt), or directly when already root; on
// Windows through the shell's "runas" verb.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace ost {

// The player declined the consent prompt ("administrator permission was not given").
extern const Error errElevationRefused;

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Runs `exe` with `args` (separate argument entries, never a command text)
  // with administrator rights and waits for it. Gives its exit code, or
  // errElevationRefused when the player said no, or another error when the
  // prompt or the program could not be started.
  virtual Error run(const std::string& exe, const std::vector<std::string>& args, int& exitCode) = 0;
};

// The system's elevator: pkexec (by absolute path), or a direct start when
// this process already runs as root; ShellExecuteExW "runas" on Windows.
std::shared_ptr<Elevator> systemElevator();

}  // namespace ost
