// A DLL planted beside a program under a system DLL's name (winhttp.dll,
// version.dll, ...). Loaded, it leaves "<its path>.loaded" and ends the
// process with 86, so that a test sees it was loaded whoever loaded it.
#include <windows.h>

#include <cwchar>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 8];
  const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::wcscpy(path + n, L".loaded");
    const HANDLE h = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  ::ExitProcess(86);
  return FALSE;
}
