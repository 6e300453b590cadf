// Choosing the install root, moving the installed game versions there,
// adopting versions of the old per-user layout, and opening a game folder.
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/grant.h"
#include "platform/process.h"

namespace ost::launcher {

namespace {

namespace fs = std::filesystem;

struct ChannelFolders {
  const char* channel;
  const char* display;    // in the move message
  const char* oldFolder;  // in the launcher's home folder, the oldest layout
  const char* folder;     // under the install root
};
// A fixed order, so the move message always names them in this order.
constexpr ChannelFolders kChannels[] = {
    {"live", "Live", "game", "_live_"},
    {"test", "Test realm", "test", "_test_"},
    {"dev", "Dev", "dev", "_dev_"},
};

// Moves what the folder `from` holds into the folder `to`, which this player
// may write into but not replace (a game folder of a root for every player);
// false when an entry cannot be moved.
bool moveEntries(const std::string& from, const std::string& to) {
  files::Folder src, dst;
  if (files::Folder::open(from, src) || files::Folder::open(to, dst)) return false;
  std::error_code ec;
  // What was there goes first, as when the whole folder is replaced.
  for (const fs::directory_entry& e : fs::directory_iterator(to, ec)) fs::remove_all(e.path(), ec);
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) names.push_back(e.path().filename());
  if (ec) return false;
  for (const std::string& name : names) {
    if (::renameat(src.fd(), name.c_str(), dst.fd(), name.c_str()) != 0) return false;
  }
  ::rmdir(from.c_str());
  // Moved files keep their own rights: the other players get theirs here.
  if (files::inheritsGrant(dst.fd())) files::grantTree(dst.fd(), to);
  return true;
}

// Replaces whatever is at `to` with the folder `from`; false when the rename fails.
bool replaceWith(const std::string& from, const std::string& to) {
  // A game folder that carries the grant for every player stays, and takes the content.
  files::Folder dst;
  if (!files::Folder::open(to, dst) && files::inheritsGrant(dst.fd())) return moveEntries(from, to);
  std::error_code ec;
  fs::remove_all(to, ec);
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string gioPath() {
  for (const char* p : {"/usr/bin/gio", "/bin/gio"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "/usr/bin/gio";
}

}  // namespace

std::string App::askForRoot() {
  Shell* s = shell();
  if (!s) return "";
  // The shell's chooser has no failure of its own: an empty answer is a cancel.
  std::string chosen = s->chooseFolder(parentOf(Root()), "Where should Ostrevan be installed?");
  if (chosen.empty() || equalFold(lastElement(chosen), kProductFolder)) return chosen;
  return join({chosen, kProductFolder});
}

Error App::ChooseFolder(View& out) {
  const std::string chosen = askForRoot();
  if (chosen.empty()) {
    out = view("");
    return {};
  }
  Error err = moveTo(chosen);
  out = view(err ? err.text() : "");
  return {};
}

Error App::moveTo(const std::string& root) {
  const std::string newRoot = clean(root);
  if (equalFold(newRoot, clean(Root()))) return {};

  struct Moving {
    const ChannelFolders* ch;
    std::string from;
  };
  std::vector<Moving> moving;
  for (const ChannelFolders& ch : kChannels) {
    std::string dir = GameDir(ch.channel);
    if (patcher::Installed(dir)) moving.push_back({&ch, dir});
  }

  std::string kept;
  {
    std::lock_guard lock(stateMu_);
    kept = settings_.InstallRoot;
    settings_.InstallRoot = newRoot;
  }
  // The game folders are what the launcher writes: in a root for every
  // player the root itself stays the administrators'.
  if (Error err = ensureFolder(GameDir(moving.empty() ? "live" : moving.front().ch->channel))) {
    std::lock_guard lock(stateMu_);
    settings_.InstallRoot = kept;
    return err;
  }
  saveSettings();

  // A rename across file systems fails; the version then downloads again
  // rather than being copied here.
  std::string failed;
  for (const Moving& m : moving) {
    if (replaceWith(m.from, GameDir(m.ch->channel))) continue;
    if (!failed.empty()) failed += ", ";
    failed += m.ch->display;
  }
  if (!failed.empty())
    return Error::New(format("%s could not be moved (another drive?); it downloads again into the new folder", failed));
  return {};
}

void App::adoptOldInstalls(const std::string& root) {
  for (const ChannelFolders& ch : kChannels) {
    const std::string from = clean(home_ + "/" + ch.oldFolder);
    const std::string to = clean(root + "/" + ch.folder);
    if (!patcher::Installed(from) || patcher::Installed(to)) continue;
    replaceWith(from, to);  // a failed rename leaves it in the home folder
  }
}

void App::OpenFolder() {
  const std::string dir = GameDir(settingsCopy().Channel);
  files::mkdirAll(dir, 0777);  // a granted root keeps its grant in it
  process::Command cmd;
  cmd.argv = {gioPath(), "open", dir};
  process::Child child;
  if (process::start(cmd, child)) return;
  // Not waited for here, but reaped when it ends, so no zombie stays behind.
  std::thread([c = std::move(child)]() mutable {
    int code = 0;
    c.wait(code);
  }).detach();
}

}  // namespace ost::launcher
