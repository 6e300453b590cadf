// The desktop shell on Linux: one GTK 3 window hosting a WebKitGTK view that
// shows a page carried in the executable (ostrevan://app/<name>) and binds
// named methods to the page's script as asynchronous JSON calls. Everything
// GTK and WebKit stays in shell_gtk.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "launcher/shell.h"
#include "platform/context.h"
#include "platform/embedded.h"
#include "platform/error.h"

namespace ost::shell {

// Hands the answer to one call back to the window: ok with the result as
// JSON text, or a rejection with its reason as plain text. Callable from
// any thread, also after the window has closed.
using Reply = std::function<void(bool ok, std::string text)>;

struct Options {
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  // Red, green, blue, alpha: shown until the page paints.
  std::array<std::uint8_t, 4> background{255, 255, 255, 255};
  // The page's files, served as ostrevan://app/<name>; the window opens `start`.
  std::span<const EmbeddedFile> page;
  std::string start = "index.html";
  // The application icon in several sizes, PNG.
  std::vector<std::span<const unsigned char>> icons;
  // The names of the bound methods (plain identifiers) and the function that
  // runs one call: the method's name, its arguments as a JSON array, and
  // where the answer goes. `call` runs on the GTK main thread and must not
  // block; it answers exactly once, on any thread.
  std::vector<std::string> methods;
  std::function<void(std::string method, std::string argsJson, Reply reply)> call;
  // Called once, on a thread of its own, when the window and its view exist.
  // The context is cancelled when the window closes.
  std::function<void(launcher::Shell& shell, Context ctx)> startup;
  // Lets WebKitWebDriver drive this window. Only for end-to-end tests.
  bool automation = false;
};

class GtkShell final : public launcher::Shell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Opens the window and runs until it is closed or quit() is called; once
  // per process. The error when the shell cannot start (no display).
  // The startup thread has ended when it returns; calls may still be
  // running, and their answers are dropped.
  Error run(const Options& opts);

  // launcher::Shell. Callable from any thread; once the window has closed
  // they do nothing (chooseFolder gives "").
  void emit(const std::string& event, const std::string& argJson) override;
  void openURL(const std::string& url) override;
  std::string chooseFolder(const std::string& start, const std::string& title) override;
  void hide() override;
  void show() override;
  void quit() override;

  // The window's state, shared with the work posted to the main thread;
  // defined in shell_gtk.cpp.
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ost::shell
