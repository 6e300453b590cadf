// The launcher replacing itself with the build the update server publishes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/app.h"
#include "launcher/paths.h"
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

Error renameError(const std::string& from, const std::string& to, int errnum) {
  return Error::New(format("rename %s %s: %s", from, to, std::strerror(errnum)));
}

}  // namespace

Error swapSelf(const std::string& running, const std::string& fresh) {
  const std::string old = running + ".old";
  ::unlink(old.c_str());
  // The old build takes its ".old" name as a second link first, so that the
  // running name never stands empty: the new file then replaces it in one
  // step, and a crash at any moment leaves a launcher that starts.
  if (::link(running.c_str(), old.c_str()) == 0) {
    if (::rename(fresh.c_str(), running.c_str()) == 0) {
      files::syncPath(dirOf(running));
      return {};
    }
    Error err = renameError(fresh, running, errno);
    ::unlink(old.c_str());  // the running name never left
    return err;
  }
  // A file system without hard links: the two renames.
  if (::rename(running.c_str(), old.c_str()) != 0) return renameError(running, old, errno);
  if (::rename(fresh.c_str(), running.c_str()) == 0) {
    files::syncPath(dirOf(running));
    return {};
  }
  Error err = renameError(fresh, running, errno);
  ::rename(old.c_str(), running.c_str());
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

  const std::string fresh = self + ".new";
  files::Writer out;
  if (Error cerr = out.create(fresh, 0666)) return cerr;
  FileSink sink(out);
  Error derr = patcher_->Download(ctx, live.launcher->sha256, sink);
  // On the disk before it takes the launcher's name.
  if (!derr && ::fsync(out.fd()) != 0) derr = files::pathError("sync", fresh, errno);
  Error closeErr = out.close();
  if (!derr) derr = closeErr;
  if (derr) {
    ::unlink(fresh.c_str());
    return derr;
  }
  // Downloads carry no mode: the new launcher must be a program like the old.
  struct stat st {};
  mode_t mode = ::stat(self.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  ::chmod(fresh.c_str(), mode | 0500);
  return swapSelf(self, fresh);
}

}  // namespace ost::launcher
