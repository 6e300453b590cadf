#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>

#include "platform/program.h"

namespace ost::program {

namespace {

std::string utf8(const wchar_t* w) {
  const int len = int(::wcslen(w));
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string out(size_t(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

void limitLibrarySearch() {
  // What the import table names is loaded before this runs; the DLLs that
  // are not Known DLLs are therefore delay-loaded (cmake/DelayLoad.cmake).
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!w) return out;
  for (int i = 1; i < n; i++) out.push_back(utf8(w[i]));
  ::LocalFree(w);
  return out;
}

std::string env(const char* name) {
  std::wstring wide;
  for (const char* p = name; *p; p++) wide += wchar_t(static_cast<unsigned char>(*p));  // names are ASCII
  const wchar_t* v = ::_wgetenv(wide.c_str());
  return v ? utf8(v) : "";
}

}  // namespace ost::program
