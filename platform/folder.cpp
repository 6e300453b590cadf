// The steps of a folder that read the same on every system: they use nothing
// but the file interface itself.
#include "platform/crypto.h"
#include "platform/folder.h"

namespace ost::files {

Error Folder::read(const std::string& name, std::string& out, size_t cap) const {
  out.clear();
  File f;
  if (Error err = openFile(name, f)) return err;
  return f.readAll(out, cap);
}

Error Folder::createTemp(const std::string& prefix, const std::string& suffix, unsigned mode, File& out,
                         std::string& name) const {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string random;
    if (Error err = randomBytes(kTempLetters, random)) return err;
    name = prefix;
    for (unsigned char c : random) name += kLetters[c % 36];
    name += suffix;
    Error err = createNew(name, mode, out);
    if (!err) {
      // Locked while open: whoever clears leftovers can tell a file still
      // being written (locked) from one a stopped writer left behind.
      out.tryLock();
      return {};
    }
    if (!is(err, ErrExists)) return err;
  }
  return Error::New(format("create %s: no free temporary name", pathOf(prefix + "*" + suffix)));
}

Error Folder::writeAtomic(const std::string& name, std::string_view data, unsigned mode, bool sync) const {
  File f;
  std::string temp;
  if (Error err = createTemp("." + name + ".", ".tmp", mode, f, temp)) return err;
  Error err = f.write(data);
  // The creation mask must not narrow the mode asked for.
  if (!err) err = f.setMode(mode);
  if (!err && sync) err = f.flush();
  Error cerr = f.close();
  if (!err) err = cerr;
  if (!err) err = rename(temp, name);
  if (err) {
    (void)removeFile(temp);  // the failure that matters is `err`; a leftover is tidied later
    return err;
  }
  return sync ? this->sync() : Error();
}

void Folder::removeAbandoned(const std::string& name) const {
  File f;
  if (openFile(name, f)) return;
  const bool abandoned = f.tryLock();
  // Closed first: Windows deletes no file that this process holds open
  // without delete sharing, and the lock goes with the handle. A writer never
  // opens a leftover again, so nothing takes it meanwhile.
  (void)f.close();                     // read only
  if (abandoned) (void)removeFile(name);  // a best effort: a later tidy tries again
}

}  // namespace ost::files
