// The installer's desktop integration on Linux: freedesktop entries for the
// menu and the desktop, the icon files they name, the delayed removal of the
// install root, and the file browser.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "platform/embedded.h"
#include "platform/files.h"
#include "platform/process.h"

namespace ost::launcher {

namespace embedded {
std::span<const EmbeddedFile> icons();
}  // namespace embedded

namespace {

// The icon the entries name: the largest of the set.
constexpr const char* kEntryIcon = "ostrevan-256.png";

// A value of an entry's key: backslashes and control characters escaped, so
// that no value can end its line or start another key.
std::string entryValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: between double quotes, with the characters
// that are special inside them escaped, and "%" doubled (field codes).
std::string execArgument(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// The home folder of the user who asked for the administrator step (pkexec
// says who), else this process's own.
std::string invokingHome() {
  const std::string uid = env("PKEXEC_UID");
  if (!uid.empty()) {
    char* end = nullptr;
    unsigned long n = std::strtoul(uid.c_str(), &end, 10);
    if (end && *end == '\0') {
      if (const passwd* pw = ::getpwuid(uid_t(n)); pw && pw->pw_dir) return pw->pw_dir;
    }
    return "";
  }
  std::string home = env("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return home;
}

// The desktop folder that the user's XDG user-dirs settings name, else ~/Desktop.
std::string userDesktop(const std::string& home) {
  std::string text;
  if (!files::readFile(join({home, ".config", "user-dirs.dirs"}), text)) {
    size_t at = text.find("\nXDG_DESKTOP_DIR=");
    if (text.rfind("XDG_DESKTOP_DIR=", 0) == 0) at = 0;
    else if (at != std::string::npos) at++;
    if (at != std::string::npos) {
      std::string value = text.substr(at + 16, text.find('\n', at) - at - 16);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
      if (!value.empty() && value[0] == '/') return clean(value);
    }
  }
  return join({home, "Desktop"});
}

std::string gioPath() {
  for (const char* p : {"/usr/bin/gio", "/bin/gio"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "/usr/bin/gio";
}

}  // namespace

std::string startMenu() {
  const std::string data = env("ProgramData");
  if (!data.empty()) return join({data, "Microsoft", "Windows", "Start Menu", "Programs"});
  return "/usr/share/applications";
}

std::string desktopFolder() {
  const std::string pub = env("PUBLIC");
  if (!pub.empty()) return join({pub, "Desktop"});
  const std::string home = invokingHome();
  if (home.empty()) return "";
  return userDesktop(home);
}

std::string iconFile(const std::string& folder) { return join({folder, kEntryIcon}); }

bool machineDesktop() { return !env("PUBLIC").empty(); }

void installIcons(const files::Folder& folder) {
  for (const EmbeddedFile& icon : embedded::icons()) {
    // An entry without its icon still starts the launcher.
    (void)folder.writeAtomic(std::string(icon.name), {reinterpret_cast<const char*>(icon.bytes.data()), icon.bytes.size()},
                       0644, false);
  }
}

Error shortcut(const std::string& file, const std::string& target, const std::string& arguments) {
  files::Folder dir;
  if (Error err = files::Folder::open(dirOf(file), dir)) return err;
  return shortcut(dir, lastElement(file), target, arguments);
}

Error shortcut(const files::Folder& dir, const std::string& file, const std::string& target,
               const std::string& arguments) {
  std::string name = file;
  if (name.size() > 8 && name.ends_with(".desktop")) name.resize(name.size() - 8);
  std::string exec = execArgument(target);
  if (!arguments.empty()) exec += " " + execArgument(arguments);
  const std::string workDir = dirOf(target);

  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Version=1.5\n";
  entry += "Name=" + entryValue(name) + "\n";
  entry += "Comment=Ostrevan\n";
  entry += "Exec=" + entryValue(exec) + "\n";
  entry += "Path=" + entryValue(workDir) + "\n";
  entry += "Icon=" + entryValue(iconFile(workDir)) + "\n";
  entry += "Terminal=false\n";
  entry += "Categories=Game;\n";
  // Written beside and renamed into place: never a half-written entry, and a
  // link planted under either name is replaced, not followed. Desktops start
  // only entries that are executable.
  return dir.writeAtomic(file, entry, 0755, false);
}

Error removeLater(const std::string& root) {
  process::Command cmd;
  // The root is the script's argument: whatever it holds, it is never read as script text.
  cmd.argv = {"/bin/sh", "-c", "sleep 2; exec rm -rf -- \"$1\"", "sh", root};
  cmd.newSession = true;
  process::Child child;
  if (Error err = process::start(cmd, child)) return err;
  child.detach();
  return {};
}

void openFileBrowser(const std::string& folder) {
  process::Command cmd;
  cmd.argv = {gioPath(), "open", folder};
  process::Child child;
  if (process::start(cmd, child)) return;
  // Not waited for here, but reaped when it ends, so no zombie stays behind.
  std::thread([c = std::move(child)]() mutable {
    int code = 0;
    (void)c.wait(code);  // only reaped
  }).detach();
}

}  // namespace ost::launcher
