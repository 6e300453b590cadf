// Administrator steps and folder permissions on Linux: the folders an
// administrator step may write into, and the write probe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "launcher/app.h"
#include "launcher/setup.h"
#include "launcher/paths.h"
#include "platform/files.h"
#include "platform/grant.h"

namespace ost::launcher {

files::Trust adminTrust() {
  // pkexec names the player who asked; run directly, the step trusts its own account.
  const std::string uid = env("PKEXEC_UID");
  if (!uid.empty()) {
    char* end = nullptr;
    unsigned long n = std::strtoul(uid.c_str(), &end, 10);
    if (end && *end == '\0' && n < 0xFFFFFFFFul) return files::Trust{uid_t(n)};
  }
  return files::Trust{::getuid()};
}

Error openAdminFolder(const std::string& path, bool create, bool own, files::Folder& out) {
  const files::Trust trust = adminTrust();
  if (path.empty() || path[0] != '/') return Error::New(format("%s is not an absolute path", path));
  // Without links on the way, the cleaned path is the real one.
  const std::string cleaned = clean(path);
  if (cleaned == "/") return Error::New("refusing to use / as a folder of the launcher");
  files::Folder parent;
  if (Error err = files::Folder::openStrict(dirOf(cleaned), &trust, create, 0755, parent)) return err;
  if (Error err = parent.sub(lastElement(cleaned), create, 0755, out)) return err;
  files::Info info;
  if (Error err = out.info(info)) return err;
  // A shared folder (the menu, a desktop) is left as its owner keeps it; if
  // other accounts may replace what is written there, nothing is.
  if (!own) {
    if (files::trustedFolder(info, trust)) return {};
    out = files::Folder();
    return Error::New(format("%s can be changed by other accounts: refusing to write there as administrator", cleaned));
  }
  if (info.owner != 0 && info.owner != trust.owner)
    return Error::New(format("%s belongs to another account: refusing to write there as administrator", cleaned));
  // An older install opened it to every player; only administrators may change it now.
  if ((info.mode & 022) != 0) {
    if (Error err = files::dropGrants(out, 0755)) return err;
  }
  return {};
}

Error openTrustedFolder(const std::string& path, files::Folder& out) {
  const files::Trust trust = adminTrust();
  return files::Folder::openStrict(path, &trust, false, 0, out);
}

Error openGameFolder(const files::Folder& root, const std::string& name, files::Folder& out) {
  // The grant that follows opens it; made like any folder of the root until then.
  return root.sub(name, true, 0755, out);
}

bool writable(const std::string& folder) {
  // Every right the creation mask and an inherited grant allow.
  if (files::mkdirAll(folder, 0777)) return false;
  std::string name = folder + "/.write-test-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

}  // namespace ost::launcher
