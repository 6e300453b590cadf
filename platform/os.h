// Which system the program is built for, as constants, so that code above the
// platform layer chooses between the two with an ordinary `if`.
#pragma once

namespace ost {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace ost
