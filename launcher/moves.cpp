// Choosing the install root, moving the installed game versions there,
// adopting versions of the old per-user layout, and opening a game folder.
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/grant.h"
#include "launcher/setup.h"

namespace ost::launcher {

namespace {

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

// A name beside `path` that nothing uses, for what stands there while it is replaced.
std::string asideOf(const std::string& path) {
  std::string random;
  if (randomBytes(6, random)) random = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string suffix;
  for (unsigned char c : random) suffix += "0123456789abcdef"[c % 16];
  return path + ".ostrevan-old-" + suffix;
}

// Moves what the folder `from` holds into the folder `to`, which this player
// may write into but not replace (a game folder of a root for every player);
// false when it cannot, with both folders as they were.
bool moveEntries(const std::string& from, const std::string& to) {
  files::Folder src, dst;
  if (files::Folder::open(from, src) || files::Folder::open(to, dst)) return false;
  // What was there is put aside, not deleted, until the new content is in.
  const std::string aside = lastElement(asideOf(to));
  if (dst.makeFolder(aside, 0700)) return false;
  files::Folder old;
  if (dst.sub(aside, false, 0, old)) return false;
  std::vector<std::string> there, arriving, kept, moved;
  if (dst.list(there) || src.list(arriving)) {
    (void)dst.removeFolder(aside);  // empty: at worst an empty folder stays
    return false;
  }
  bool ok = true;
  for (const std::string& name : there) {
    if (name == aside) continue;
    if (dst.moveTo(name, old, name)) {
      ok = false;
      break;
    }
    kept.push_back(name);
  }
  for (const std::string& name : ok ? arriving : std::vector<std::string>{}) {
    if (src.moveTo(name, dst, name)) {
      ok = false;
      break;
    }
    moved.push_back(name);
  }
  if (!ok) {
    // Best effort: each name goes back where it was; what cannot stays named.
    for (const std::string& name : moved) (void)dst.moveTo(name, src, name);
    for (const std::string& name : kept) (void)old.moveTo(name, dst, name);
    (void)dst.removeFolder(aside);
    return false;
  }
  removeTree(dst.pathOf(aside));
  (void)files::removeFolderPath(from);  // emptied; a failure leaves an empty folder
  // Moved files keep their own rights: the other players get theirs here.
  if (files::inheritsGrant(dst)) (void)files::grantTree(dst);
  return true;
}

// Puts the folder `from` in the place of `to`; whatever stood there is
// removed only once `from` has taken its place. False when it cannot, with
// both as they were.
bool replaceWith(const std::string& from, const std::string& to) {
  // A game folder that carries the grant for every player stays, and takes the content.
  files::Folder dst;
  if (!files::Folder::open(to, dst) && files::inheritsGrant(dst)) return moveEntries(from, to);
  auto move = [](const std::string& a, const std::string& b) {
    return !files::renamePath(a, b);
  };
  files::Info there;
  if (files::infoOf(to, there)) return move(from, to);
  const std::string aside = asideOf(to);
  if (!move(to, aside)) return false;
  if (!move(from, to)) {
    move(aside, to);
    return false;
  }
  removeTree(aside);
  return true;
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
  // One move or update at a time: a move while files are written, or two
  // moves of the same versions, would lose them.
  BusyScope busyScope(*this);
  if (!busyScope.held()) return Error::New("An update or a move is running; try again when it has finished.");

  const std::string newRoot = clean(root);
  const std::string oldRoot = clean(Root());
  if (samePath(newRoot, oldRoot)) return {};

  struct Moving {
    const ChannelFolders* ch;
    std::string from;
  };
  std::vector<Moving> moving;
  std::vector<std::string> from;
  for (const ChannelFolders& ch : kChannels) {
    std::string dir = GameDir(ch.channel);
    from.push_back(dir);
    if (patcher::Installed(dir)) moving.push_back({&ch, dir});
  }
  if (games_->anyOf(from)) return Error::New(kCloseTheGameBeforeMoving);

  std::string kept;
  {
    std::lock_guard lock(stateMu_);
    kept = settings_.InstallRoot;
    settings_.InstallRoot = newRoot;
  }
  auto restore = [&](Error err) {
    std::lock_guard lock(stateMu_);
    settings_.InstallRoot = kept;
    return err;
  };
  // The same folder under another name (a linked parent): nothing moves, and
  // nothing may be cleared to make room for itself.
  if (sameFolder(newRoot, oldRoot)) {
    saveSettings();
    return {};
  }
  for (const Moving& m : moving) {
    const std::string to = GameDir(m.ch->channel);
    if (within(to, m.from) || within(m.from, to))
      return restore(Error::New(format("%s cannot be moved into itself or around itself: choose a folder outside %s",
                                       m.ch->display, m.from)));
  }
  // The game folders are what the launcher writes: in a root for every
  // player the root itself stays the administrators'.
  if (Error err = ensureFolder(GameDir(moving.empty() ? "live" : moving.front().ch->channel))) return restore(err);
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
    const std::string from = join({home_, ch.oldFolder});
    const std::string to = join({root, ch.folder});
    if (!patcher::Installed(from) || patcher::Installed(to)) continue;
    replaceWith(from, to);  // a failed rename leaves it in the home folder
  }
}

void App::OpenFolder() {
  const std::string dir = GameDir(settingsCopy().Channel);
  // A granted root keeps its grant in it; a folder that cannot be made is
  // shown as missing by the file browser, which says why.
  (void)files::mkdirAll(dir, 0777);
  openFileBrowser(dir);
}

}  // namespace ost::launcher
