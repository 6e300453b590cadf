// The WebView2 view's logic (platform/webview2_host.cpp) against fakes of the
// runtime's objects that record every call the host makes: the order of the
// start (controller, settings, handlers, bridge script, and the page only once
// the script is in place), the origin and navigation rules, the page's files
// under the private origin, calls and answers as web messages, and a window
// that closes while calls are still running. The same test runs on Linux and,
// against the real Windows types, under wine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/page_host.h"
#include "platform/webview2_host.h"

#ifdef _WIN32
#include <shlwapi.h>
#endif

namespace ost::webview2 {
namespace {

// A string the runtime would hand out; the host frees it with `release`.
LPWSTR handOut(const std::string& s) {
  const WString w = toUtf16(s);
  auto* p = static_cast<WChar*>(std::malloc((w.size() + 1) * sizeof(WChar)));
  std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WChar));
  return p;
}

struct Log {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

#define OST_NOTIMPL(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_FAIL; }

// IUnknown for fakes the test owns: references are counted, never freed.
template <typename I>
struct Fake : I {
  std::vector<IID> iids;
  int refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    for (const IID& iid : iids) {
      if (riid == iid) {
        *out = static_cast<I*>(this);
        refs++;
        return S_OK;
      }
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
};

#ifdef _WIN32
std::string bytesOf(IStream* s) {
  std::string out;
  char buf[4096];
  ULONG n = 0;
  while (SUCCEEDED(s->Read(buf, sizeof buf, &n)) && n > 0) out.append(buf, n);
  return out;
}
IStream* streamOf(std::span<const unsigned char> bytes) { return ::SHCreateMemStream(bytes.data(), UINT(bytes.size())); }
#else
struct FakeStream final : IStream {
  std::string bytes;
  int refs = 1;
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ULONG(++refs); }
  ULONG Release() override {
    const int n = --refs;
    if (n == 0) delete this;
    return ULONG(n);
  }
};
std::string bytesOf(IStream* s) { return static_cast<FakeStream*>(s)->bytes; }
IStream* streamOf(std::span<const unsigned char> bytes) {
  auto* s = new FakeStream;
  s->bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return s;
}
#endif

struct FakeResponse : Fake<ICoreWebView2WebResourceResponse> {
  int status = 0;
  std::string reason, headers, body;
};

struct FakeEnvironment : Fake<ICoreWebView2Environment> {
  Log* log = nullptr;
  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* controllerDone = nullptr;
  std::deque<FakeResponse> responses;
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    log->add("Environment.CreateCoreWebView2Controller");
    handler->AddRef();
    controllerDone = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    FakeResponse& r = responses.emplace_back();
    r.status = status;
    r.reason = toUtf8(reason);
    r.headers = toUtf8(headers);
    r.body = bytesOf(content);
    *out = &r;
    return S_OK;
  }
  OST_NOTIMPL(get_BrowserVersionString, LPWSTR*)
};

struct FakeSettings : Fake<ICoreWebView2Settings3> {
  Log* log = nullptr;
  void put(const char* name, BOOL v) { log->add(std::string("Settings.") + name + "(" + std::to_string(v) + ")"); }
  OST_NOTIMPL(get_IsScriptEnabled, BOOL*)
  OST_NOTIMPL(put_IsScriptEnabled, BOOL)
  OST_NOTIMPL(get_IsWebMessageEnabled, BOOL*)
  OST_NOTIMPL(put_IsWebMessageEnabled, BOOL)
  OST_NOTIMPL(get_AreDefaultScriptDialogsEnabled, BOOL*)
  OST_NOTIMPL(put_AreDefaultScriptDialogsEnabled, BOOL)
  OST_NOTIMPL(get_IsStatusBarEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return put("IsStatusBarEnabled", v), S_OK; }
  OST_NOTIMPL(get_AreDevToolsEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return put("AreDevToolsEnabled", v), S_OK; }
  OST_NOTIMPL(get_AreDefaultContextMenusEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    return put("AreDefaultContextMenusEnabled", v), S_OK;
  }
  OST_NOTIMPL(get_AreHostObjectsAllowed, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return put("AreHostObjectsAllowed", v), S_OK; }
  OST_NOTIMPL(get_IsZoomControlEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return put("IsZoomControlEnabled", v), S_OK; }
  OST_NOTIMPL(get_IsBuiltInErrorPageEnabled, BOOL*)
  OST_NOTIMPL(put_IsBuiltInErrorPageEnabled, BOOL)
  OST_NOTIMPL(get_UserAgent, LPWSTR*)
  OST_NOTIMPL(put_UserAgent, LPCWSTR)
  OST_NOTIMPL(get_AreBrowserAcceleratorKeysEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
    return put("AreBrowserAcceleratorKeysEnabled", v), S_OK;
  }
};

struct FakeView : Fake<ICoreWebView2> {
  Log* log = nullptr;
  FakeSettings* settings = nullptr;
  ICoreWebView2NavigationStartingEventHandler* navigation = nullptr;
  ICoreWebView2NavigationStartingEventHandler* frames = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* windows = nullptr;
  ICoreWebView2WebMessageReceivedEventHandler* messages = nullptr;
  ICoreWebView2WebResourceRequestedEventHandler* resources = nullptr;
  ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* scriptDone = nullptr;
  std::string script;

  template <typename H>
  HRESULT keep(const char* name, H* handler, H*& slot, EventRegistrationToken* token) {
    log->add(std::string("View.") + name);
    handler->AddRef();
    slot = handler;
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings->AddRef();
    *out = settings;
    return S_OK;
  }
  OST_NOTIMPL(get_Source, LPWSTR*)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override { return log->add("View.Navigate(" + toUtf8(uri) + ")"), S_OK; }
  OST_NOTIMPL(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep("add_NavigationStarting", h, navigation, t);
  }
  OST_NOTIMPL(remove_NavigationStarting, EventRegistrationToken)
  OST_NOTIMPL(add_ContentLoading, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_ContentLoading, EventRegistrationToken)
  OST_NOTIMPL(add_SourceChanged, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_SourceChanged, EventRegistrationToken)
  OST_NOTIMPL(add_HistoryChanged, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_HistoryChanged, EventRegistrationToken)
  OST_NOTIMPL(add_NavigationCompleted, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_NavigationCompleted, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    return keep("add_FrameNavigationStarting", h, frames, t);
  }
  OST_NOTIMPL(remove_FrameNavigationStarting, EventRegistrationToken)
  OST_NOTIMPL(add_FrameNavigationCompleted, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_FrameNavigationCompleted, EventRegistrationToken)
  OST_NOTIMPL(add_ScriptDialogOpening, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_ScriptDialogOpening, EventRegistrationToken)
  OST_NOTIMPL(add_PermissionRequested, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_PermissionRequested, EventRegistrationToken)
  OST_NOTIMPL(add_ProcessFailed, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_ProcessFailed, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR s, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    log->add("View.AddScriptToExecuteOnDocumentCreated");
    script = toUtf8(s);
    h->AddRef();
    scriptDone = h;
    return S_OK;
  }
  OST_NOTIMPL(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  OST_NOTIMPL(ExecuteScript, LPCWSTR, IUnknown*)
  OST_NOTIMPL(CapturePreview, int, IStream*, IUnknown*)
  OST_NOTIMPL(Reload)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    return log->add("View.PostWebMessageAsJson " + toUtf8(json)), S_OK;
  }
  OST_NOTIMPL(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep("add_WebMessageReceived", h, messages, t);
  }
  OST_NOTIMPL(remove_WebMessageReceived, EventRegistrationToken)
  OST_NOTIMPL(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, IUnknown*)
  OST_NOTIMPL(get_BrowserProcessId, UINT32*)
  OST_NOTIMPL(get_CanGoBack, BOOL*)
  OST_NOTIMPL(get_CanGoForward, BOOL*)
  OST_NOTIMPL(GoBack)
  OST_NOTIMPL(GoForward)
  OST_NOTIMPL(GetDevToolsProtocolEventReceiver, LPCWSTR, IUnknown**)
  OST_NOTIMPL(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep("add_NewWindowRequested", h, windows, t);
  }
  OST_NOTIMPL(remove_NewWindowRequested, EventRegistrationToken)
  OST_NOTIMPL(add_DocumentTitleChanged, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_DocumentTitleChanged, EventRegistrationToken)
  OST_NOTIMPL(get_DocumentTitle, LPWSTR*)
  OST_NOTIMPL(AddHostObjectToScript, LPCWSTR, void*)
  OST_NOTIMPL(RemoveHostObjectFromScript, LPCWSTR)
  OST_NOTIMPL(OpenDevToolsWindow)
  OST_NOTIMPL(add_ContainsFullScreenElementChanged, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
  OST_NOTIMPL(get_ContainsFullScreenElement, BOOL*)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return keep("add_WebResourceRequested", h, resources, t);
  }
  OST_NOTIMPL(remove_WebResourceRequested, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
    return log->add("View.AddWebResourceRequestedFilter(" + toUtf8(uri) + "," + std::to_string(context) + ")"), S_OK;
  }
};

struct FakeController : Fake<ICoreWebView2Controller2> {
  Log* log = nullptr;
  FakeView* view = nullptr;
  OST_NOTIMPL(get_IsVisible, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    return log->add("Controller.put_IsVisible(" + std::to_string(v) + ")"), S_OK;
  }
  OST_NOTIMPL(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    return log->add("Controller.put_Bounds(" + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top) +
                    ")"),
           S_OK;
  }
  OST_NOTIMPL(get_ZoomFactor, double*)
  OST_NOTIMPL(put_ZoomFactor, double)
  OST_NOTIMPL(add_ZoomFactorChanged, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_ZoomFactorChanged, EventRegistrationToken)
  OST_NOTIMPL(SetBoundsAndZoomFactor, RECT, double)
  OST_NOTIMPL(MoveFocus, int)
  OST_NOTIMPL(add_MoveFocusRequested, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_MoveFocusRequested, EventRegistrationToken)
  OST_NOTIMPL(add_GotFocus, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_GotFocus, EventRegistrationToken)
  OST_NOTIMPL(add_LostFocus, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_LostFocus, EventRegistrationToken)
  OST_NOTIMPL(add_AcceleratorKeyPressed, IUnknown*, EventRegistrationToken*)
  OST_NOTIMPL(remove_AcceleratorKeyPressed, EventRegistrationToken)
  OST_NOTIMPL(get_ParentWindow, HWND*)
  OST_NOTIMPL(put_ParentWindow, HWND)
  OST_NOTIMPL(NotifyParentWindowPositionChanged)
  HRESULT STDMETHODCALLTYPE Close() override { return log->add("Controller.Close"), S_OK; }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    view->AddRef();
    *out = view;
    return S_OK;
  }
  OST_NOTIMPL(get_DefaultBackgroundColor, Color*)
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color c) override {
    return log->add("Controller.put_DefaultBackgroundColor(" + std::to_string(c.R) + "," + std::to_string(c.G) + "," +
                    std::to_string(c.B) + "," + std::to_string(c.A) + ")"),
           S_OK;
  }
};

struct NavigationArgs : Fake<ICoreWebView2NavigationStartingEventArgs> {
  std::string uri;
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return *out = handOut(uri), S_OK; }
  OST_NOTIMPL(get_IsUserInitiated, BOOL*)
  OST_NOTIMPL(get_IsRedirected, BOOL*)
  OST_NOTIMPL(get_RequestHeaders, ICoreWebView2HttpRequestHeaders**)
  OST_NOTIMPL(get_Cancel, BOOL*)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return cancel = v, S_OK; }
};

struct NewWindowArgs : Fake<ICoreWebView2NewWindowRequestedEventArgs> {
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return *out = handOut("https://example.com/"), S_OK; }
  OST_NOTIMPL(put_NewWindow, ICoreWebView2*)
  OST_NOTIMPL(get_NewWindow, ICoreWebView2**)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return handled = v, S_OK; }
};

struct MessageArgs : Fake<ICoreWebView2WebMessageReceivedEventArgs> {
  std::string source, json;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return *out = handOut(source), S_OK; }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return *out = handOut(json), S_OK; }
};

struct Request : Fake<ICoreWebView2WebResourceRequest> {
  std::string uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return *out = handOut(uri), S_OK; }
};

struct ResourceArgs : Fake<ICoreWebView2WebResourceRequestedEventArgs> {
  Request request;
  ICoreWebView2WebResourceResponse* response = nullptr;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request.AddRef();
    *out = &request;
    return S_OK;
  }
  OST_NOTIMPL(get_Response, ICoreWebView2WebResourceResponse**)
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override { return response = r, S_OK; }
};

const unsigned char kIndex[] = "<!doctype html><script src=\"app.js\"></script>";
const unsigned char kStyle[] = "body{}";
const EmbeddedFile kPage[] = {
    {"index.html", std::span<const unsigned char>(kIndex, sizeof kIndex - 1)},
    {"style.css", std::span<const unsigned char>(kStyle, sizeof kStyle - 1)},
};
const std::string kKey = "k3y-of-this-run_0123456789abcdefABCDEF";
const std::string kBridge = "(function (methods, key) { /* bridge */ })";

// A host on fakes, with the window's thread played by the test: posted work
// waits in `queue` until drain().
class WebView2Host : public ::testing::Test {
 protected:
  void SetUp() override {
    env.log = controller.log = view.log = settings.log = &log;
    env.iids = {IID_IUnknown};
    controller.iids = {IID_IUnknown, IID_ICoreWebView2Controller2};
    controller.view = &view;
    view.settings = &settings;
    settings.iids = {IID_IUnknown, IID_ICoreWebView2Settings3};
    opts.background = {13, 15, 30, 255};
    opts.page = kPage;
    opts.methods = {"Start", "SignIn", "not-an-identifier", "Play"};
    opts.call = [this](std::string method, std::string args, shell::Reply reply) {
      std::lock_guard lock(mu);
      calls.push_back({std::move(method), std::move(args), std::move(reply)});
    };
  }
  void TearDown() override { stop(); }
  // Lets go of the host and of the handlers it gave the fakes.
  void stop() {
    host.reset();
    auto drop = [](auto*& h) {
      if (h) h->Release();
      h = nullptr;
    };
    drop(env.controllerDone);
    drop(view.navigation);
    drop(view.frames);
    drop(view.windows);
    drop(view.messages);
    drop(view.resources);
    drop(view.scriptDone);
  }

  // Starts the host and plays the runtime's completions (the script's too, unless told not to).
  void start(bool scriptInPlace = true) {
    Platform p;
    p.post = [this](std::function<void()> work) {
      std::lock_guard lock(mu);
      if (windowOpen) queue.push_back(std::move(work));
    };
    p.memoryStream = streamOf;
    p.freeString = [](void* s) { std::free(s); };
    p.ready = [this] { ready++; };
    p.failed = [this](std::string text) { failures.push_back(std::move(text)); };
    host = std::make_shared<Host>(opts, kKey, kBridge, std::move(p));
    host->start(&env, nullptr, RECT{0, 0, 1280, 720});
    ASSERT_NE(env.controllerDone, nullptr);
    env.controllerDone->Invoke(S_OK, &controller);
    if (scriptInPlace && view.scriptDone) view.scriptDone->Invoke(S_OK, nullptr);
  }
  void drain() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu);
      work.swap(queue);
    }
    for (auto& w : work) w();
  }
  // Posts a message as the page's document at `source` would.
  void send(const std::string& json, const std::string& source = std::string(kOrigin) + "index.html") {
    MessageArgs args;
    args.source = source;
    args.json = json;
    view.messages->Invoke(&view, &args);
  }
  std::string call(int id, const std::string& method, const std::string& args, const std::string& key = kKey) {
    return nlohmann::json{{"id", id}, {"method", method}, {"args", args}, {"key", key}}.dump();
  }
  // The web messages the host posted since the last look, decoded.
  std::vector<nlohmann::json> posted() {
    std::vector<nlohmann::json> out;
    for (const std::string& c : log.take()) {
      const std::string prefix = "View.PostWebMessageAsJson ";
      if (c.starts_with(prefix)) out.push_back(nlohmann::json::parse(c.substr(prefix.size())));
    }
    return out;
  }

  struct Call {
    std::string method, args;
    shell::Reply reply;
  };
  Log log;
  FakeEnvironment env;
  FakeController controller;
  FakeView view;
  FakeSettings settings;
  shell::Options opts;
  std::shared_ptr<Host> host;
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool windowOpen = true;
  std::vector<Call> calls;
  int ready = 0;
  std::vector<std::string> failures;
};

TEST_F(WebView2Host, StartsInTheOrderTheRuntimeRequires) {
  start(/*scriptInPlace=*/false);
  const std::vector<std::string> expected = {
      "Environment.CreateCoreWebView2Controller",
      "Controller.put_DefaultBackgroundColor(13,15,30,255)",
      "Settings.AreDevToolsEnabled(0)",
      "Settings.AreDefaultContextMenusEnabled(0)",
      "Settings.IsZoomControlEnabled(0)",
      "Settings.IsStatusBarEnabled(0)",
      "Settings.AreHostObjectsAllowed(0)",
      "Settings.AreBrowserAcceleratorKeysEnabled(0)",
      "View.add_WebResourceRequested",
      "View.AddWebResourceRequestedFilter(https://app.ostrevan.invalid/*,0)",
      "View.add_NavigationStarting",
      "View.add_FrameNavigationStarting",
      "View.add_NewWindowRequested",
      "View.add_WebMessageReceived",
      "Controller.put_Bounds(1280x720)",
      "Controller.put_IsVisible(1)",
      "View.AddScriptToExecuteOnDocumentCreated",
  };
  EXPECT_EQ(log.take(), expected);
  // The bridge gets the identifiers among the methods and the run's key.
  EXPECT_EQ(view.script, kBridge + "([\"Start\",\"SignIn\",\"Play\"], \"" + kKey + "\");\n");
  EXPECT_EQ(ready, 0);

  // The page only once the runtime has the script for every new document.
  view.scriptDone->Invoke(S_OK, nullptr);
  EXPECT_EQ(log.take(), std::vector<std::string>{"View.Navigate(https://app.ostrevan.invalid/index.html)"});
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(failures.empty());
}

TEST_F(WebView2Host, ARuntimeWithoutTheSettingsItNeedsOrAScriptRefusedOpensNothing) {
  settings.iids = {IID_IUnknown};  // no way to switch the browser's keys off
  start();
  EXPECT_EQ(failures, std::vector<std::string>{"the WebView2 runtime is too old for this launcher"});
  for (const std::string& c : log.take()) EXPECT_FALSE(c.starts_with("View.Navigate")) << c;

  stop();
  failures.clear();
  settings.iids = {IID_IUnknown, IID_ICoreWebView2Settings3};
  start(/*scriptInPlace=*/false);
  view.scriptDone->Invoke(E_FAIL, nullptr);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("the page's bridge cannot be added")) << failures[0];
  for (const std::string& c : log.take()) EXPECT_FALSE(c.starts_with("View.Navigate")) << c;
  EXPECT_EQ(ready, 0);
}

TEST_F(WebView2Host, TheViewStaysOnThePage) {
  start();
  const struct {
    std::string uri;
    bool follows;
  } cases[] = {
      {"https://app.ostrevan.invalid/index.html", true},
      {"https://app.ostrevan.invalid/other.html?x=1", true},
      {"https://app.ostrevan.invalid.example.com/index.html", false},
      {"https://app.ostrevan.invalid", false},
      {"http://app.ostrevan.invalid/index.html", false},
      {"https://example.com/", false},
      {"ostrevan://app/index.html", false},
      {"javascript:alert(1)", false},
      {"file:///C:/Windows/win.ini", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    NavigationArgs top;
    top.uri = c.uri;
    view.navigation->Invoke(&view, &top);
    EXPECT_EQ(top.cancel == FALSE, c.follows) << c.uri;
    // The page has no frames: none is ever loaded, not even of the page.
    NavigationArgs frame;
    frame.uri = c.uri;
    view.frames->Invoke(&view, &frame);
    EXPECT_EQ(frame.cancel, TRUE) << c.uri;
  }
  NewWindowArgs popup;
  view.windows->Invoke(&view, &popup);
  EXPECT_EQ(popup.handled, TRUE);
}

TEST_F(WebView2Host, ThePagesFilesAreServedUnderTheOriginWithThePolicy) {
  start();
  const struct {
    std::string uri;
    int status;
    std::string type, body;
  } cases[] = {
      {"https://app.ostrevan.invalid/index.html", 200, "text/html; charset=utf-8",
       std::string(reinterpret_cast<const char*>(kIndex))},
      {"https://app.ostrevan.invalid/style.css?v=2#top", 200, "text/css; charset=utf-8", "body{}"},
      {"https://app.ostrevan.invalid/app.js", 404, "text/plain; charset=utf-8", "not found"},
      {"https://app.ostrevan.invalid/../index.html", 404, "text/plain; charset=utf-8", "not found"},
      {"https://app.ostrevan.invalid/sub/index.html", 404, "text/plain; charset=utf-8", "not found"},
      {"https://example.com/index.html", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto& c : cases) {
    ResourceArgs args;
    args.request.uri = c.uri;
    view.resources->Invoke(&view, &args);
    ASSERT_NE(args.response, nullptr) << c.uri;
    const FakeResponse& r = *static_cast<FakeResponse*>(args.response);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
    EXPECT_NE(r.headers.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << r.headers;
    EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << r.headers;
    EXPECT_NE(r.headers.find(std::string("Content-Security-Policy: ") + shell::kPagePolicy), std::string::npos)
        << r.headers;
  }
}

TEST_F(WebView2Host, CallsAndAnswersAreWebMessagesOfData) {
  start();
  log.take();
  // A text that would be code if it were ever run as script.
  const std::string tricky = "\"</script><script>alert('x')</script>\\u2028\xe2\x80\xa8 \xf0\x9f\x8e\xae";
  send(call(7, "SignIn", "[\"Mirela\",\"pw\",true]"));
  send(call(8, "Play", "[]"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "SignIn");
  EXPECT_EQ(calls[0].args, "[\"Mirela\",\"pw\",true]");
  // Answered from other threads; delivered on the window's thread, in the
  // order they arrive there.
  std::thread([&] { calls[1].reply(false, "start the game: " + tricky); }).join();
  std::thread([&] { calls[0].reply(true, nlohmann::json{{"user", tricky}}.dump()); }).join();
  EXPECT_TRUE(posted().empty());  // nothing before the window's thread runs
  drain();
  const std::vector<nlohmann::json> answers = posted();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (nlohmann::json{{"id", 8}, {"ok", false}, {"text", "start the game: " + tricky}}));
  EXPECT_EQ(answers[1]["id"], 7);
  EXPECT_EQ(answers[1]["ok"], true);
  EXPECT_EQ(nlohmann::json::parse(answers[1]["text"].get<std::string>())["user"], tricky);

  host->emit("progress", "{\"done\":1}");
  host->emit("game-closed", "null");
  drain();
  const std::vector<nlohmann::json> events = posted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (nlohmann::json{{"event", "progress"}, {"text", "{\"done\":1}"}}));
  EXPECT_EQ(events[1], (nlohmann::json{{"event", "game-closed"}, {"text", "null"}}));
}

TEST_F(WebView2Host, OnlyTheBridgeOfThePageReachesTheLauncher) {
  start();
  log.take();
  const struct {
    std::string json, source;
  } ignored[] = {
      {call(1, "Start", "[]", "wrong-key"), std::string(kOrigin) + "index.html"},
      {call(1, "Start", "[]", kKey.substr(0, kKey.size() - 1)), std::string(kOrigin) + "index.html"},
      {nlohmann::json{{"id", 1}, {"method", "Start"}, {"args", "[]"}}.dump(), std::string(kOrigin) + "index.html"},
      {call(1, "Start", "[]"), "https://example.com/"},
      {call(1, "Start", "[]"), "https://app.ostrevan.invalid.example.com/"},
      {nlohmann::json{{"id", 1.5}, {"method", "Start"}, {"args", "[]"}, {"key", kKey}}.dump(),
       std::string(kOrigin) + "index.html"},
      {"\"just a string\"", std::string(kOrigin) + "index.html"},
      {"{not json", std::string(kOrigin) + "index.html"},
  };
  for (const auto& m : ignored) send(m.json, m.source);
  drain();
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(posted().empty());

  // With the key but without a method: refused without reaching any.
  send(nlohmann::json{{"id", 4}, {"args", "[]"}, {"key", kKey}}.dump());
  drain();
  EXPECT_TRUE(calls.empty());
  const std::vector<nlohmann::json> answers = posted();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 4);
  EXPECT_EQ(answers[0]["ok"], false);
}

TEST_F(WebView2Host, AnswersForAReplacedDocumentAreDropped) {
  start();
  NavigationArgs first;
  first.uri = std::string(kOrigin) + "index.html";
  view.navigation->Invoke(&view, &first);
  send(call(1, "State", "[]"));
  ASSERT_EQ(calls.size(), 1u);
  NavigationArgs reload;
  reload.uri = std::string(kOrigin) + "index.html";
  view.navigation->Invoke(&view, &reload);
  log.take();
  calls[0].reply(true, "{}");
  drain();
  EXPECT_TRUE(posted().empty());
}

TEST_F(WebView2Host, QuittingFromAnotherThreadWhileCallsWaitDropsTheirAnswers) {
  start();
  send(call(1, "Update", "[false]"));
  send(call(2, "Install", "[\"C:\\\\Games\",true]"));
  ASSERT_EQ(calls.size(), 2u);
  log.take();
  // The shell's quit: from a thread of the App, posted to the window's thread.
  std::thread([&] {
    std::lock_guard lock(mu);
    queue.push_back([this] {
      host->close();
      windowOpen = false;
    });
  }).join();
  // An answer on its way when the window closes.
  calls[0].reply(true, "{}");
  drain();
  EXPECT_EQ(log.take(), std::vector<std::string>{"Controller.Close"});
  // Answers and events after the close, from other threads, go nowhere.
  std::thread([&] { calls[1].reply(false, "late"); }).join();
  host->emit("progress", "{}");
  drain();
  EXPECT_TRUE(log.take().empty());
  // Nor once the host itself is gone.
  host.reset();
  std::thread([&] { calls[1].reply(true, "{}"); }).join();
  drain();
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(controller.refs, 1);  // the host let go of what it held
  EXPECT_EQ(view.refs, 1);
}

TEST(WebView2Text, Utf16RoundTripsAndRefusesBrokenInput) {
  const std::string texts[] = {"", "plain", "Mirela Vukašinović", "\xe2\x80\xa8", "\xf0\x9f\x8e\xae game",
                               std::string("nul\0inside", 10)};
  for (const std::string& t : texts) {
    const std::string prefix = t.substr(0, t.find('\0'));
    EXPECT_EQ(toUtf8(toUtf16(t).c_str()), prefix) << t;
  }
  EXPECT_EQ(toUtf16("\xf0\x9f\x8e\xae").size(), 2u);  // a pair of halves
  // Overlong forms, surrogates, cut sequences and stray bytes become U+FFFD.
  for (const std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\x80", "\xf4\x90\x80\x80"}) {
    const WString w = toUtf16(bad);
    ASSERT_FALSE(w.empty()) << bad;
    EXPECT_EQ(w[0], WChar(0xFFFD)) << bad;
  }
  const WChar lone[] = {WChar(0xD800), WChar('x'), 0};
  EXPECT_EQ(toUtf8(lone), "\xef\xbf\xbdx");
}

}  // namespace
}  // namespace ost::webview2
