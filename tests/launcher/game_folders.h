// Game folders as an install leaves them, for tests of moves and adoption.
#pragma once

#include <string>

#include "patcher/api/api.h"
#include "platform/files.h"

namespace ost::testing {

// A game folder with an install marker and one file of content.
inline void installGame(const std::string& folder, const std::string& version) {
  files::mkdirAll(folder);
  patcher::Manifest m;
  m.version = version;
  files::writeFile(folder + "/" + patcher::kMarkerName, patcher::encodeMarker(m));
  files::writeFile(folder + "/data.bin", version);
}

// The version installed in a folder; "" when none.
inline std::string installedVersion(const std::string& folder) {
  auto m = patcher::Installed(folder);
  return m ? m->version : "";
}

}  // namespace ost::testing
