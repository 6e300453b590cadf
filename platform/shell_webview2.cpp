/*
 * Shows the embedded page in a Win32 window through the WebView2 runtime and finds that runtime on
 * the machine. run() loads the runtime's library, creates the window, asks for an environment and
 * pumps messages until the window is destroyed. The environment arrives in a completion handler,
 * which passes it to the Host; the Host's ready callback then starts the startup thread. Other
 * threads reach the window through Core::post, whose queue is drained on kWorkMessage. A failure
 * after the window exists is stored in Core, destroys the window and is returned once the message
 * loop has ended.
 */
#include "platform/shell_webview2.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <winver.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <cwchar>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/dialogs.h"
#include "platform/text_windows.h"
#include "platform/webview2_host.h"
#include "platform/webview2_runtime.h"

namespace ost::shell {

namespace embedded {
// shell_webview2_bridge.js, carried in the executable.
std::span<const EmbeddedFile> webview2BridgeScript();
}  // namespace embedded

namespace {

using webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
using webview2::ICoreWebView2Environment;
using webview2::ICoreWebView2EnvironmentOptions;

// The system's updater registers each channel's runtime here, by its id.
constexpr const wchar_t* kClientState = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\";
struct ChannelId {
  webview2::Channel channel;
  const wchar_t* id;
};
constexpr ChannelId kChannels[] = {
    {webview2::Channel::Stable, L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},  // the WebView2 Runtime
    {webview2::Channel::Beta, L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {webview2::Channel::Dev, L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {webview2::Channel::Canary, L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
};
// Ends in a backslash because runtimeFacts() appends the setting's name to form the key; the
// values below it are named after the program they apply to.
constexpr const wchar_t* kPolicies = L"SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2\\";
// Carries no data: it only tells windowProc that Core::queue may hold work.
constexpr UINT kWorkMessage = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"OstrevanLauncherWindow";

// A variable that is set but empty counts as unset.
std::optional<std::string> env(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  if (!v || !*v) return std::nullopt;
  return win::narrow(v);
}

// A string (expanded) or DWORD (as its digits) value; "" when there is none.
std::string registryValue(HKEY root, const std::wstring& key, const wchar_t* name, REGSAM view) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return "";
  std::string out;
  DWORD type = 0;
  DWORD size = 0;
  // The first query only asks for the type and size. A value above 64 KiB is treated as absent,
  // and so is one that grew before the second query, which then fails.
  if (::RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size <= 64 * 1024) {
    std::vector<BYTE> data(size + sizeof(wchar_t));
    if (::RegQueryValueExW(k, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD d = 0;
        std::memcpy(&d, data.data(), sizeof d);
        out = std::to_string(d);
      } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        // The stored size normally counts the terminator: "ab" takes 6 bytes and gives 3
        // characters here, which this cuts back to 2.
        text = text.c_str();  // up to the first terminator
        if (type == REG_EXPAND_SZ) {
          wchar_t expanded[4096];
          // The result counts the terminator, and is the size needed when the buffer is too small.
          // Anything above 4096 therefore means the text did not fit, and the value becomes "".
          const DWORD n = ::ExpandEnvironmentStringsW(text.c_str(), expanded, 4096);
          text = n > 0 && n <= 4096 ? std::wstring(expanded) : std::wstring();
        }
        out = win::narrow(text);
      }
    }
  }
  ::RegCloseKey(k);
  return out;
}

// The file version of a library, "" when it carries none; nullopt when there
// is no such file.
std::optional<std::string> fileVersion(const std::string& path) {
  const std::wstring w = win::widen(path);
  const DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(w.c_str(), &ignored);
  if (size == 0) return std::string();
  std::vector<BYTE> info(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The fixed block is a pointer into `info`, so it must be read before that buffer goes away.
  if (!::GetFileVersionInfoW(w.c_str(), 0, size, info.data()) ||
      !::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed ||
      len < sizeof(VS_FIXEDFILEINFO)) {
    return std::string();
  }
  // Each 32-bit half holds two 16-bit parts: 0x00780000 and 0x08C80033 give "120.0.2248.51".
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

// What this machine says about its WebView2 runtimes.
webview2::RuntimeFacts runtimeFacts() {
  webview2::RuntimeFacts facts;
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  // A path that does not fit makes the call return the full buffer size; the path is then left
  // empty rather than used cut short.
  const std::wstring exe(self, n < MAX_PATH * 4 ? n : 0);
  // "C:\Apps\a.exe" splits into the name "a.exe" and the folder "C:\Apps", without the backslash.
  const size_t slash = exe.find_last_of(L"\\/");
  facts.exeName = win::narrow(slash == std::wstring::npos ? exe : exe.substr(slash + 1));
  facts.exeFolder = win::narrow(slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash));
  PWSTR aumid = nullptr;
  // The call fails when the process has set no explicit id; the fact then stays empty, and no
  // policy is looked up by it below.
  if (SUCCEEDED(::GetCurrentProcessExplicitAppUserModelID(&aumid)) && aumid) facts.appUserModelId = win::narrow(aumid);
  ::CoTaskMemFree(aumid);
  facts.envFolder = env(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
  facts.envChannel = env(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE");

  const std::pair<HKEY, webview2::Hive> hives[] = {{HKEY_LOCAL_MACHINE, webview2::Hive::Machine},
                                                    {HKEY_CURRENT_USER, webview2::Hive::User}};
  const std::pair<REGSAM, webview2::RegistryView> views[] = {{KEY_WOW64_32KEY, webview2::RegistryView::Bits32},
                                                             {KEY_WOW64_64KEY, webview2::RegistryView::Bits64}};
  // The value names looked up under each policy key: this program's, the wildcard for all
  // programs, and the application id if there is one.
  std::vector<std::wstring> names = {win::widen(facts.exeName), L"*"};
  if (!facts.appUserModelId.empty()) names.push_back(win::widen(facts.appUserModelId));
  for (const auto& [root, hive] : hives) {
    for (const wchar_t* setting : {L"BrowserExecutableFolder", L"ReleaseChannelPreference"}) {
      for (const std::wstring& name : names) {
        // An empty value is not recorded, so it looks the same as a policy that is not set.
        std::string data = registryValue(root, std::wstring(kPolicies) + setting, name.c_str(), 0);
        if (!data.empty()) facts.policies.push_back({hive, win::narrow(setting), win::narrow(name), std::move(data)});
      }
    }
    // Each channel is looked up in both registry views of both hives, 4 x 2 x 2 = 16 lookups,
    // because an installer may have written to either view.
    for (const ChannelId& c : kChannels) {
      for (const auto& [sam, view] : views) {
        std::string folder = registryValue(root, std::wstring(kClientState) + c.id, L"EBWebView", sam);
        if (!folder.empty()) facts.registrations.push_back({c.channel, hive, view, std::move(folder)});
      }
    }
  }
  // Has to come last: the list of libraries is worked out from the facts gathered above. A missing
  // file gets no entry, while a file without version data gets an empty one.
  for (const std::string& library : webview2::librariesToCheck(facts)) {
    if (std::optional<std::string> version = fileVersion(library)) facts.fileVersions[library] = *version;
  }
  return facts;
}

// The environment's options: only the version the shell was written for,
// which the runtime checks itself against.
class EnvironmentOptions final : public webview2::ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  // The getters hand out copies that the caller frees, and the setters refuse, so the version
  // given here stays fixed for the object's life.
  explicit EnvironmentOptions(std::wstring version)
      : ComObject(webview2::IID_ICoreWebView2EnvironmentOptions), version_(std::move(version)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return copy(L"", v); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return copy(L"", v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override { return copy(version_, v); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

 private:
  // COM's rule for returned strings: the caller frees them with CoTaskMemFree, so they must come
  // from CoTaskMemAlloc. An empty string still allocates its terminator; a null result would be a
  // different answer.
  static HRESULT copy(const std::wstring& s, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (!*out) return E_OUTOFMEMORY;
    std::wmemcpy(*out, s.c_str(), s.size() + 1);
    return S_OK;
  }
  std::wstring version_;
};

// Turns the runtime's completion callback into a call of a plain function, which gets the failure
// code as well and has to check it.
class EnvironmentCreated final : public webview2::ComObject<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
 public:
  explicit EnvironmentCreated(std::function<void(HRESULT, ICoreWebView2Environment*)> fn)
      : ComObject(webview2::IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) override {
    fn_(result, env);
    return S_OK;
  }

 private:
  std::function<void(HRESULT, ICoreWebView2Environment*)> fn_;
};

// The runtime library's own entry: what the SDK's loader calls once it has
// found the runtime (whether to look for a running browser process, the kind
// of runtime: 0 installed, 1 a fixed folder, the data folder, options and the
// completion handler).
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(bool, int, PCWSTR, IUnknown*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

}  // namespace

// Wrapped into run()'s errors when the runtime cannot be loaded or does not start, so that a
// caller can tell these from other failures.
const Error ErrWebView2Unusable = Error::New("the WebView2 runtime cannot be used");

// `out` is written only on success.
Error findWebView2Runtime(WebView2Runtime& out) {
  webview2::RuntimeChoice choice;
  if (Error err = webview2::locateRuntime(runtimeFacts(), choice)) return err;
  out = WebView2Runtime{choice.version, choice.library, choice.fixedFolder};
  return Error();
}

// `why` is set into the middle of a sentence, so it must be a clause without a full stop: "it is
// not installed" reads "and it is not installed on this computer."
void offerWebView2Runtime(const std::string& why) {
  const std::string text =
      "Ostrevan shows its window with the Microsoft Edge WebView2 Runtime, and " + why +
      " on this computer.\n\nOpen the runtime's download page now? Install it, then start Ostrevan again.";
  if (dialogs::confirmBox("Ostrevan", text)) {
    ::ShellExecuteW(nullptr, L"open", win::widen(kWebView2DownloadPage).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
}

// `mu` guards `queue` and `open`, and the setting and resetting of `host`. `hwnd` is set before
// `open` turns true, so code that has seen `open` under the lock finds a window handle.
struct WebView2Shell::Core {
  WebView2Shell* self = nullptr;
  // Points at the caller's options without copying them, so they must outlive run(). Being
  // non-null also marks that run() has been called.
  const Options* opts = nullptr;
  HWND hwnd = nullptr;
  std::shared_ptr<webview2::Host> host;
  Context ctx = Context::Background().WithCancel();
  std::thread startup;
  std::string failure;
  bool runtimeFailed = false;  // the runtime did not start: offered again to the player

  std::mutex mu;
  std::vector<std::function<void()>> queue;
  bool open = false;

  // Runs `work` on the window's thread; dropped when the window is gone.
  void post(std::function<void()> work) {
    // The message is posted under the lock on purpose: WM_DESTROY clears `open` under the same
    // lock, so the handle cannot belong to a destroyed window here.
    std::lock_guard lock(mu);
    if (!open) return;
    queue.push_back(std::move(work));
    ::PostMessageW(hwnd, kWorkMessage, 0, 0);
  }
  // Takes the whole queue out under the lock and runs it without. The work may call post() or
  // destroy the window, and both take `mu`, so holding it would deadlock. After several posts the
  // first message runs everything queued so far, and later ones may find nothing.
  void runQueued() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mu);
      work.swap(queue);
    }
    for (auto& w : work) w();
  }
  RECT client() const {
    RECT r{};
    ::GetClientRect(hwnd, &r);
    return r;
  }
};

namespace {

// The Core pointer is null until WM_NCCREATE has stored it, and some messages arrive before that,
// hence the checks for null.
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* c = reinterpret_cast<WebView2Shell::Core*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      // The creation parameter is the Core that run() passed to CreateWindowExW. The message still
      // goes on to DefWindowProcW, whose result lets the creation continue.
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case kWorkMessage:
      if (c) c->runQueued();
      return 0;
    case WM_SIZE:
      // There is no host yet while the window is being created and first shown; the host gets the
      // current size when it starts.
      if (c && c->host) c->host->resize(c->client());
      return 0;
    case WM_DPICHANGED: {
      // The same page at the new scale: the window takes the size the system suggests.
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      if (c) {
        {
          // Closing and clearing happen under one lock, so no work can slip into the queue in
          // between.
          std::lock_guard lock(c->mu);
          c->open = false;
          c->queue.clear();
        }
        c->ctx.cancel();
        // The window still exists during WM_DESTROY, so the host can close its view while the
        // parent is there.
        if (c->host) c->host->close();
      }
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// The window's outer size for a client area of width x height at its DPI.
SIZE outerSize(HWND hwnd, DWORD style, int width, int height) {
  const UINT dpi = ::GetDpiForWindow(hwnd);
  const int scale = dpi ? int(dpi) : 96;
  // 96 DPI is a scale of 100%. At 144 DPI a client area of 800 x 600 becomes 1200 x 900, and the
  // frame is added on top.
  RECT r{0, 0, ::MulDiv(width, scale, 96), ::MulDiv(height, scale, 96)};
  ::AdjustWindowRectExForDpi(&r, style, FALSE, 0, scale);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

}  // namespace

WebView2Shell::WebView2Shell() : core_(std::make_shared<Core>()) { core_->self = this; }

WebView2Shell::~WebView2Shell() = default;

Error WebView2Shell::run(const Options& opts, const WebView2Runtime& runtime, const std::string& userDataFolder) {
  Core& c = *core_;
  // `opts` is not cleared again, so a second call is refused even when the first one failed early.
  if (c.opts) return Error::New("the window has already run");
  c.opts = &opts;
  // The window's thread has to be a single-threaded apartment that pumps messages, as WebView2
  // requires. A thread already set up that way passes too, since S_FALSE is not a failure.
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return Error::New("cannot open the launcher window: COM");

  // The runtime's own DLLs from its folder, Windows' from System32 only.
  const HMODULE library = ::LoadLibraryExW(win::widen(runtime.library).c_str(), nullptr,
                                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!library) {
    return Error::Wrap("cannot load the WebView2 runtime: " + win::systemMessage(::GetLastError()), ErrWebView2Unusable);
  }
  // GetProcAddress knows nothing of types: the exported function must match CreateEnvironmentFn
  // exactly.
  auto create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(::GetProcAddress(library, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (!create) return Error::Wrap("the WebView2 runtime at " + runtime.library + " cannot be used", ErrWebView2Unusable);

  // A new key for each run, made before the window so that a failure here leaves no window to
  // destroy.
  std::string key;
  if (Error err = randomBytes(32, key)) return Error::New("cannot open the launcher window: " + err.text());
  std::string bridge;
  for (const EmbeddedFile& f : embedded::webview2BridgeScript()) {
    bridge.assign(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  }

  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  // Painted until the page covers it. GDI colours have no alpha, so the fourth component is not
  // used here.
  wc.hbrBackground = ::CreateSolidBrush(RGB(opts.background[0], opts.background[1], opts.background[2]));
  wc.lpszClassName = kWindowClass;
  ::RegisterClassExW(&wc);
  // A fixed size: a caption, a system menu and minimizing, no resizing.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | (opts.resizable ? WS_THICKFRAME | WS_MAXIMIZEBOX : 0);
  // The size given here is provisional: the window's DPI is known only once it exists, so the
  // outer size is worked out and set right after.
  c.hwnd = ::CreateWindowExW(0, kWindowClass, win::widen(opts.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                             opts.width, opts.height, nullptr, nullptr, instance, &c);
  if (!c.hwnd) return Error::New("cannot open the launcher window: " + win::systemMessage(::GetLastError()));
  const SIZE size = outerSize(c.hwnd, style, opts.width, opts.height);
  ::SetWindowPos(c.hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
  {
    // From here post() accepts work. It waits in the queue until the message loop below runs, by
    // which time the host has been created.
    std::lock_guard lock(c.mu);
    c.open = true;
  }
  ::ShowWindow(c.hwnd, SW_SHOWNORMAL);

  // The callbacks below share ownership of the Core, so one that fires late still finds it alive.
  std::shared_ptr<Core> core = core_;
  webview2::Platform platform;
  platform.post = [core](std::function<void()> work) { core->post(std::move(work)); };
  platform.memoryStream = [](std::span<const unsigned char> bytes) -> IStream* {
    return ::SHCreateMemStream(bytes.data(), UINT(bytes.size()));
  };
  platform.freeString = [](void* p) { ::CoTaskMemFree(p); };
  platform.ready = [core] {
    // Assigning to a thread that is still joinable would end the process, so a repeated ready call
    // must not start a second one.
    if (core->startup.joinable() || !core->opts->startup) return;
    core->startup = std::thread([core] { core->opts->startup(*core->self, core->ctx); });
  };
  platform.failed = [core](std::string text) {
    // The first failure is kept, as later ones tend to follow from it. Destroying the window posts
    // the quit message, which ends the loop in run(). `runtimeFailed` stays false, so this error
    // is not marked as an unusable runtime.
    if (core->failure.empty()) core->failure = "cannot open the launcher window: " + text;
    ::DestroyWindow(core->hwnd);
  };
  {
    // Set and reset under the lock: emit() reads it from other threads.
    std::lock_guard lock(c.mu);
    c.host = std::make_shared<webview2::Host>(opts, base64URLEncode(key), bridge, std::move(platform));
  }

  // Normally called from the message loop, after create() has returned.
  auto* created = new EnvironmentCreated([core](HRESULT hr, ICoreWebView2Environment* env) {
    // run() drops the host when it ends; a completion that comes later has nothing left to start.
    if (!core->host) return;
    if (FAILED(hr) || !env) {
      char text[80];
      std::snprintf(text, sizeof text, "the WebView2 runtime did not start (0x%08lX)", static_cast<unsigned long>(hr));
      core->failure = std::string("cannot open the launcher window: ") + text;
      core->runtimeFailed = true;
      ::DestroyWindow(core->hwnd);
      return;
    }
    // The size is read now, since the window may have changed while the runtime was starting.
    core->host->start(env, core->hwnd, core->client());
  });
  // The version the window was written for, not the one installed: the
  // runtime keeps to what that version offers.
  auto* options = new EnvironmentOptions(win::widen(webview2::kMinimumVersion));
  const HRESULT hr = create(true, runtime.fixedFolder ? 1 : 0, win::widen(userDataFolder).c_str(), options, created);
  // Gives up run()'s own references; under COM's rules the runtime holds its own for as long as it
  // needs the objects.
  options->Release();
  created->Release();
  // The request itself was refused. Destroying the window leaves a quit message behind, so the
  // loop below still runs but ends by itself, and the shared clean-up follows.
  if (FAILED(hr)) {
    char text[80];
    std::snprintf(text, sizeof text, "the WebView2 runtime did not start (0x%08lX)", static_cast<unsigned long>(hr));
    c.failure = std::string("cannot open the launcher window: ") + text;
    c.runtimeFailed = true;
    ::DestroyWindow(c.hwnd);
  }

  MSG msg;
  // 0 means the quit message and -1 an error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // Usually cancelled already by WM_DESTROY. If the loop ended on an error it was not, and the
  // join below could wait forever for a startup function that watches its context.
  c.ctx.cancel();
  // Joined before the host is dropped and before run() returns, because the startup thread uses
  // both the shell and the caller's options.
  if (c.startup.joinable()) c.startup.join();
  {
    // The callbacks given to the host hold the Core, which holds the host; resetting it here keeps
    // the two from holding each other.
    std::lock_guard lock(c.mu);
    c.host.reset();
  }
  if (c.failure.empty()) return Error();
  return c.runtimeFailed ? Error::Wrap(c.failure, ErrWebView2Unusable) : Error::New(c.failure);
}

void WebView2Shell::emit(const std::string& event, const std::string& argJson) {
  // The host posts the event to the window's thread itself.
  std::shared_ptr<webview2::Host> host;
  {
    // Only the pointer is copied under the lock. The copy keeps the host alive if run() drops it
    // meanwhile, and calling it unlocked matters because its posting goes through Core::post,
    // which takes `mu` itself.
    std::lock_guard lock(core_->mu);
    host = core_->host;
  }
  if (host) host->emit(event, argJson);
}

void WebView2Shell::openURL(const std::string& url) {
  // Only https addresses reach the browser: ShellExecute would as gladly
  // start a program or open a file.
  if (!url.starts_with("https://")) return;
  ::ShellExecuteW(nullptr, L"open", win::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Blocks the calling thread until the dialog closes. Cancelling, a closed window and a failing
// call all give "".
std::string WebView2Shell::chooseFolder(const std::string& start, const std::string& title) {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->open) return "";
  }
  // On the calling thread, in an apartment of its own, owned by the window.
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::string chosen;
  IFileOpenDialog* dialog = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
    DWORD options = 0;
    dialog->GetOptions(&options);
    // Adds to the dialog's default options. Allowing only file system items ensures that the
    // chosen folder has a path to return.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(win::widen(title).c_str());
    IShellItem* folder = nullptr;
    // A start folder that is empty or cannot be resolved is skipped, and the dialog opens at a
    // place of its own choosing.
    if (!start.empty() &&
        SUCCEEDED(::SHCreateItemFromParsingName(win::widen(start).c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
      dialog->SetFolder(folder);
      folder->Release();
    }
    if (SUCCEEDED(dialog->Show(core_->hwnd))) {
      IShellItem* item = nullptr;
      if (SUCCEEDED(dialog->GetResult(&item))) {
        PWSTR path = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) chosen = win::narrow(path);
        ::CoTaskMemFree(path);
        item->Release();
      }
    }
    dialog->Release();
  }
  // Only a successful initialization may be balanced. It fails when the thread already belongs to
  // a multithreaded apartment, and uninitializing then would undo someone else's call.
  if (SUCCEEDED(init)) ::CoUninitialize();
  return chosen;
}

void WebView2Shell::hide() {
  std::shared_ptr<Core> core = core_;
  // The view is hidden before its window, and show() goes the other way round.
  core->post([core] {
    if (core->host) core->host->setVisible(false);
    ::ShowWindow(core->hwnd, SW_HIDE);
  });
}

void WebView2Shell::show() {
  std::shared_ptr<Core> core = core_;
  core->post([core] {
    ::ShowWindow(core->hwnd, SW_SHOWNORMAL);
    if (core->host) core->host->setVisible(true);
    ::SetForegroundWindow(core->hwnd);
  });
}

void WebView2Shell::quit() {
  std::shared_ptr<Core> core = core_;
  // A window can be destroyed only by the thread that created it, hence the post. WM_DESTROY then
  // does the rest of the shutdown.
  core->post([core] { ::DestroyWindow(core->hwnd); });
}

}  // namespace ost::shell
