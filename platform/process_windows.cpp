// Starting programs on Windows: CreateProcessW with a command line that the
// child's C runtime splits back into exactly our arguments, an explicit UTF-16
// environment block, and nothing inherited but the standard handles.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string_view>
#include <utility>

#include "platform/crypto.h"
#include "platform/text_windows.h"
#include "platform/process.h"

namespace ost::process {

using win::narrow;
using win::widen;

namespace {

// Closes what it holds on every way out.
struct Owned {
  HANDLE h = nullptr;
  Owned() = default;
  explicit Owned(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  void reset(HANDLE handle = nullptr) {
    if (h) ::CloseHandle(h);
    h = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }
};

// A killed process ends with this code, as other Windows runtimes use.
constexpr UINT kKilledCode = 1;

DWORD millis(std::chrono::milliseconds d) {
  // INFINITE itself is never asked for by a time limit.
  return DWORD(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, INFINITE - 1));
}

// Waits for the process; once it has ended its handle is closed and `process` cleared.
Error awaitEnd(void*& process, DWORD ms, bool& ended, int& exitCode) {
  ended = false;
  exitCode = -1;
  if (!process) return Error::New("wait: no process");
  const DWORD r = ::WaitForSingleObject(process, ms);
  if (r == WAIT_TIMEOUT) return {};
  if (r != WAIT_OBJECT_0)
    return Error::New(format("wait for process %d: %s", ::GetProcessId(process), win::systemMessage(::GetLastError())));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code))
    return Error::New(format("exit code of process %d: %s", ::GetProcessId(process), win::systemMessage(::GetLastError())));
  ::CloseHandle(process);
  process = nullptr;
  ended = true;
  exitCode = int(code);
  return {};
}

template <class S>
S nameOf(S entry) {
  // "=C:=C:\dir": the per-drive working folders carry a leading '=' in their name.
  return entry.substr(0, entry.find('=', 1));
}

// Windows compares variable names without regard to case, by the system's upper-case table.
int compareNames(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) - CSTR_EQUAL;
}

// The block CreateProcessW takes: "NAME=value" entries, each ended by a NUL,
// sorted by name as Windows keeps its own, and one more NUL at the end.
std::vector<wchar_t> environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const std::string& e : env) entries.push_back(widen(e));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return compareNames(nameOf(std::wstring_view(a)), nameOf(std::wstring_view(b))) < 0;
  });
  std::vector<wchar_t> block;
  for (const std::wstring& e : entries) {
    block.insert(block.end(), e.begin(), e.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');  // an empty block is still two NULs
  block.push_back(L'\0');
  return block;
}

// The program's own name is read by simpler rules than its arguments: up to
// the closing quote, backslashes as they are. So it is quoted when it holds a
// blank and may never hold a quote (no Windows file name does).
void appendProgram(std::string& out, const std::string& path) {
  if (path.find_first_of(" \t") == std::string::npos) {
    out += path;
    return;
  }
  out += '"';
  out += path;
  out += '"';
}

// Inside quotes, backslashes stand for themselves except before a quote:
// there each backslash is doubled and the quote gets one of its own.
void appendArgument(std::string& out, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out += arg;
    return;
  }
  out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // the closing quote follows
  out += '"';
}

// cmd runs a batch file and reads its command line by its own rules, where
// quoting cannot keep an argument from being taken as a command.
bool batchFile(std::string_view path) {
  // Windows drops trailing dots and blanks of a name: "x.bat. " is x.bat.
  while (!path.empty() && (path.back() == '.' || path.back() == ' ')) path.remove_suffix(1);
  if (path.size() < 4) return false;
  std::string ext(path.substr(path.size() - 4));
  for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return ext == ".bat" || ext == ".cmd";
}

// Starts the program with its standard output on `stdoutHandle` (an
// inheritable handle) or the null device.
Error spawn(const Command& cmd, HANDLE stdoutHandle, Child& out) {
  if (cmd.argv.empty()) return Error::New("start: no program given");
  const std::string& path = cmd.argv[0];
  auto fail = [&](std::string_view why) { return Error::New(format("start %s: %s", path, why)); };
  if (path.find('"') != std::string::npos) return fail("a program's path cannot hold a double quote");
  for (const std::string& a : cmd.argv)
    if (a.find('\0') != std::string::npos) return fail("an argument cannot hold a NUL character");
  for (const std::string& e : cmd.env)
    if (e.find('\0') != std::string::npos) return fail("an environment entry cannot hold a NUL character");
  if (cmd.argv.size() > 1 && batchFile(path)) return fail("the arguments of a batch file cannot be passed safely");

  std::string line;
  appendProgram(line, path);
  if (cmd.argv.size() > 1) {
    line += ' ';
    line += commandLineOf(std::vector<std::string>(cmd.argv.begin() + 1, cmd.argv.end()));
  }
  std::wstring commandLine = widen(line);  // CreateProcessW may write into it
  const std::wstring program = widen(path);
  const std::wstring dir = widen(cmd.dir);
  std::vector<wchar_t> env;
  if (!cmd.env.empty() || !cmd.inheritEnv) env = environmentBlock(cmd.env);

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Owned nul(::CreateFileW(L"\\\\.\\NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nul.h) return fail("open the null device: " + win::systemMessage(::GetLastError()));

  // Inheritance is on only for the handles named here: whatever else this
  // process holds as inheritable (other threads' pipes, say) stays out.
  HANDLE inherit[2] = {nul.h, stdoutHandle};
  const size_t inheritCount = stdoutHandle ? 2 : 1;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail(win::systemMessage(::GetLastError()));
  struct ListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~ListEnd() { ::DeleteProcThreadAttributeList(a); }
  } listEnd{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   inheritCount * sizeof(HANDLE), nullptr, nullptr))
    return fail(win::systemMessage(::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = stdoutHandle ? stdoutHandle : nul.h;
  si.StartupInfo.hStdError = nul.h;
  si.lpAttributeList = attrs;
  // A console program gets a console of its own with no window: nothing
  // flashes up, and this process's console (if any) is not shared.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  // Its own process group: a Ctrl+C or Ctrl+Break meant for us does not reach it.
  if (cmd.newSession) flags |= CREATE_NEW_PROCESS_GROUP;

  PROCESS_INFORMATION pi{};
  // The path is the program as given: CreateProcessW looks nowhere else for it.
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        env.empty() ? nullptr : env.data(), dir.empty() ? nullptr : dir.c_str(),
                        &si.StartupInfo, &pi))
    return fail(win::systemMessage(::GetLastError()));
  ::CloseHandle(pi.hThread);
  out = Child(pi.hProcess);
  return {};
}

// An anonymous pipe cannot be read with a time limit; a named one read with
// overlapped calls can. Its name is unique and this process makes its first
// and only instance, so no one else's pipe is read by mistake.
Error outputPipe(Owned& readEnd, Owned& writeEnd) {
  static std::atomic<unsigned> serial{0};
  std::string random;
  if (Error err = randomBytes(8, random)) return err;
  const std::wstring name = widen(format("\\\\.\\pipe\\ostrevan-output-%d-%d-%s", ::GetCurrentProcessId(),
                                         serial.fetch_add(1), hexEncode(random)));
  const DWORD openMode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  readEnd.reset(::CreateNamedPipeW(name.c_str(), openMode, pipeMode, 1, 0, 64 * 1024, 0, nullptr));
  if (!readEnd.h) return Error::New("pipe: " + win::systemMessage(::GetLastError()));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  writeEnd.reset(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inheritable, OPEN_EXISTING, 0,
                               nullptr));
  if (!writeEnd.h) return Error::New("pipe: " + win::systemMessage(::GetLastError()));
  return {};
}

}  // namespace

std::string commandLineOf(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    appendArgument(out, args[i]);
  }
  return out;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (process_) ::CloseHandle(process_);
    process_ = std::exchange(o.process_, nullptr);
  }
  return *this;
}

Child::~Child() {
  if (process_) ::CloseHandle(process_);
}

void Child::detach() {
  if (process_) ::CloseHandle(process_);
  process_ = nullptr;
}

Error Child::wait(int& exitCode) {
  bool ended = false;
  return awaitEnd(process_, INFINITE, ended, exitCode);
}

Error Child::waitFor(std::chrono::milliseconds limit, bool& ended, int& exitCode) {
  return awaitEnd(process_, millis(limit), ended, exitCode);
}

void Child::kill() {
  if (!process_) return;
  ::TerminateProcess(process_, kKilledCode);
  int code = 0;
  (void)wait(code);  // only ended: a killed child's code says nothing
}

std::vector<std::string> environWith(const std::vector<std::string>& extra) {
  std::vector<std::wstring> extraNames;
  for (const std::string& x : extra) extraNames.push_back(widen(nameOf(std::string_view(x))));
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e && *e; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    const std::wstring_view name = nameOf(entry);
    const bool replaced = std::any_of(extraNames.begin(), extraNames.end(),
                                      [&](const std::wstring& x) { return compareNames(x, name) == 0; });
    if (!replaced) out.push_back(narrow(entry));
  }
  if (block) ::FreeEnvironmentStringsW(block);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

Error start(const Command& cmd, Child& out) { return spawn(cmd, nullptr, out); }

Error output(const Command& cmd, std::chrono::milliseconds limit, size_t cap, std::string& out, int& exitCode) {
  out.clear();
  exitCode = -1;
  Owned readEnd, writeEnd;
  if (Error err = outputPipe(readEnd, writeEnd)) return err;
  Child child;
  Error err = spawn(cmd, writeEnd.h, child);
  // From here the child's copy is the only writer: its end is the pipe's end.
  writeEnd.reset();
  if (err) return err;
  Owned event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.h) {
    child.kill();
    return Error::New("pipe: " + win::systemMessage(::GetLastError()));
  }

  // Read until the program closes its output or the time is up; a program
  // that hands its output on to a child of its own is not waited for past it.
  const auto end = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  };
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    if (left().count() <= 0) {
      timedOut = true;
      break;
    }
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ::ResetEvent(event.h);
    if (!::ReadFile(readEnd.h, buf, sizeof buf, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) break;
    DWORD n = 0;
    if (::WaitForSingleObject(event.h, millis(left())) == WAIT_TIMEOUT) {
      ::CancelIoEx(readEnd.h, &ov);
      // The read is over only once the system says so: `buf` is still its until then.
      if (::GetOverlappedResult(readEnd.h, &ov, &n, TRUE) && out.size() < cap)
        out.append(buf, std::min(size_t(n), cap - out.size()));
      timedOut = true;
      break;
    }
    // A broken pipe is the end of the output; any other failure ends the reading too.
    if (!::GetOverlappedResult(readEnd.h, &ov, &n, FALSE)) break;
    if (out.size() < cap) out.append(buf, std::min(size_t(n), cap - out.size()));
  }
  readEnd.reset();
  return detail::endOutput(child, cmd, limit, end, timedOut, exitCode);
}

}  // namespace ost::process
