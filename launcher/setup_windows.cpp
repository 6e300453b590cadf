// The installer's desktop integration on Windows: the all-users Start menu
// and desktop, shortcuts made by the shell's own link object (no script text
// is built from the paths), the delayed removal of the install root by the
// command interpreter, and explorer.
#include <windows.h>
#include <knownfolders.h>

#include <cwchar>
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/paths_windows.h"
#include "launcher/setup.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shortcut.h"
#include "platform/text_windows.h"

namespace ost::launcher {

namespace {

// Where the command interpreter finds the root to remove: it takes the
// path from its environment, never from the command text.
constexpr wchar_t kRemoveVariable[] = L"OSTREVAN_REMOVE_ROOT";

// A program of the system folder, by its full path: a program of that name
// beside the launcher or in the working folder is never the one started.
std::wstring systemProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return name;
  return std::wstring(dir, n) + L"\\" + name;
}

// This process's environment with `name` set to `value`, as a block for CreateProcessW.
std::vector<wchar_t> environmentWith(const std::wstring& name, const std::wstring& value) {
  std::vector<wchar_t> block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      // The same name in any case is the same variable.
      if (entry.size() > name.size() && entry[name.size()] == L'=' &&
          ::CompareStringOrdinal(entry.c_str(), int(name.size()), name.c_str(), int(name.size()), TRUE) == CSTR_EQUAL)
        continue;
      block.insert(block.end(), entry.begin(), entry.end());
      block.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(env);
  }
  const std::wstring entry = name + L"=" + value;
  block.insert(block.end(), entry.begin(), entry.end());
  block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

std::string startMenu() {
  const std::string data = env("ProgramData");
  if (!data.empty()) return join({data, "Microsoft", "Windows", "Start Menu", "Programs"});
  return knownFolder(FOLDERID_CommonPrograms);
}

std::string desktopFolder() {
  const std::string pub = env("PUBLIC");
  if (!pub.empty()) return join({pub, "Desktop"});
  return knownFolder(FOLDERID_PublicDesktop);
}

// Every Windows has a desktop of all users.
bool machineDesktop() { return true; }

// The shortcuts take their icon from the launcher itself.
void installIcons(const files::Folder&) {}

std::string iconFile(const std::string& folder) { return join({folder, kExeName}); }

namespace {

shortcuts::Shortcut shortcutOf(const std::string& target, const std::string& arguments) {
  shortcuts::Shortcut s;
  s.target = target;
  s.arguments = arguments;
  s.workingFolder = dirOf(target);
  s.iconPath = target;
  s.iconIndex = 0;
  s.description = "Ostrevan";
  return s;
}

}  // namespace

Error shortcut(const std::string& file, const std::string& target, const std::string& arguments) {
  return shortcuts::writeShortcut(file, shortcutOf(target, arguments));
}

Error shortcut(const files::Folder& dir, const std::string& name, const std::string& target,
               const std::string& arguments) {
  return shortcuts::writeShortcut(dir, name, shortcutOf(target, arguments));
}

Error removeLater(const std::string& root) {
  // The root reaches cmd through its environment, expanded once inside
  // double quotes: there & | < > ( ) ^ are plain characters, and "!" stays
  // plain with delayed expansion switched off. What could end the quotes or
  // the line (a double quote, a control character) is refused, and so is
  // "%": Windows' cmd never expands an expanded value again, but Wine's
  // does, and a root must not depend on which one runs.
  for (unsigned char c : root) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '%')
      return Error::New(format("refusing to delete %q: the command interpreter could misread it", root));
  }
  if (rootOf(root).empty()) return Error::New(format("refusing to delete %q: not an absolute path", root));
  // /d: no AutoRun commands of the registry; /v:off: "!" stays a character.
  // The pause is three echo requests to the loopback, about two seconds.
  std::wstring line = L"\"" + systemProgram(L"cmd.exe") + L"\" /d /v:off /c \"ping -n 3 127.0.0.1 >nul & rmdir /s /q \"%" +
                      std::wstring(kRemoveVariable) + L"%\"\"";
  std::vector<wchar_t> environment = environmentWith(kRemoveVariable, win::widen(root));
  const std::wstring program = systemProgram(L"cmd.exe");
  std::wstring dir = systemProgram(L"");  // not inside the folder it removes
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        dir.c_str(), &si, &pi))
    return Error::New(format("start cmd: %s", win::systemMessage(::GetLastError())));
  // Not waited for: it outlives this process.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

void openFileBrowser(const std::string& folder) {
  process::Command cmd;
  cmd.argv = {join({env("SystemRoot").empty() ? "C:\\Windows" : env("SystemRoot"), "explorer.exe"}), folder};
  process::Child child;
  if (process::start(cmd, child)) return;
  child.detach();
}

}  // namespace ost::launcher
