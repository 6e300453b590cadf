// What the Linux side of the file interface shares between its sources.
#pragma once

#include <sys/stat.h>

#include "platform/files.h"

namespace ost::files {

// The interface's view of a stat result.
Info infoFrom(const struct stat& st);
// Takes a descriptor opened with O_NONBLOCK (a fifo planted under the name
// must not hang its opener) as `out` when it is a regular file, blocking again.
Error keepRegular(int fd, const std::string& path, File& out);

}  // namespace ost::files
