// What the launcher's window is on both systems: its look, the page and its
// icons carried in the executable, and the App bound to the page.
#include "launcher/window.h"

namespace ost::launcher {

namespace embedded {
// launcher/frontend and launcher/icons, carried in the executable.
std::span<const EmbeddedFile> page();
std::span<const EmbeddedFile> icons();
}  // namespace embedded

shell::Options windowOptions(App& app, Bridge& bridge) {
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
  return opts;
}

}  // namespace ost::launcher
