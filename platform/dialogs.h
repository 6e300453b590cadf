// The uninstaller's message boxes: modal dialogs with no owner window.
#pragma once

#include <span>
#include <string>

namespace ost::dialogs {

// Asks a yes/no question; true only when the player chose Yes. Without a
// display the question cannot be asked: the text goes to standard error and
// the answer is no.
bool confirmBox(const std::string& title, const std::string& text);
// Tells the player something and waits until the dialog is closed. Without a
// display the text goes to standard error.
void infoBox(const std::string& title, const std::string& text);
// PNG images for the dialogs' window icon, set once before the first dialog.
void setIcons(std::span<const std::span<const unsigned char>> pngs);

}  // namespace ost::dialogs
