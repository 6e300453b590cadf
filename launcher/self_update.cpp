// The launcher replacing itself with the build the update server publishes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/setup.h"
#include "platform/crypto.h"
#include "platform/folder.h"
#include "platform/files.h"
#include "platform/process.h"

namespace ost::launcher {

namespace {

// Streams a download into an open file.
class FileSink : public patcher::Writer {
 public:
  explicit FileSink(files::Writer& f) : f_(f) {}
  Error write(const char* data, size_t n) override { return f_.write(data, n); }

 private:
  files::Writer& f_;
};

// The largest launcher build taken: far beyond any real one.
constexpr std::int64_t kLauncherCap = std::int64_t(1) << 30;

// Whether this process may make files in the folder.
bool canWrite(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

}  // namespace

Error swapSelf(const std::string& running, const std::string& fresh) {
  files::Folder dir;
  if (Error err = files::Folder::open(dirOf(running), dir)) return err;
  return swapSelf(dir, lastElement(running), lastElement(fresh));
}

Error swapSelf(const files::Folder& dir, const std::string& running, const std::string& fresh) {
  const std::string old = running + ".old";
  ::unlinkat(dir.fd(), old.c_str(), 0);
  // The old build takes its ".old" name as a second link first, so that the
  // running name never stands empty: the new file then replaces it in one
  // step, and a crash at any moment leaves a launcher that starts.
  if (::linkat(dir.fd(), running.c_str(), dir.fd(), old.c_str(), 0) == 0) {
    if (Error err = dir.rename(fresh, running)) {
      ::unlinkat(dir.fd(), old.c_str(), 0);  // the running name never left
      return err;
    }
    dir.sync();
    return {};
  }
  // A file system without hard links: the two renames.
  if (Error err = dir.rename(running, old)) return err;
  if (Error err = dir.rename(fresh, running)) {
    dir.rename(old, running);
    return err;
  }
  dir.sync();
  return {};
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
  if (err || !live.launcher) return Errorf("no launcher published: %v", err);

  // The player's download, read as the regular file it is, never through a link.
  int in = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return files::pathError("open", file, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != adminTrust().owner)) {
    ::close(in);
    return Error::New(format("%s is not the asking player's regular file", file));
  }
  // Copied while hashed: what is checked is exactly what takes the launcher's name.
  files::Writer out;
  std::string fresh;
  const std::string name = lastElement(self);
  if (Error cerr = dir.createTemp(name + ".", ".new", 0700, out, fresh)) {
    ::close(in);
    return cerr;
  }
  Sha256 hash;
  std::int64_t total = 0;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = files::pathError("read", file, errno);
      break;
    }
    if (n == 0) break;
    total += n;
    if (total > kLauncherCap) {
      err = Error::New(format("%s is larger than any launcher build", file));
      break;
    }
    hash.update(buf.data(), size_t(n));
    if ((err = out.write(buf.data(), size_t(n)))) break;
  }
  ::close(in);
  if (!err && hash.hexDigest() != live.launcher->sha256)
    err = Error::New(format("%s is not the published launcher build", file));
  if (!err && ::fchmod(out.fd(), 0755) != 0) err = files::pathError("chmod", dir.pathOf(fresh), errno);
  if (!err && ::fsync(out.fd()) != 0) err = files::pathError("sync", dir.pathOf(fresh), errno);
  // Swapped while still open, so still locked: a launcher starting meanwhile
  // does not take it for a leftover.
  if (!err) err = swapSelf(dir, name, fresh);
  out.close();  // flushed before the swap: closing changes nothing on the disk now
  if (err) ::unlinkat(dir.fd(), fresh.c_str(), 0);
  return err;
}

bool App::SelfUpdateAvailable() {
  if (setup_) return false;
  Context ctx = context().WithTimeout(std::chrono::seconds(15));
  patcher::Channel live;
  Error err = patcher_->Channel(ctx, "live", live);
  ctx.cancel();
  if (err || !live.launcher) return false;
  std::string hash;
  std::int64_t n = 0;
  const std::string self = selfPath();
  if (self.empty() || patcher::HashFile(self, hash, n)) return false;
  return hash != live.launcher->sha256;
}

Error App::UpdateSelf() {
  const std::string self = selfPath();
  // Without its own path the download would land wherever this process stands.
  if (self.empty()) return Error::New("the launcher cannot find its own executable");
  if (Error err = updateSelfFile(self)) return err;

  process::Command cmd;
  cmd.argv.push_back(self);
  cmd.argv.insert(cmd.argv.end(), args_.begin(), args_.end());
  process::Child child;
  if (!process::start(cmd, child)) child.detach();  // a failed start is ignored: the launcher still quits
  if (Shell* s = shell()) s->quit();
  return {};
}

Error App::updateSelfFile(const std::string& self) {
  Context ctx = context();
  patcher::Channel live;
  Error err = patcher_->Channel(ctx, "live", live);
  if (err || !live.launcher) return Errorf("no launcher published: %v", err);
  // An install for every player keeps its launcher where only administrators
  // write: the swap then asks for their permission.
  if (!canWrite(dirOf(self))) return updateSelfElevated(*live.launcher);

  files::Folder dir;
  if (Error derr = files::Folder::open(dirOf(self), dir)) return derr;
  const std::string name = lastElement(self);
  files::Writer out;
  std::string fresh;
  // A unique name, created exclusively: nothing planted beside the launcher is written through.
  if (Error cerr = dir.createTemp(name + ".", ".new", 0700, out, fresh)) return cerr;
  FileSink sink(out);
  Error derr = patcher_->Download(ctx, live.launcher->sha256, live.launcher->size, sink);
  // On the disk before it takes the launcher's name.
  if (!derr && ::fsync(out.fd()) != 0) derr = files::pathError("sync", dir.pathOf(fresh), errno);
  // Downloads carry no mode: the new launcher must be a program like the old.
  struct stat st {};
  mode_t mode = ::stat(self.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
  if (!derr && ::fchmod(out.fd(), mode | 0500) != 0) derr = files::pathError("chmod", dir.pathOf(fresh), errno);
  // Swapped while still open, so still locked (see above).
  if (!derr) derr = swapSelf(dir, name, fresh);
  out.close();  // flushed before the swap
  if (derr) ::unlinkat(dir.fd(), fresh.c_str(), 0);
  return derr;
}

Error App::updateSelfElevated(const patcher::Launcher& published) {
  // The download goes to the player's own folder first; the administrator
  // step checks it against the published build itself before the swap.
  files::Folder home;
  if (Error err = files::Folder::open(home_, home, true, 0700)) return err;
  files::Writer out;
  std::string fresh;
  if (Error err = home.createTemp("launcher-update.", ".new", 0600, out, fresh)) return err;
  FileSink sink(out);
  Error err = patcher_->Download(context(), published.sha256, published.size, sink);
  Error closeErr = out.close();
  if (!err) err = closeErr;
  if (!err) {
    err = runElevated({"--update-self-elevated", home.pathOf(fresh)});
    if (is(err, errElevationRefused))
      err = Error::New("updating the launcher needs administrator permission: allow it, or start it again later");
  }
  ::unlinkat(home.fd(), fresh.c_str(), 0);
  return err;
}

}  // namespace ost::launcher
