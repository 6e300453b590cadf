// A folder's owner and access list read from an open handle into the model
// of security.h, the account this process runs as, and folders made with an
// access list of their own from the first moment.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/folder.h"
#include "platform/security.h"

namespace ost::security {

// The owner and access list of an open folder.
Error readSecurity(const files::Folder& folder, Descriptor& out);
// The SID string of the account this process runs as; empty if unknown.
const std::string& processAccount();
// Makes the folder `name` in the open folder `parent` with the descriptor
// string `sddl` as its security, set as the folder is created (no moment
// with the parent's inherited entries). `created` is false when the name
// exists already (whatever it is).
Error makeFolder(const files::Folder& parent, const std::string& name, const char* sddl, bool& created);

}  // namespace ost::security
