// The launcher replacing itself with the build the update server publishes.
#include <cstring>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "platform/crypto.h"
#include "platform/folder.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"

namespace ost::launcher {

namespace {

// Streams a download into an open file.
class FileSink : public patcher::Writer {
 public:
  explicit FileSink(files::File& f) : f_(f) {}
  Error write(const char* data, size_t n) override { return f_.write(data, n); }

 private:
  files::File& f_;
};

// The largest launcher build taken: far beyond any real one.
constexpr std::int64_t kLauncherCap = std::int64_t(1) << 30;

// How long a new build may take to answer "--version" (how long one started
// for real must keep running before the old one lets go is a build setting).
constexpr auto kVersionLimit = std::chrono::seconds(15);

// The previous build's name beside the running one.
std::string oldName(const std::string& self) { return self + ".old"; }

}  // namespace

std::string versionLine() { return format("OstrevanLauncher %s %s", kLauncherVersion, launcherPlatform()); }

std::optional<patcher::Launcher> publishedLauncher(const patcher::Channel& ch) {
  auto it = ch.launchers.find(launcherPlatform());
  if (it != ch.launchers.end()) return it->second;
  // "launcher" is the Windows build: never one for another platform.
  if (kWindows) return ch.launcher;
  return std::nullopt;
}

Error checkLauncherBuild(const std::string& path) {
  std::string head;
  {
    files::File f;
    if (Error err = files::File::openRead(path, f, false)) return err;
    head.resize(kProgramHeadSize);
    size_t got = 0;
    if (Error err = f.readAt(0, head.data(), head.size(), got)) return err;
    head.resize(got);
  }
  if (!nativeProgram(head))
    return Error::New(format("the published launcher build is not a program for %s", launcherPlatform()));
  process::Command cmd;
  cmd.argv = {path, "--version"};
  std::string out;
  int code = -1;
  Error err = process::output(cmd, kVersionLimit, 4096, out, code);
  if (!err && code != 0) err = Error::New(format("it ended with code %d", code));
  if (!err) {
    // "OstrevanLauncher VERSION PLATFORM": any version, this platform.
    std::string_view line(out);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);  // a Windows build ends its lines with CR LF
    const std::string lead = "OstrevanLauncher ", tail = " " + launcherPlatform();
    if (!(line.size() > lead.size() + tail.size() && line.starts_with(lead) && line.ends_with(tail)))
      err = Error::New(format("it does not name itself as a launcher for %s", launcherPlatform()));
  }
  if (err) return Error::Wrap("the published launcher build does not start here: " + err.text(), err);
  return {};
}

Error swapSelf(const std::string& running, const std::string& fresh) {
  files::Folder dir;
  if (Error err = files::Folder::open(dirOf(running), dir)) return err;
  return swapSelf(dir, lastElement(running), lastElement(fresh));
}

Error updateSelfElevated(const std::string& file) {
  const std::string self = selfPath();
  if (self.empty()) return Error::New("the launcher cannot find its own executable");
  // The launcher's folder must be one that only administrators can change,
  // or the swap could be turned to another file.
  files::Folder dir;
  if (Error err = openAdminFolder(dirOf(self), false, true, dir)) return err;

  // The build to take is the one published, as read here, not as the player says.
  std::unique_ptr<patcher::Client> client = newPatcherClient();
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(2));
  patcher::Channel live;
  Error err = client->Channel(ctx, "live", live);
  ctx.cancel();
  std::optional<patcher::Launcher> published;
  if (!err) published = publishedLauncher(live);
  if (err || !published) return Errorf("no launcher published: %v", err);

  // The player's download, read as the regular file it is, never through a link.
  files::File in;
  files::Info info;
  if (files::File::openRead(file, in, false) || in.info(info) ||
      (info.owner != 0 && info.owner != adminTrust().owner))
    return Error::New(format("%s is not the asking player's regular file", file));
  // Copied while hashed: what is checked is exactly what takes the launcher's name.
  files::File out;
  std::string fresh;
  const std::string name = lastElement(self);
  if (Error cerr = dir.createTemp(name + ".", ".new", 0700, out, fresh)) return cerr;
  Sha256 hash;
  std::int64_t total = 0;
  std::string head;  // the first bytes, to know it for a program
  std::string buf(1 << 20, '\0');
  for (;;) {
    size_t n = 0;
    if ((err = in.read(buf.data(), buf.size(), n))) break;
    if (n == 0) break;
    total += std::int64_t(n);
    if (total > kLauncherCap) {
      err = Error::New(format("%s is larger than any launcher build", file));
      break;
    }
    if (head.size() < kProgramHeadSize) head.append(buf.data(), std::min(n, kProgramHeadSize - head.size()));
    hash.update(buf.data(), n);
    if ((err = out.write(buf.data(), n))) break;
  }
  (void)in.close();  // read only
  if (!err && hash.hexDigest() != published->sha256)
    err = Error::New(format("%s is not the published launcher build", file));
  // The player's step ran it already; here it is only read, never run as an administrator.
  if (!err && !nativeProgram(head))
    err = Error::New(format("the published launcher build is not a program for %s", launcherPlatform()));
  if (!err) err = out.setMode(0755);
  if (!err) err = out.flush();
  // Swapped while still open, so still locked: a launcher starting meanwhile
  // does not take it for a leftover.
  if (!err) err = swapSelf(dir, name, fresh);
  (void)out.close();  // flushed before the swap: closing changes nothing on the disk now
  if (err) (void)dir.removeFile(fresh);
  return err;
}

Error App::liveLauncher(const Context& ctx, patcher::Launcher& out) {
  patcher::Channel live;
  Error err = patcher_->Channel(ctx, "live", live);
  std::optional<patcher::Launcher> published;
  if (!err) published = publishedLauncher(live);
  if (err || !published) return Errorf("no launcher published: %v", err);
  out = *published;
  return {};
}

bool App::selfDiffers(const patcher::Launcher& published) {
  {
    std::lock_guard lock(stateMu_);
    if (!refusedBuild_.empty() && refusedBuild_ == published.sha256) return false;
  }
  std::string hash;
  std::int64_t n = 0;
  const std::string self = selfPath();
  if (self.empty() || patcher::HashFile(self, hash, n)) return false;
  return hash != published.sha256;
}

Error App::refuse(const std::string& sha256, Error why) {
  std::lock_guard lock(stateMu_);
  refusedBuild_ = sha256;
  refusedWhy_ = why;
  return why;
}

bool App::SelfUpdateAvailable() {
  if (setup_) return false;
  Context ctx = context().WithTimeout(std::chrono::seconds(15));
  patcher::Launcher published;
  Error err = liveLauncher(ctx, published);
  ctx.cancel();
  return !err && selfDiffers(published);
}

Error App::UpdateSelf() {
  const std::string self = selfPath();
  // Without its own path the download would land wherever this process stands.
  if (self.empty()) return Error::New("the launcher cannot find its own executable");
  bool swapped = false;
  if (Error err = updateSelfFile(self, swapped)) return err;
  if (!swapped) return {};  // already the published build: nothing to restart into
  return restartSwapped(self);
}

Error App::restartSwapped(const std::string& self) {
  process::Command cmd;
  cmd.argv.push_back(self);
  cmd.argv.insert(cmd.argv.end(), args_.begin(), args_.end());
  process::Child child;
  Shell* s = shell();
  Error err = process::start(cmd, child);
  if (!err) {
    // The new window takes over at once; this one waits out of sight until
    // the new build has stood for a moment.
    if (s) s->hide();
    bool ended = false;
    int code = 0;
    // A wait that fails tells nothing: the new build, which passed its
    // check, stays, as when it keeps running.
    if (Error werr = child.waitFor(buildConfig().startGrace, ended, code)) ended = false;
    if (!ended || code == 0) {
      child.detach();
      // Its work is done: the previous build goes now rather than at the next start.
      files::Folder dir;
      if (!files::Folder::open(dirOf(self), dir)) (void)dir.removeFile(lastElement(oldName(self)));  // else at the next start
      if (s) s->quit();
      return {};
    }
    err = Error::New(format("it stopped at its start with code %d", code));
  }
  // The new build cannot run here: the previous one takes its name back,
  // and this launcher goes on.
  std::string sha;
  std::int64_t n = 0;
  // Without its hash nothing is remembered as refused: the check runs again next time.
  if (patcher::HashFile(self, sha, n)) sha.clear();
  files::Folder dir;
  Error back = files::Folder::open(dirOf(self), dir);
  if (!back) back = dir.rename(lastElement(oldName(self)), lastElement(self));
  if (s) s->show();
  err = Error::Wrap("the new launcher build does not start: " + err.text(), err);
  if (back) return Errorf("%v; the previous build could not be put back: %v", err, back);
  (void)dir.sync();  // put back; a lost flush only delays it at a crash
  return refuse(sha, err);
}

Error App::updateSelfFile(const std::string& self, bool& swapped) {
  swapped = false;
  Context ctx = context();
  patcher::Launcher published;
  if (Error err = liveLauncher(ctx, published)) return err;
  {
    std::lock_guard lock(stateMu_);
    if (!refusedBuild_.empty() && refusedBuild_ == published.sha256) return refusedWhy_;
  }
  // Never the running build again: the download and restart would change nothing.
  std::string running;
  std::int64_t n = 0;
  if (!patcher::HashFile(self, running, n) && running == published.sha256) return {};
  // An install for every player keeps its launcher where only administrators
  // write: the swap then asks for their permission.
  if (!canWriteFolder(dirOf(self))) {
    Error err = updateSelfElevated(published);
    swapped = !err;
    return err;
  }

  files::Folder dir;
  if (Error derr = files::Folder::open(dirOf(self), dir)) return derr;
  const std::string name = lastElement(self);
  files::File out;
  std::string fresh;
  // A unique name, created exclusively: nothing planted beside the launcher is written through.
  if (Error cerr = dir.createTemp(name + ".", ".new", 0700, out, fresh)) return cerr;
  FileSink sink(out);
  Error derr = patcher_->Download(ctx, published.sha256, published.size, sink);
  // On the disk before it takes the launcher's name.
  if (!derr) derr = out.flush();
  // Downloads carry no mode: the new launcher must be a program like the old.
  unsigned mode = 0755;
  files::File current;
  files::Info info;
  if (!files::File::openRead(self, current) && !current.info(info)) mode = info.mode & 0777;
  (void)current.close();  // read only
  if (!derr) derr = out.setMode(mode | 0500);
  // The check runs the file, which no writer may hold open: it is held
  // locked through a reading handle instead, so that a launcher starting
  // meanwhile does not take it for a leftover.
  files::File held;
  if (!derr) (void)dir.openFile(fresh, held);
  (void)out.close();  // flushed above: closing changes nothing on the disk now
  if (held.isOpen()) held.tryLock();
  if (!derr && (derr = checkLauncherBuild(dir.pathOf(fresh)))) derr = refuse(published.sha256, derr);
  if (!derr) derr = swapSelf(dir, name, fresh);
  if (derr) (void)dir.removeFile(fresh);
  (void)held.close();  // read only
  swapped = !derr;
  return derr;
}

Error App::updateSelfElevated(const patcher::Launcher& published) {
  // The download goes to the player's own folder first and is tried there
  // as the player; the administrator step checks it against the published
  // build itself before the swap.
  files::Folder home;
  if (Error err = files::Folder::open(home_, home, true, 0700)) return err;
  files::File out;
  std::string fresh;
  if (Error err = home.createTemp("launcher-update.", ".new", 0700, out, fresh)) return err;
  FileSink sink(out);
  Error err = patcher_->Download(context(), published.sha256, published.size, sink);
  Error closeErr = out.close();
  if (!err) err = closeErr;
  if (!err && (err = checkLauncherBuild(home.pathOf(fresh)))) err = refuse(published.sha256, err);
  if (!err) {
    err = runElevated({"--update-self-elevated", home.pathOf(fresh)});
    if (is(err, errElevationRefused))
      err = Error::New("updating the launcher needs administrator permission: allow it, or start it again later");
  }
  (void)home.removeFile(fresh);
  return err;
}

}  // namespace ost::launcher
