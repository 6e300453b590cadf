// The launcher's window on Windows: the page in a WebView2 control, bound to
// the App. The runtime is looked for before anything else happens; when it
// is missing or too old, the player is offered its download page.
#include "launcher/bridge.h"
#include "launcher/paths.h"
#include "launcher/window.h"
#include "platform/shell_webview2.h"

namespace ost::launcher {

namespace {
shell::WebView2Runtime runtime;
}  // namespace

Error prepareWindow() {
  if (Error err = shell::findWebView2Runtime(runtime)) {
    shell::offerWebView2Runtime(err.text());
    return Error::New("cannot open the launcher window: " + err.text());
  }
  return Error();
}

Error runWindow(App& app) {
  // Threads of the App, like the one waiting for a started game, may still
  // hold the shell after the window has closed: it lives as long as the
  // process and does nothing once closed.
  static shell::WebView2Shell* const window = new shell::WebView2Shell();
  // Declared first, so that it waits for the calls still running after the
  // window has closed (their answers go nowhere).
  Bridge bridge(app);

  shell::Options opts = windowOptions(app, bridge);
  // The runtime's cache and storage, in the launcher's own data folder.
  Error err = window->run(opts, runtime, join({app.home(), "WebView2"}));
  // A runtime that was found but does not load or start is offered like a
  // missing one: the player's way out is the same.
  if (is(err, shell::ErrWebView2Unusable)) shell::offerWebView2Runtime("the installed one cannot be used");
  return err;
}

}  // namespace ost::launcher
