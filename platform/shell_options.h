// What both desktop shells (GTK on Linux, WebView2 on Windows) are given:
// the window's look, the page carried in the executable, the bound methods
// and the start-up callback.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "launcher/shell.h"
#include "platform/context.h"
#include "platform/embedded.h"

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
  // The page's files, served under the shell's private origin
  // (ostrevan://app/<name> on Linux); the window opens `start`.
  std::span<const EmbeddedFile> page;
  std::string start = "index.html";
  // The application icon in several sizes, PNG.
  std::vector<std::span<const unsigned char>> icons;
  // The names of the bound methods (plain identifiers) and the function that
  // runs one call: the method's name, its arguments as a JSON array, and
  // where the answer goes. `call` runs on the window's thread and must not
  // block; it answers exactly once, on any thread.
  std::vector<std::string> methods;
  std::function<void(std::string method, std::string argsJson, Reply reply)> call;
  // Called once, on a thread of its own, when the window and its view exist.
  // The context is cancelled when the window closes.
  std::function<void(launcher::Shell& shell, Context ctx)> startup;
  // Lets WebKitWebDriver drive this window. Only for end-to-end tests.
  bool automation = false;
};

}  // namespace ost::shell
