// Game folders as an install leaves them, and their access rights, for tests
// of installs, moves and adoption.
#pragma once

#include <set>
#include <sstream>
#include <string>

#include "patcher/api/api.h"
#include "platform/files.h"
#include "tests/tools/tool_runner.h"

namespace ost::testing {

// A game folder with an install marker and one file of content.
inline void installGame(const std::string& folder, const std::string& version) {
  EXPECT_FALSE(files::mkdirAll(folder));
  patcher::Manifest m;
  m.version = version;
  EXPECT_FALSE(files::writeFile(folder + "/" + patcher::kMarkerName, patcher::encodeMarker(m)));
  EXPECT_FALSE(files::writeFile(folder + "/data.bin", version));
}

// The version installed in a folder; "" when none.
inline std::string installedVersion(const std::string& folder) {
  auto m = patcher::Installed(folder);
  return m ? m->version : "";
}

// The ACL entries of a file or folder, one per line of getfacl, without the header.
inline std::set<std::string> aclOf(const std::string& path) {
  ToolResult r = runTool({"/usr/bin/getfacl", "--omit-header", "--absolute-names", path});
  std::set<std::string> entries;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) entries.insert(line);
  }
  return entries;
}

}  // namespace ost::testing
