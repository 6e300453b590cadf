#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "platform/program.h"
#include "platform/text_windows.h"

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
  for (int i = 1; i < n; i++) out.push_back(win::narrow(w[i]));
  ::LocalFree(w);
  return out;
}

std::string env(const char* name) {
  std::wstring wide;
  for (const char* p = name; *p; p++) wide += wchar_t(static_cast<unsigned char>(*p));  // names are ASCII
  const wchar_t* v = ::_wgetenv(wide.c_str());
  return v ? win::narrow(v) : "";
}

}  // namespace ost::program
