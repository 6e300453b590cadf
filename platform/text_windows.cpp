#include "platform/text_windows.h"

#include <windows.h>

#include "platform/error.h"

namespace ost::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code),
      0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? ost::trimSpace(narrow(std::wstring_view(buf, n))) : std::string();
  if (buf) ::LocalFree(buf);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) text = ost::format("Windows error %d", code);
  return text;
}

Sid ntSid(std::initializer_list<unsigned long> parts) {
  Sid out;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  ::InitializeSid(out.get(), &nt, BYTE(parts.size()));
  BYTE i = 0;
  for (unsigned long p : parts) *::GetSidSubAuthority(out.get(), i++) = p;
  return out;
}

std::string foldCase(std::string_view utf8) {
  std::wstring w = widen(utf8);
  if (w.empty()) return {};
  // The invariant upper-case mapping, letter by letter: what NTFS's own table
  // does when it compares names.
  std::wstring out(w.size(), L'\0');
  int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), int(w.size()), out.data(), int(out.size()),
                          nullptr, nullptr, 0);
  if (n <= 0) return narrow(w);
  out.resize(size_t(n));
  return narrow(out);
}

}  // namespace ost::win
