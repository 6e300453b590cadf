#include <cstdlib>
#include <string_view>

#include "launcher/bridge.h"
#include "launcher/window.h"
#include "platform/shell_gtk.h"

namespace ost::launcher {

Error prepareWindow() { return Error(); }

Error runWindow(App& app) {
  // Threads of the App, like the one waiting for a started game, may still
  // hold the shell after the window has closed: it lives as long as the
  // process and does nothing once closed.
  static shell::GtkShell* const window = new shell::GtkShell();  // lives as long as the process
  // Declared first, so that it waits for the calls still running after the
  // window has closed (their answers go nowhere).
  Bridge bridge(app);

  shell::Options opts = windowOptions(app, bridge);
  // Only a build made for the window tests listens to the variable.
  const char* automation = std::getenv(kAutomationVariable);
  opts.automation = buildConfig().automation && automation && std::string_view(automation) == "1";
  return window->run(opts);
}

}  // namespace ost::launcher
