// The launcher's window on Windows. The page's host (a window with the
// WebView2 control) is not built yet: until it is, the windowed start says
// so in a message box and on standard error, and ends with code 1.
#include "launcher/window.h"
#include "platform/dialogs.h"

namespace ost::launcher {

Error runWindow(App&) {
  const std::string text = "The Ostrevan window is not available in this Windows build yet.";
  dialogs::infoBox("Ostrevan", text);
  return Error::New(text);
}

}  // namespace ost::launcher
