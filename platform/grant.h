// The grant that opens game folders to every player of the machine: modify
// rights for the users group, inherited by what is created below. Set on
// open descriptors only, so a name swapped for a link meanwhile gets nothing.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/folder.h"

namespace ost::files {

// Adds read, write (and, for folders and programs, execute) rights for the
// users group to an open folder, which also passes the grant on to
// everything created in it later.
Error grantUsers(const Folder& folder);
// Whether a folder passes a grant on to what is created in it.
bool inheritsGrant(const Folder& folder);
// Grants the users group on the files and folders below `folder` that this
// process owns, walking without following links and leaving out files with
// more than one name (one could be someone else's).
Error grantTree(const Folder& folder);
// Removes every extended right from `folder` and sets `mode`: what only
// administrators may change keeps no grant of an older install.
Error dropGrants(const Folder& folder, unsigned mode);

}  // namespace ost::files
