// The desktop shell on Windows: one Win32 window hosting a WebView2 control
// that shows the page carried in the executable under a private origin and
// binds named methods to the page's script (webview2_host.h does the view's
// part). The runtime is found and loaded without the SDK's loader library.
#pragma once

#include <memory>
#include <string>

#include "launcher/shell.h"
#include "platform/error.h"
#include "platform/shell_options.h"

namespace ost::shell {

// Where a player gets the runtime.
inline constexpr const char* kWebView2DownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";

struct WebView2Runtime {
  std::string version;  // the library's file version, "120.0.2210.91"
  std::string library;  // the runtime's EmbeddedBrowserWebView.dll
  bool fixedFolder = false;  // named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER or the policy
};

// The runtime the window loads, found as Microsoft's loader finds it
// (webview2_runtime.h has the rules) from what this machine's registry,
// environment and files say. The error says what is missing or too old.
Error findWebView2Runtime(WebView2Runtime& out);

// What the window's run() fails with when the runtime that was found cannot
// be loaded or started: the player is then offered the runtime, as when none
// is found.
extern const Error ErrWebView2Unusable;

// Asks the player to get the runtime (Yes opens its download page in the
// browser); `why` is what findWebView2Runtime said.
void offerWebView2Runtime(const std::string& why);

class WebView2Shell final : public launcher::Shell {
 public:
  WebView2Shell();
  ~WebView2Shell() override;
  WebView2Shell(const WebView2Shell&) = delete;
  WebView2Shell& operator=(const WebView2Shell&) = delete;

  // Opens the window on `runtime` and runs until it is closed or quit() is
  // called; once per process. The runtime keeps its data in
  // `userDataFolder`. The error when the window cannot open.
  Error run(const Options& opts, const WebView2Runtime& runtime, const std::string& userDataFolder);

  // launcher::Shell. Callable from any thread; once the window has closed
  // they do nothing (chooseFolder gives "").
  void emit(const std::string& event, const std::string& argJson) override;
  void openURL(const std::string& url) override;
  std::string chooseFolder(const std::string& start, const std::string& title) override;
  void hide() override;
  void show() override;
  void quit() override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ost::shell
