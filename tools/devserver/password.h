// Password hashes of the development account service: scrypt with a random
// 16-byte salt, written as "scrypt$N$r$p$SALT$HASH" (Base64) so the cost can
// change without breaking stored hashes.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ost::devserver {

// A new hash of `password` with a fresh salt.
Error hashPassword(std::string_view password, std::string& out);

// Whether `password` matches `stored`, compared in constant time. A stored
// value that is empty or damaged matches nothing.
bool checkPassword(std::string_view password, const std::string& stored);

}  // namespace ost::devserver
