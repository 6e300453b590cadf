// What the Linux side of the file interface shares between its sources.
#pragma once

#include <sys/stat.h>

#include "platform/files.h"

namespace ost::files {

// The interface's view of a stat result.
Info infoFrom(const struct stat& st);

}  // namespace ost::files
