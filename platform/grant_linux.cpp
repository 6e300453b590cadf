// POSIX ACLs written as the kernel's extended attributes
// ("system.posix_acl_access" / "system.posix_acl_default"), on descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/grant.h"

namespace ost::files {

namespace {

constexpr std::uint32_t kVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;
constexpr const char* kAccess = "system.posix_acl_access";
constexpr const char* kDefault = "system.posix_acl_default";

struct Entry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

// The entries of one ACL attribute; false when there is none.
bool readAcl(int fd, const char* name, std::vector<Entry>& out) {
  out.clear();
  char buf[4096];
  ssize_t n = ::fgetxattr(fd, name, buf, sizeof buf);
  if (n < 4) return false;
  std::uint32_t version;
  std::memcpy(&version, buf, 4);
  if (version != kVersion) return false;
  // Records follow the 4-byte version, so 44 bytes hold five of them; an incomplete one at the end
  // is left out.
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    Entry e;
    std::memcpy(&e.tag, buf + at, 2);
    std::memcpy(&e.perm, buf + at + 2, 2);
    std::memcpy(&e.id, buf + at + 4, 4);
    out.push_back(e);
  }
  return true;
}

// The ACL that the mode bits alone stand for.
std::vector<Entry> fromMode(mode_t mode) {
  return {{kUserObj, std::uint16_t((mode >> 6) & 7), kNoId},
          {kGroupObj, std::uint16_t((mode >> 3) & 7), kNoId},
          {kOther, std::uint16_t(mode & 7), kNoId}};
}

// Sets the group entry for `gid` and recomputes the mask, as setfacl does.
void addGroup(std::vector<Entry>& acl, std::uint32_t gid, std::uint16_t perm) {
  // The old mask goes because it is worked out anew below, and an earlier entry for `gid` goes so
  // that the new one replaces it.
  acl.erase(std::remove_if(acl.begin(), acl.end(),
                           [&](const Entry& e) { return e.tag == kMask || (e.tag == kGroup && e.id == gid); }),
            acl.end());
  acl.push_back({kGroup, perm, gid});
  // The mask caps named users, the owning group and named groups, so it must cover them or the new
  // grant would be cut. An owning group with 4 and `gid` with 6 give 4 | 6 = 6.
  std::uint16_t mask = 0;
  for (const Entry& e : acl) {
    if (e.tag == kUser || e.tag == kGroupObj || e.tag == kGroup) mask |= e.perm;
  }
  acl.push_back({kMask, mask, kNoId});
  // The kernel takes the entries sorted by tag, then by id.
  std::sort(acl.begin(), acl.end(), [](const Entry& a, const Entry& b) {
    // Tag values rise in the kernel's order, so the mask, appended last, moves in between kGroup
    // and kOther.
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
}

Error writeAcl(int fd, const char* name, const std::vector<Entry>& acl, const std::string& path) {
  std::vector<char> buf(4 + acl.size() * 8);
  std::memcpy(buf.data(), &kVersion, 4);
  for (size_t i = 0; i < acl.size(); i++) {
    std::memcpy(buf.data() + 4 + i * 8, &acl[i].tag, 2);
    std::memcpy(buf.data() + 6 + i * 8, &acl[i].perm, 2);
    std::memcpy(buf.data() + 8 + i * 8, &acl[i].id, 4);
  }
  // Flag 0 creates the attribute or replaces it whole. For the access ACL the kernel also copies
  // the mask into the mode's group bits: a 0755 folder granted 7 then shows 0775.
  if (::fsetxattr(fd, name, buf.data(), buf.size(), 0) != 0) return pathError("grant", path, errno);
  return {};
}

Error grantFd(int fd, const std::string& path) {
  const group* users = ::getgrnam("users");
  if (!users) return Error::New(format("grant %s: the system has no users group", path));
  const std::uint32_t gid = users->gr_gid;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("stat", path, errno);
  const bool dir = S_ISDIR(st.st_mode);
  // rwX: execute only for folders and files that someone may already run.
  const std::uint16_t perm = 6 | ((dir || (st.st_mode & 0111)) ? 1 : 0);

  std::vector<Entry> access;
  // With no ACL stored, the mode supplies the three base entries the kernel insists on.
  if (!readAcl(fd, kAccess, access)) access = fromMode(st.st_mode);
  addGroup(access, gid, perm);
  if (Error err = writeAcl(fd, kAccess, access, path)) return err;
  if (!dir) return {};

  std::vector<Entry> inherited;
  // A first default ACL needs base entries too. They come from the access ACL, without its named
  // entries and mask; addGroup makes a new mask.
  if (!readAcl(fd, kDefault, inherited)) {
    for (const Entry& e : access) {
      if (e.tag == kUserObj || e.tag == kGroupObj || e.tag == kOther) inherited.push_back(e);
    }
  }
  // Plain files do not become executable by this: the kernel limits inherited rights by the mode
  // given at creation, so 0666 leaves no execute.
  addGroup(inherited, gid, 7);
  return writeAcl(fd, kDefault, inherited, path);
}

// Covers what lies below `fd`, not `fd` itself. The names are collected first, so the listing is
// closed before the recursion, which keeps one descriptor open per level.
Error grantTreeFd(int fd, const std::string& path) {
  std::vector<std::string> names;
  {
    // Listed through a copy, read from its start: it shares its position with `fd`.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // On success the stream owns `copy` and closedir closes it; only after a failure is it closed
    // by hand.
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!d) {
      if (copy >= 0) ::close(copy);
      return pathError("open", path, errno);
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  Error first;
  const uid_t me = ::geteuid();
  for (const std::string& name : names) {
    const std::string where = path + "/" + name;
    // Opening relative to `fd` keeps the walk in this folder even if its path is renamed, and
    // O_NONBLOCK keeps a FIFO from blocking the open.
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (child < 0) continue;  // a link, or gone meanwhile
    struct stat st {};
    Error err;
    if (::fstat(child, &st) == 0 && st.st_uid == me) {
      if (S_ISDIR(st.st_mode)) {
        err = grantFd(child, where);
        if (!err) err = grantTreeFd(child, where);
      } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        err = grantFd(child, where);
      }
    }
    ::close(child);
    // A failure does not stop the siblings; the first one is reported at the end.
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace

Error grantUsers(const Folder& folder) { return grantFd(int(folder.native()), folder.path()); }

bool inheritsGrant(const Folder& folder) { return ::fgetxattr(int(folder.native()), kDefault, nullptr, 0) > 0; }

Error grantTree(const Folder& folder) { return grantTreeFd(int(folder.native()), folder.path()); }

Error dropGrants(const Folder& folder, unsigned mode) {
  const int fd = int(folder.native());
  const std::string& path = folder.path();
  for (const char* name : {kAccess, kDefault}) {
    // No ACL to remove, or a file system without ACLs, counts as done.
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP)
      return pathError("remove the grants of", path, errno);
  }
  // Must follow the removal: while an access ACL exists, chmod's group bits set its mask instead
  // of the owning group's entry. Removal alone would also leave the group bits widened by the
  // grant.
  if (::fchmod(fd, mode) != 0) return pathError("chmod", path, errno);
  return {};
}

}  // namespace ost::files
