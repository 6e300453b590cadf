// The grant that opens game folders to every player of the machine: modify
// rights for the users group, inherited by what is created below. Set on
// open descriptors only, so a name swapped for a link meanwhile gets nothing.
#pragma once

#include <string>

#include "platform/error.h"

namespace ost::files {

// Adds read, write (and, for folders and programs, execute) rights for the
// users group to the open file or folder `fd`; a folder also passes the
// grant on to everything created in it later. `path` names it in messages.
Error grantUsers(int fd, const std::string& path);
// Whether a folder passes a grant on to what is created in it.
bool inheritsGrant(int fd);
// Grants the users group on the files and folders below the open folder
// `fd` that this process owns, walking without following links and leaving
// out files with more than one name (one could be someone else's).
Error grantTree(int fd, const std::string& path);
// Removes every extended right from `fd` and sets `mode`: what only
// administrators may change keeps no grant of an older install.
Error dropGrants(int fd, const std::string& path, unsigned mode);

}  // namespace ost::files
