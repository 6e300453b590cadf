// Text between the program's UTF-8 and Windows' UTF-16, the system's own
// sentences for its error codes, and names as Windows compares them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ost::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's sentence for an error code (GetLastError, LSTATUS, HRESULT),
// without its final full stop; "Windows error N" when it has none.
std::string systemMessage(unsigned long code);
// A well-known SID of the NT authority (S-1-5-parts...), kept in place.
struct Sid {
  alignas(4) unsigned char bytes[68] = {};  // SECURITY_MAX_SID_SIZE
  void* get() { return bytes; }
};
Sid ntSid(std::initializer_list<unsigned long> parts);
// A name as Windows compares it: two names with the same fold are one file.
std::string foldCase(std::string_view utf8);

}  // namespace ost::win
