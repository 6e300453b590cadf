// Paths that only Windows has.
#pragma once

#include <string>

#include "launcher/paths.h"

struct _GUID;

namespace ost::launcher {

// A folder the system knows by its id (FOLDERID_...); "" when it has none.
std::string knownFolder(const struct _GUID& id);
// The root of an absolute path: a drive ("C:\" or "\\?\C:\"), or a
// network share with its server ("\\server\share\"); "" for a relative one.
std::string rootOf(const std::string& path);

}  // namespace ost::launcher
