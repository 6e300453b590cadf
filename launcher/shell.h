// What the launcher needs of the desktop shell that hosts its page. The real
// window implements it; tests use a recording double.
#pragma once

#include <string>

namespace ost::launcher {

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends a named event to the page with one JSON argument.
  virtual void emit(const std::string& event, const std::string& argJson) = 0;
  // Opens an address in the player's default browser.
  virtual void openURL(const std::string& url) = 0;
  // A folder chooser that may create folders; "" when cancelled.
  virtual std::string chooseFolder(const std::string& start, const std::string& title) = 0;
  virtual void hide() = 0;
  virtual void show() = 0;
  // Ends the application; callable from any thread.
  virtual void quit() = 0;
};

}  // namespace ost::launcher
