// Stands in for an installed OstrevanLauncher.exe in the setup tests: it
// writes down how it was started, beside its own file, as UTF-8:
//   <itself>.args     the number of its arguments, then each one, a line each
//   <itself>.cwd      its working folder, and a line end
//   <itself>.started  the number of its arguments, and a line end
// (.started last: once it is there, the others are whole).
#include <windows.h>

#include <string>
#include <string_view>

namespace {

std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool put(const std::wstring& file, const std::string& text) {
  HANDLE f = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok = ::WriteFile(f, text.data(), DWORD(text.size()), &done, nullptr) && done == text.size();
  ::CloseHandle(f);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[4 * MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, 4 * MAX_PATH);
  if (n == 0 || n >= 4 * MAX_PATH) return 2;
  const std::wstring me(self, n);
  std::string args = std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; i++) args += utf8(argv[i]) + "\n";
  wchar_t cwd[4 * MAX_PATH];
  const DWORD c = ::GetCurrentDirectoryW(4 * MAX_PATH, cwd);
  if (c == 0 || c >= 4 * MAX_PATH) return 2;
  if (!put(me + L".args", args) || !put(me + L".cwd", utf8(std::wstring_view(cwd, c)) + "\n") ||
      !put(me + L".started", std::to_string(argc - 1) + "\n"))
    return 3;
  return 0;
}
