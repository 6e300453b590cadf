// The Windows twin of tool_runner.cpp: the tools started by CreateProcessW
// with an explicit environment and their output in files, and the devserver
// leased from the Linux-side broker tests/windows/devservers.py, whose folder
// comes in $OST_DEVSERVERS (set by ctest with the fixture DevServers).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text_windows.h"
#include "tests/tools/tool_runner.h"

namespace ost::testing {

namespace {

using win::narrow;
using win::widen;

// Closes what it holds on every way out.
struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
};

// A killed tool ends with this code; the exit code -1 stands for it here.
constexpr UINT kKilledCode = 0xDEAD;

// Names compare without regard to case on Windows.
bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring_view nameOf(std::wstring_view entry) {
  // "=C:=C:\dir": the per-drive working folders carry a leading '=' in their name.
  return entry.substr(0, entry.find(L'=', 1));
}

// Variables that would point a child at another server or through a proxy.
bool dropped(std::wstring_view name) {
  static const wchar_t prefix[] = L"OSTREVAN_PATCHER_";
  if (name.size() >= std::size(prefix) - 1 && sameName(name.substr(0, std::size(prefix) - 1), prefix)) return true;
  for (const wchar_t* proxy : {L"http_proxy", L"https_proxy", L"all_proxy"}) {
    if (sameName(name, proxy)) return true;
  }
  return false;
}

// This process's environment minus the dropped variables, plus `env`; a
// later setting of a name replaces the earlier one. As CreateProcessW takes
// it: NUL-ended entries and one more NUL.
std::vector<wchar_t> environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e && *e; e += std::wcslen(e) + 1) {
    if (!dropped(nameOf(e))) vars.emplace_back(e);
  }
  if (block) ::FreeEnvironmentStringsW(block);
  for (const std::string& v : env) {
    std::wstring w = widen(v);
    std::erase_if(vars, [&](const std::wstring& old) { return sameName(nameOf(old), nameOf(w)); });
    vars.push_back(std::move(w));
  }
  std::vector<wchar_t> out;
  for (const std::wstring& v : vars) {
    out.insert(out.end(), v.begin(), v.end());
    out.push_back(L'\0');
  }
  if (out.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

// A file the child writes its output to (created afresh), or the null device.
HANDLE outputHandle(const std::string& path) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (path.empty())
    return ::CreateFileW(L"\\\\.\\NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                         OPEN_EXISTING, 0, nullptr);
  return ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A Linux path as this program sees it: wine maps the Linux root to Z:.
std::string windowsPath(std::string path) {
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  return path;
}

std::string environment(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v ? narrow(v) : "";
}

// The C runtime writes text with "\r\n" line ends on Windows; the tests
// compare lines as the program meant them.
std::string textOf(std::string bytes) {
  size_t w = 0;
  for (size_t r = 0; r < bytes.size(); r++) {
    if (bytes[r] == '\r' && r + 1 < bytes.size() && bytes[r + 1] == '\n') continue;
    bytes[w++] = bytes[r];
  }
  bytes.resize(w);
  return bytes;
}

void startWinsock() {
  static const bool done = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)done;
}

}  // namespace

std::string builtTool(const std::string& rel) {
  std::string dir = environment(L"OST_BUILD_DIR");
  if (dir.empty()) {
    // A test program lies in <build>/tests/<area>/: its tree is three up.
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring p(self, n < MAX_PATH ? n : 0);
    for (int up = 0; up < 3 && !p.empty(); up++) p.erase(std::min(p.find_last_of(L"\\/"), p.size()));
    dir = win::narrow(p);
  }
  return windowsPath(dir.empty() ? "." : dir) + "/" + rel + ".exe";
}

std::string patcherTool() { return builtTool("tools/patcher/ostrevan-patcher"); }

pid_t spawnTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& outFile, const std::string& errFile) {
  if (argv.empty()) return -1;
  // The program's own name is read up to its closing quote; the arguments by
  // the C runtime's rules, which commandLineOf follows.
  std::string line = "\"" + argv[0] + "\"";
  if (argv.size() > 1) {
    line += ' ';
    line += process::commandLineOf(std::vector<std::string>(argv.begin() + 1, argv.end()));
  }
  std::wstring commandLine = widen(line);  // CreateProcessW may write into it
  std::vector<wchar_t> block = environmentBlock(env);
  Handle in(outputHandle("")), out(outputHandle(outFile)), err(outputHandle(errFile));
  if (!in.h || !out.h || !err.h) return -1;

  // Only the three standard handles go to the child, whatever else is inheritable here.
  HANDLE inherit[3] = {in.h, out.h, err.h};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return -1;
  const bool listed = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                                  nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = out.h;
  si.StartupInfo.hStdError = err.h;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // No console at all: a console of its own would be a conhost under Wine,
  // which outlives a killed tool holding this program's output open.
  const bool started =
      listed && ::CreateProcessW(widen(argv[0]).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS,
                                 block.data(), nullptr, &si.StartupInfo, &pi);
  ::DeleteProcThreadAttributeList(attrs);
  if (!started) return -1;
  ::CloseHandle(pi.hThread);
  return pid_t(reinterpret_cast<std::intptr_t>(pi.hProcess));
}

bool waitTool(pid_t pid, std::chrono::milliseconds limit, int& exitCode) {
  HANDLE process = reinterpret_cast<HANDLE>(std::intptr_t(pid));
  const DWORD ms = DWORD(std::min<std::chrono::milliseconds::rep>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0),
                                                                  INFINITE - 1));
  if (::WaitForSingleObject(process, ms) == WAIT_TIMEOUT) return false;
  DWORD code = kKilledCode;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  exitCode = code == kKilledCode ? -1 : int(code);
  return true;
}

int killTool(pid_t pid) {
  HANDLE process = reinterpret_cast<HANDLE>(std::intptr_t(pid));
  // Refused when the process has already ended: then its own code stands.
  ::TerminateProcess(process, kKilledCode);
  int code = -1;
  waitTool(pid, std::chrono::milliseconds(INFINITE - 1), code);
  return code;
}

ToolResult runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::chrono::seconds timeout) {
  TempDir out;
  ToolResult r;
  pid_t pid = spawnTool(argv, env, out / "stdout", out / "stderr");
  if (pid == -1) {
    r.err = "cannot start " + (argv.empty() ? std::string("nothing") : argv[0]);
    return r;
  }
  if (!waitTool(pid, timeout, r.exitCode)) {
    killTool(pid);
    r.err = "timed out: ";
  }
  r.out = textOf(slurp(out / "stdout"));
  r.err += textOf(slurp(out / "stderr"));
  return r;
}

DevServerProcess::DevServerProcess() : lease_(INVALID_SOCKET) {
  const std::string dir = environment(L"OST_DEVSERVERS");
  if (dir.empty()) {
    failure_ = "OST_DEVSERVERS is not set: run the tests through ctest (fixture DevServers)";
    return;
  }
  std::string port;
  if (files::readFile(windowsPath(dir) + "/port", port)) {
    failure_ = "no devserver broker in " + dir + ": is the fixture DevServers running?";
    return;
  }
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(u_short(std::atoi(port.c_str())));
  if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    failure_ = "cannot reach the devserver broker on port " + port;
    return;
  }
  lease_ = s;
  const std::string ask = "devserver\n";
  if (::send(s, ask.data(), int(ask.size()), 0) != int(ask.size())) {
    failure_ = "cannot ask the devserver broker";
    return;
  }
  // "KEY value" lines up to an empty one, or one "error TEXT" line.
  std::string answer;
  char buf[4096];
  while (answer.find("\n\n") == std::string::npos && answer.rfind("error ", 0) == std::string::npos) {
    int n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  for (size_t at = 0, eol; (eol = answer.find('\n', at)) != std::string::npos && eol > at; at = eol + 1) {
    const std::string line = answer.substr(at, eol - at);
    const size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "base") base_ = value;
    if (key == "ca") caFile_ = windowsPath(value);
    if (key == "data") dataDir_ = windowsPath(value);
    if (key == "token") token_ = value;
    if (key == "error") failure_ = "the devserver broker: " + value;
  }
  if (failure_.empty() && (base_.empty() || caFile_.empty() || dataDir_.empty() || token_.empty()))
    failure_ = "the devserver broker answered \"" + answer + "\"";
}

DevServerProcess::~DevServerProcess() {
  if (lease_ == INVALID_SOCKET) return;
  // The broker ends the server and removes its folder, then closes its end.
  ::shutdown(lease_, SD_SEND);
  char buf[64];
  while (::recv(lease_, buf, sizeof buf, 0) > 0) {
  }
  ::closesocket(lease_);
}

ToolResult DevServerProcess::addAccount(const std::vector<std::string>& args) {
  ToolResult r;
  if (lease_ == INVALID_SOCKET || !failure_.empty()) {
    r.err = "no devserver: " + failure_;
    return r;
  }
  // One JSON line each way: the arguments go as a list, never through a shell.
  const std::string ask = "add-account " + nlohmann::json(args).dump() + "\n";
  if (::send(SOCKET(lease_), ask.data(), int(ask.size()), 0) != int(ask.size())) {
    r.err = "cannot ask the devserver broker";
    return r;
  }
  std::string line;
  char c;
  // An answer of over a mebibyte is not the broker's: stop reading rather than grow without end.
  while (line.size() < (1 << 20) && ::recv(SOCKET(lease_), &c, 1, 0) == 1 && c != '\n') line += c;
  const nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
  if (!reply.is_object() || !reply.contains("exit") || !reply["exit"].is_number_integer()) {
    r.err = "the devserver broker answered \"" + line + "\"";
    return r;
  }
  r.exitCode = reply["exit"].get<int>();
  r.out = reply.value("out", "");
  r.err = reply.value("err", "");
  return r;
}

std::vector<std::string> DevServerProcess::env() const {
  return {"OSTREVAN_PATCHER_URL=" + base_, "OSTREVAN_PATCHER_TOKEN=" + token_, "OSTREVAN_PATCHER_CA=" + caFile_};
}

}  // namespace ost::testing
