// Whether a Windows program carries an Authenticode signature: the PE's
// security directory names a certificate table of signed data inside the
// file. It says signed or not; it does not check the signature or whom it
// names (Windows does that when the program starts).
#pragma once

#include <string_view>

namespace ost::patcher {

enum class PeSignature {
  NotPe,     // no Windows program at all
  Unsigned,  // a program without a signature
  Signed,    // a program with a certificate table of signed data
};

PeSignature peSignature(std::string_view file);

}  // namespace ost::patcher
