// The launcher's window: the embedded page, bound to the App.
#pragma once

#include "launcher/app.h"
#include "launcher/bridge.h"
#include "platform/error.h"
#include "platform/shell_options.h"

namespace ost::launcher {

// The variable that lets WebKitWebDriver drive the window when it is "1",
// in the builds made for tests and development only (BuildConfig::automation).
inline constexpr const char* kAutomationVariable = "OSTREVAN_AUTOMATION";

// Checks what the window needs before anything is built or written: on
// Windows the WebView2 runtime, which the player is offered when it is
// missing or too old. The error ends the process.
Error prepareWindow();

// The window's options on every system: title, size, colour, the page,
// and the calls and start-up bound to `app` through `bridge`.
shell::Options windowOptions(App& app, Bridge& bridge);

// Opens the window with the page bound to `app` and runs until the window
// closes or the App quits. The error when the window cannot open at all.
Error runWindow(App& app);

}  // namespace ost::launcher
