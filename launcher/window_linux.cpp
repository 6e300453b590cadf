#include <cstdlib>
#include <string_view>

#include "launcher/bridge.h"
#include "launcher/window.h"
#include "platform/shell_gtk.h"

namespace ost::launcher {

namespace embedded {
// launcher/frontend and launcher/icons, carried in the executable.
std::span<const EmbeddedFile> page();
std::span<const EmbeddedFile> icons();
}  // namespace embedded

Error prepareWindow() { return Error(); }

Error runWindow(App& app) {
  // Threads of the App, like the one waiting for a started game, may still
  // hold the shell after the window has closed: it lives as long as the
  // process and does nothing once closed.
  static shell::GtkShell* const window = new shell::GtkShell();  // lives as long as the process
  // Declared first, so that it waits for the calls still running after the
  // window has closed (their answers go nowhere).
  Bridge bridge(app);

  shell::Options opts;
  opts.title = "Ostrevan";
  opts.width = 1280;
  opts.height = 720;
  opts.resizable = false;
  opts.background = {13, 15, 30, 255};
  opts.page = embedded::page();
  opts.start = "index.html";
  for (const EmbeddedFile& icon : embedded::icons()) opts.icons.push_back(icon.bytes);
  opts.methods = bridge.methods();
  opts.call = [&bridge](std::string method, std::string argsJson, shell::Reply reply) {
    bridge.call(std::move(method), std::move(argsJson),
                [reply = std::move(reply)](Answer a) { reply(a.ok, a.ok ? a.result : a.reason); });
  };
  opts.startup = [&app](Shell& shell, Context ctx) { app.startup(&shell, std::move(ctx)); };
  // Only a build made for the window tests listens to the variable.
  const char* automation = std::getenv(kAutomationVariable);
  opts.automation = buildConfig().automation && automation && std::string_view(automation) == "1";
  return window->run(opts);
}

}  // namespace ost::launcher
