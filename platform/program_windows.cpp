#include <windows.h>
#include <shellapi.h>

#include "platform/program.h"

namespace ost::program {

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
  for (int i = 1; i < n; i++) {
    const int len = int(::wcslen(w[i]));
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, w[i], len, nullptr, 0, nullptr, nullptr);
    std::string arg(size_t(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) ::WideCharToMultiByte(CP_UTF8, 0, w[i], len, arg.data(), bytes, nullptr, nullptr);
    out.push_back(std::move(arg));
  }
  ::LocalFree(w);
  return out;
}

}  // namespace ost::program
