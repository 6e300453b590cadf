// The parts of the file interface that read the same on every system: they
// use nothing but the interface itself.
#include "platform/files.h"

namespace ost::files {

const Error ErrMissing = Error::New("no such file or folder");
const Error ErrBusy = Error::New("another program is using it");
const Error ErrExists = Error::New("the name is taken");

Error File::readAll(std::string& out, size_t cap) {
  out.clear();
  Info info;
  if (!this->info(info) && info.size > 0 && info.size <= cap) out.reserve(size_t(info.size));
  char buf[65536];
  for (;;) {
    size_t n = 0;
    if (Error err = read(buf, sizeof buf, n)) return err;
    if (n == 0) return {};
    if (out.size() + n > cap) return Error::New(format("%s is larger than %d bytes", path_, std::uint64_t(cap)));
    out.append(buf, n);
  }
}

Error readFile(const std::string& path, std::string& out) {
  out.clear();
  File f;
  if (Error err = File::openRead(path, f)) return err;
  return f.readAll(out);
}

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  File f;
  if (Error err = File::create(path, mode, f)) return err;
  Error err = f.write(data);
  Error cerr = f.close();
  return err ? err : cerr;
}

}  // namespace ost::files
