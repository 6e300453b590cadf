// The process entry: a command-line mode when the first argument names one,
// otherwise the windowed launcher.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "launcher/setup.h"
#include "launcher/window.h"
#include "platform/dialogs.h"
#include "platform/embedded.h"
#include "platform/files.h"
#include "platform/program.h"

namespace ost::launcher::embedded {
std::span<const EmbeddedFile> icons();
}  // namespace ost::launcher::embedded

namespace {

using ost::launcher::App;

// The arguments after the program name.
using Args = std::vector<std::string>;

// "--prepare-folder FOLDER": the elevated step that opens the install root to every user.
int prepareFolderMode(const Args& args) {
  if (ost::Error err = ost::launcher::prepareFolder(args[1])) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

// "--install-elevated ROOT DESKTOP SOURCE": the installer's administrator step.
int installElevatedMode(const Args& args) {
  // Only exactly "1" asks for the desktop entry.
  if (ost::Error err = ost::launcher::installFiles(args[1], args[3], args[2] == "1")) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

// "--uninstall [ignored...]": asks, removes, and says how it went; always 0.
int uninstallMode(const Args&) {
  std::vector<std::span<const unsigned char>> icons;
  for (const ost::EmbeddedFile& icon : ost::launcher::embedded::icons()) icons.push_back(icon.bytes);
  ost::dialogs::setIcons(icons);
  ost::launcher::UninstallDialogs dialogs{ost::dialogs::confirmBox, ost::dialogs::infoBox};
  ost::launcher::uninstall(dialogs, *ost::systemElevator());
  return 0;
}

// "--uninstall-elevated ROOT": the uninstaller's administrator step.
int uninstallElevatedMode(const Args& args) {
  if (ost::Error err = ost::launcher::uninstallFiles(args[1])) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return ost::is(err, ost::launcher::errFilesLeft) ? ost::launcher::kFilesLeftCode : 1;
  }
  return 0;
}

// "--update-self-elevated FILE": swaps in a downloaded launcher build, for an
// install whose launcher only administrators may change.
int updateSelfElevatedMode(const Args& args) {
  if (ost::Error err = ost::launcher::updateSelfElevated(args[1])) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

// "--version": names the build and its platform, for the build it replaces
// to see that it starts; nothing else happens.
int versionMode(const Args&) {
  std::printf("%s\n", ost::launcher::versionLine().c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

struct Mode {
  const char* name;
  // How many arguments the mode takes, its own name included.
  size_t minArgs;
  size_t maxArgs;
  // Returns the process's exit code, 0 or 1.
  int (*run)(const Args&);
};

constexpr size_t kNoLimit = SIZE_MAX;

const Mode kModes[] = {
    {"--prepare-folder", 2, 2, prepareFolderMode},
    {"--install-elevated", 4, 4, installElevatedMode},
    {"--uninstall", 1, kNoLimit, uninstallMode},  // further arguments are ignored
    {"--uninstall-elevated", 2, 2, uninstallElevatedMode},
    {"--update-self-elevated", 2, 2, updateSelfElevatedMode},
    {"--version", 1, 1, versionMode},
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything loads a library.
  ost::program::limitLibrarySearch();
  const Args args = ost::program::arguments(argc, argv);

  if (!args.empty()) {
    for (const Mode& mode : kModes) {
      if (args[0] != mode.name) continue;
      // A wrong count does nothing at all: the caller learns only the code.
      if (args.size() < mode.minArgs || args.size() > mode.maxArgs) return 1;
      return mode.run(args);
    }
  }

  // A window that cannot open at all stops here, before anything is written.
  if (ost::Error err = ost::launcher::prepareWindow()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::unique_ptr<App> app = App::NewApp(args);
  // The window runs until it is closed; a window that cannot open is the only failure.
  if (ost::Error err = ost::launcher::runWindow(*app)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
