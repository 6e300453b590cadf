// Protection of the remembered sign-in at rest: sealed with a random key of
// the current user (AES-256-GCM), so that only the same user can open it.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ost::launcher {

Error protect(std::string_view plain, std::string& sealed);
Error unprotect(std::string_view sealed, std::string& plain);

}  // namespace ost::launcher
