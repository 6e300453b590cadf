// Protection of the remembered sign-in at rest, so that only the same user
// can open it: on Windows the system's data protection for the current user
// (secret_windows.cpp); on Linux sealed with a random key of the user's
// (AES-256-GCM, secret_linux.cpp).
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ost::launcher {

Error protect(std::string_view plain, std::string& sealed);
// Fails with an error that is (or wraps) one of the two below, or with
// another error when the value is in a format this build does not know.
Error unprotect(std::string_view sealed, std::string& plain);

// The key that sealed the value is not at hand now: no key store answered,
// the key file cannot be read, or no key found carries the value's key id.
// The value may open another time, so it is worth keeping.
extern const Error errKeyUnavailable;
// The value can never be opened: it is cut or malformed, or the key with its
// id does not authenticate it (damaged, or forged).
extern const Error errSealedForeign;

}  // namespace ost::launcher
