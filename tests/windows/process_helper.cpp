// The program process_windows_test starts: it reports what it was given, or
// behaves as a test needs a child to behave. The first argument names the mode:
//   argv                    its arguments as the C runtime split them, a 0x01
//                           byte, then as CommandLineToArgvW splits them
//   env                     its environment entries, in the order it holds them
//   cwd                     its working folder
//   write N CODE            N bytes of 'x' on its output, then exits with CODE
//   hold FILE EVENT         creates FILE unshared, sets the named EVENT,
//                           writes "ready" and sleeps until killed
//   await GO DONE           waits for the named event GO, then sets DONE
//   record FILE CODE ARG... writes its arguments from FILE on into FILE, exits with CODE
// Every text goes out as UTF-8, each entry ended by a NUL byte.
#include <windows.h>
// windows.h before shellapi.h, which needs its types.
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

namespace {

std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool writeAll(HANDLE h, const std::string& data) {
  DWORD done = 0;
  for (size_t pos = 0; pos < data.size(); pos += done)
    if (!::WriteFile(h, data.data() + pos, DWORD(data.size() - pos), &done, nullptr)) return false;
  return true;
}

int say(const std::string& data) { return writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), data) ? 0 : 90; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 91;
  const std::wstring_view mode = argv[1];
  if (mode == L"argv") {
    std::string out;
    for (int i = 0; i < argc; i++) out += utf8(argv[i]) + '\0';
    out += '\x01';
    int n = 0;
    wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    for (int i = 0; shell && i < n; i++) out += utf8(shell[i]) + '\0';
    ::LocalFree(shell);
    return say(out);
  }
  if (mode == L"env") {
    std::string out;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) out += utf8(e) + '\0';
    ::FreeEnvironmentStringsW(block);
    return say(out);
  }
  if (mode == L"cwd") {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, buf);
    return say(utf8(std::wstring_view(buf, n)) + '\0');
  }
  if (mode == L"write" && argc == 4) {
    if (say(std::string(size_t(std::wcstoul(argv[2], nullptr, 10)), 'x'))) return 90;
    return int(std::wcstoul(argv[3], nullptr, 10));
  }
  if (mode == L"hold" && argc == 4) {
    HANDLE f = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (f == INVALID_HANDLE_VALUE || !ready) return 92;
    ::SetEvent(ready);
    say("ready");
    ::Sleep(INFINITE);
  }
  if (mode == L"await" && argc == 4) {
    HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
    HANDLE done = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (!go || !done || ::WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 93;
    ::SetEvent(done);
    return 0;
  }
  if (mode == L"record" && argc >= 4) {
    std::string out;
    for (int i = 2; i < argc; i++) out += utf8(argv[i]) + '\0';
    HANDLE f = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE || !writeAll(f, out)) return 94;
    ::CloseHandle(f);
    return int(std::wcstoul(argv[3], nullptr, 10));
  }
  return 91;
}
