// The message boxes as the system's own MessageBoxW, with no owner window.
#include <windows.h>

#include "platform/dialogs.h"
#include "platform/text_windows.h"

namespace ost::dialogs {

bool confirmBox(const std::string& title, const std::string& text) {
  // 0 (no box could be shown, as on a desktop nobody sees) reads as No.
  return ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(title).c_str(), MB_YESNO | MB_ICONQUESTION) ==
         IDYES;
}

void infoBox(const std::string& title, const std::string& text) {
  ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(title).c_str(), MB_OK | MB_ICONINFORMATION);
}

// A message box draws the system's question or information icon, and the
// taskbar shows the executable's own icon from its resources: there is no
// window icon of ours to set, unlike GTK's dialogs.
void setIcons(std::span<const std::span<const unsigned char>>) {}

}  // namespace ost::dialogs
