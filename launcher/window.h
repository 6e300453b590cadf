// The launcher's window: the embedded page, bound to the App.
#pragma once

#include "launcher/app.h"
#include "platform/error.h"

namespace ost::launcher {

// The variable that lets WebKitWebDriver drive the window when it is "1",
// in the builds made for tests and development only (BuildConfig::automation).
inline constexpr const char* kAutomationVariable = "OSTREVAN_AUTOMATION";

// Opens the window with the page bound to `app` and runs until the window
// closes or the App quits. The error when the window cannot open at all.
Error runWindow(App& app);

}  // namespace ost::launcher
