// What starting programs does the same way on both systems.
#include <algorithm>

#include "platform/process.h"

namespace ost::process {

Error run(const Command& cmd, int& exitCode) {
  exitCode = -1;
  Child child;
  if (Error err = start(cmd, child)) return err;
  return child.wait(exitCode);
}

namespace detail {

Error endOutput(Child& child, const Command& cmd, std::chrono::milliseconds limit,
                std::chrono::steady_clock::time_point end, bool timedOut, int& exitCode) {
  bool ended = false;
  if (!timedOut) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Time already past is clamped to 0; waitFor still checks once with that, so a program that
    // has just ended is not killed as late.
    if (Error err = child.waitFor(std::max(left, std::chrono::milliseconds(0)), ended, exitCode)) return err;
  }
  if (!ended) {
    child.kill();
    // Whole seconds, rounded down: a limit of 1500 ms is reported as 1 s.
    return Error::New(format("%s did not finish within %d s", cmd.argv[0], int(limit.count() / 1000)));
  }
  return {};
}

}  // namespace detail
}  // namespace ost::process
