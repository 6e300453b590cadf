// Starting the installed game signed in, and bringing the window back when it ends.
#include <memory>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "patcher/api/api.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace ost::launcher {

namespace {

// Waits for the game to end, then frees its folder, brings the window back
// and tells the page. It is handed the shell and the running games, never the
// App: the shell is the window, which stays until the launcher process exits,
// so it outlives every game.
void waitForGame(process::Child& child, RunningGames& games, const std::string& folder, Shell* shell) {
  int exitCode = 0;
  (void)child.wait(exitCode);  // how the game ended does not matter here
  // Freed before the page hears of it, so an update it starts then may run.
  games.ended(folder);
  if (shell) {
    shell->show();
    shell->emit("game-closed", "null");
  }
}

}  // namespace

void RunningGames::started(const std::string& folder) {
  std::lock_guard lock(mu_);
  folders_.push_back(clean(folder));
}

void RunningGames::ended(const std::string& folder) {
  std::lock_guard lock(mu_);
  const std::string cleaned = clean(folder);
  for (auto it = folders_.begin(); it != folders_.end(); ++it) {
    if (*it == cleaned) {
      folders_.erase(it);
      return;
    }
  }
}

bool RunningGames::running(const std::string& folder) const { return anyOf({folder}); }

bool RunningGames::anyOf(const std::vector<std::string>& folders) const {
  std::lock_guard lock(mu_);
  for (const std::string& f : folders) {
    const std::string cleaned = clean(f);
    for (const std::string& r : folders_) {
      if (samePath(r, cleaned)) return true;
    }
  }
  return false;
}

Error App::Play() {
  // Held until the game is counted as running, so no update or move starts
  // writing into its folder in between (and none is midway when it starts).
  BusyScope busyScope(*this);
  if (!busyScope.held()) return Error::New("An update or a move is running; try again when it has finished.");
  const std::string channel = settingsCopy().Channel;
  const std::string folder = GameDir(channel);
  std::optional<patcher::Manifest> installed = patcher::Installed(folder);
  if (!installed) return Error::New("the game is not installed yet");

  // The program must lie inside the game folder: a path that climbs out of
  // it, or an absolute one, would start some other program of this machine.
  if (!patcher::ValidPath(installed->exe))
    return Errorf("start the game: the build names %q as its program, which is not inside its folder",
                  installed->exe);
  process::Command cmd;
  cmd.argv = {join({folder, installed->exe})};
  cmd.dir = folder;
  std::vector<std::string> extra = {"OSTREVAN_LAUNCHER=1"};

  const std::string token = session();
  if (channel != "dev" && !token.empty()) {
    auto a = acc();
    std::string code;
    Error err = a ? a->launchCode(context(), token, code)
                  : Error::New("The update server names no account service.");
    if (err) return Errorf("signing the game in: %w", err);
    extra.push_back("OSTREVAN_LAUNCH_CODE=" + code);
  }
  cmd.env = process::environWith(extra);

  process::Child child;
  if (Error err = process::start(cmd, child)) return Errorf("start the game: %w", err);
  games_->started(folder);

  // Hidden before the waiting thread exists, so its show always comes after.
  Shell* s = shell();
  if (s) s->hide();
  // Shared, so the child is still ours to wait for if no thread can be made.
  auto game = std::make_shared<process::Child>(std::move(child));
  std::shared_ptr<RunningGames> games = games_;
  if (thread::runDetached([game, games, folder, s] { waitForGame(*game, *games, folder, s); })) {
    // Without a thread of its own the game is waited for here: the window
    // still comes back and the process is still reaped.
    waitForGame(*game, *games, folder, s);
  }
  return {};
}

}  // namespace ost::launcher
