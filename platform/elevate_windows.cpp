// Elevation on Windows: the shell's "runas" verb shows the consent prompt and
// starts the program with administrator rights; we wait for it to end and
// read its exit code.
#include <windows.h>
// windows.h before shellapi.h, which needs its types.
#include <shellapi.h>

#include "platform/elevate.h"
#include "platform/text_windows.h"
#include "platform/process.h"

namespace ost {

const Error errElevationRefused = Error::New("administrator permission was not given");

namespace {

using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

struct ShellEntry {
  ShellExecuteExFn fn = nullptr;
  DWORD error = 0;  // why it could not be had
};

// shell32 is loaded on first use and only from the system folder: a DLL of
// that name planted beside the program or in its working folder is never
// taken, and the program imports nothing of it at start.
const ShellEntry& shellExecuteEx() {
  static const ShellEntry entry = [] {
    ShellEntry e;
    HMODULE shell = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    FARPROC fn = shell ? ::GetProcAddress(shell, "ShellExecuteExW") : nullptr;
    e.fn = reinterpret_cast<ShellExecuteExFn>(reinterpret_cast<void*>(fn));
    if (!e.fn) e.error = ::GetLastError();
    return e;
  }();
  return entry;
}

class SystemElevator : public Elevator {
 public:
  Error run(const std::string& exe, const std::vector<std::string>& args, int& exitCode) override {
    exitCode = -1;
    auto fail = [&](const std::string& why) { return Error::New(format("start %s as administrator: %s", exe, why)); };
    for (const std::string& a : args)
      if (a.find('\0') != std::string::npos) return fail("an argument cannot hold a NUL character");
    const ShellEntry& shell = shellExecuteEx();
    if (!shell.fn) return fail("the shell library: " + win::systemMessage(shell.error));

    // Separate arguments, quoted so that the program's C runtime splits them
    // back exactly as given: never a command text for a shell.
    const std::wstring file = win::widen(exe);
    const std::wstring params = win::widen(process::commandLineOf(args));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;  // hProcess comes back, to wait on
    info.hwnd = nullptr;                   // the prompt has no owner window
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.empty() ? nullptr : params.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!shell.fn(&info)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_CANCELLED) return errElevationRefused;  // the player chose No
      return fail(win::systemMessage(err));
    }
    if (!info.hProcess) return fail("the shell gave back no process to wait for");
    struct Closer {
      HANDLE h;
      ~Closer() { ::CloseHandle(h); }
    } closer{info.hProcess};

    // No time limit: the step takes as long as it takes.
    if (::WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0)
      return Error::New(format("wait for %s: %s", exe, win::systemMessage(::GetLastError())));
    // An exit code that cannot be read is no success.
    DWORD code = 0;
    if (!::GetExitCodeProcess(info.hProcess, &code))
      return Error::New(format("exit code of %s: %s", exe, win::systemMessage(::GetLastError())));
    exitCode = int(code);
    return {};
  }
};

}  // namespace

std::shared_ptr<Elevator> systemElevator() { return std::make_shared<SystemElevator>(); }

}  // namespace ost
