// Administrator steps and folder permissions on Windows: the folders an
// administrator step may write into, and the write probe.
//
// An administrator step writes only into folders that nobody but
// administrators (or the player who asked for the step) can change, and
// reaches them without passing a link or junction. Windows says who may
// change a folder through its owner and access list: each folder on the way
// is opened relative to the one before it (no reparse point followed), its
// own security read from the open handle and judged by the rule of
// platform/security.h, so what is checked is what is then written into.
// Folders the step makes on the way get an access list of their own as they
// are made, so a new root works wherever the folders above it allow.
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/paths_windows.h"
#include "launcher/setup.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/grant.h"
#include "platform/security_windows.h"

namespace ost::launcher {

namespace {

// Whether the step may use the open folder as `use` says; the refusal names
// the folder, the account and the right.
Error judge(const files::Folder& folder, security::Use use) {
  security::Descriptor d;
  if (Error err = security::readSecurity(folder, d)) return err;
  // Shortcuts and the other files written into shared folders take the
  // folder's inheritable entries: they get no list of their own.
  security::Verdict v = security::judgeFolder(d, folder.path(), security::processAccount(), use, false);
  if (v.allowed) return {};
  return Error::New(v.reason);
}

// The sub-folder `name` of `cur`, made with the step's own access list when
// it is missing and `create` is set.
Error subFolder(const files::Folder& cur, const std::string& name, bool create, files::Folder& out) {
  if (create) {
    bool created = false;
    if (Error err = security::makeFolder(cur, name, security::kStepFolderSddl, created))
      return err;
  }
  return cur.sub(name, false, 0755, out);
}

// Opens every folder of the absolute, cleaned `path` from its drive's root,
// each relative to the one before and passed through only when the rule
// allows it; the last one is left to the caller. Missing folders are made
// with `create`.
Error walk(const std::string& cleaned, bool create, files::Folder& out) {
  out = files::Folder();
  const std::string root = rootOf(cleaned);
  files::Folder cur;
  if (Error err = files::Folder::openStrict(root, nullptr, false, 0, cur)) return err;
  std::vector<std::string> parts;
  for (size_t start = root.size(); start < cleaned.size();) {
    size_t end = cleaned.find('\\', start);
    if (end == std::string::npos) end = cleaned.size();
    parts.push_back(cleaned.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& part : parts) {
    if (Error err = judge(cur, security::Use::passThrough)) return err;
    files::Folder next;
    if (Error err = subFolder(cur, part, create, next)) return err;
    cur = std::move(next);
  }
  out = std::move(cur);
  return {};
}

Error absoluteFolder(const std::string& path, std::string& cleaned) {
  if (rootOf(path).empty()) return Error::New(format("%s is not an absolute path", path));
  cleaned = clean(path);
  if (samePath(cleaned, clean(rootOf(cleaned))))
    return Error::New(format("refusing to use %s as a folder of the launcher", cleaned));
  return {};
}

}  // namespace

files::Trust adminTrust() {
  // Owners are SIDs on Windows, not numbers: the checks here read them
  // themselves (the administrators and this step's own account).
  return files::Trust{0};
}

Error openAdminFolder(const std::string& path, bool create, bool own, files::Folder& out) {
  out = files::Folder();
  std::string cleaned;
  if (Error err = absoluteFolder(path, cleaned)) return err;
  files::Folder folder;
  if (Error err = walk(cleaned, create, folder)) return err;
  // A shared folder (the Start menu, the desktop) is left as its owner keeps
  // it; if other accounts may replace what is written there, nothing is.
  if (!own) {
    if (Error err = judge(folder, security::Use::writeInto)) return err;
    out = std::move(folder);
    return {};
  }
  security::Descriptor d;
  if (Error err = security::readSecurity(folder, d)) return err;
  if (!security::trustedOwner(d, security::processAccount()))
    return Error::New(format("%s belongs to another account (%s): refusing to write there as administrator", cleaned,
                             security::accountName(d.owner)));
  // An older install opened it to every player; only administrators may change it now.
  if (security::othersMayWrite(d, security::processAccount())) {
    if (Error err = files::dropGrants(folder, 0755)) return err;
  }
  out = std::move(folder);
  return {};
}

Error openTrustedFolder(const std::string& path, files::Folder& out) {
  out = files::Folder();
  std::string cleaned;
  if (Error err = absoluteFolder(path, cleaned)) return err;
  files::Folder folder;
  if (Error err = walk(cleaned, false, folder)) return err;
  if (Error err = judge(folder, security::Use::passThrough)) return err;
  out = std::move(folder);
  return {};
}

Error openGameFolder(const files::Folder& root, const std::string& name, files::Folder& out) {
  bool created = false;
  if (Error err = security::makeFolder(root, name, security::kGameFolderSddl, created))
    return err;
  return root.sub(name, false, 0755, out);
}

bool writable(const std::string& folder) {
  if (files::mkdirAll(folder, 0777)) return false;
  files::Folder dir;
  if (files::Folder::open(folder, dir)) return false;
  files::File probe;
  std::string name;
  if (dir.createTemp(".write-test-", "", 0600, probe, name)) return false;
  (void)probe.close();
  (void)dir.removeFile(name);  // the answer stands; a leftover probe is an empty hidden file
  return true;
}

}  // namespace ost::launcher
