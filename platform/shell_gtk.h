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
#include "platform/error.h"
#include "platform/shell_options.h"

namespace ost::shell {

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
