// Manifest paths: whatever ValidPath accepts names something strictly inside
// the game folder once joined to it, the way the launcher and the tools join
// (std::filesystem's lexical normal form, and the launcher's own join).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.h"
#include "launcher/paths.h"
#include "patcher/api/api.h"

using namespace ost;
namespace fs = std::filesystem;

namespace {

// Whether `inner`, already normal, lies strictly below the normal folder `folder`.
bool strictlyInside(const fs::path& inner, const fs::path& folder) {
  auto f = folder.begin();
  auto i = inner.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (i == inner.end() || *i != *f) return false;
  }
  // One more element at least, and none that climbs.
  if (i == inner.end()) return false;
  for (; i != inner.end(); ++i) {
    if (*i == ".." || *i == "." || i->empty()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!patcher::ValidPath(path)) return 0;
  FUZZ_CHECK(path.find('\0') == std::string_view::npos, format("accepted %q", path));
  for (const char* folder : {"/games/Ostrevan/_live_", "/a", "game"}) {
    const fs::path base = fs::path(folder).lexically_normal();
    const fs::path joined = (base / std::string(path)).lexically_normal();
    FUZZ_CHECK(strictlyInside(joined, base),
               format("accepted %q: joined to %s it is %q", path, folder, joined.string()));
    const std::string viaJoin = launcher::join({folder, std::string(path)});
    FUZZ_CHECK(strictlyInside(fs::path(viaJoin), base),
               format("accepted %q: the launcher's join with %s gives %q", path, folder, viaJoin));
  }
  return 0;
}
