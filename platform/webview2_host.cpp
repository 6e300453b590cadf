/*
 * Runs one page inside a window through WebView2 and carries calls between the page and the
 * launcher. The start is a chain of callbacks: start asks for a controller, controllerCreated sets
 * up the view and adds the bridge script, and scriptAdded opens the page. After that the page's
 * files are served from memory, its messages become calls to opts_.call, and answers and events go
 * back through platform_.post. Callbacks and queued work hold the host weakly, and closed_ stops
 * late ones from touching released objects. A Host must be owned by a shared_ptr before start, or
 * those weak pointers are empty.
 */
#include "platform/webview2_host.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/page_host.h"

namespace ost::webview2 {

// Decodes one sequence at a time. For E2 82 AC the first byte gives length 3 and the bits 0x2, and
// the next two bytes make that 0x82 and then 0x20AC. A broken sequence never fails the call: it
// yields U+FFFD and decoding goes on at the next byte.
WString toUtf16(std::string_view s) {
  WString out;
  // One byte never yields more than one unit, and four bytes yield two at most, so this room is
  // enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 || (c >> 4) == 0xE || (c >> 3) == 0x1E) {
      len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
      std::uint32_t v = c & (0x3F >> (len - 1));
      // Tested before the loop, so that a sequence cut off by the end of the text is not read past
      // it.
      bool ok = i + len <= s.size();
      for (size_t k = 1; ok && k < len; k++) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        ok = (d >> 6) == 0x2;
        v = (v << 6) | (d & 0x3F);
      }
      // Overlong forms, surrogates and values past U+10FFFF are not text.
      static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      // The table is indexed by length, and its entry is the smallest value that needs that many
      // bytes. C0 80 decodes to 0, below 0x80, so it is refused.
      if (ok && v >= least[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
      } else {
        // Only the first byte is given up, so a good character right after a damaged one is still
        // read.
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // Values past U+FFFF need two units. For U+1F600 the rest is 0xF600: its upper bits, 0x3D,
      // give D83D and its lower ten, 0x200, give DE00.
      cp -= 0x10000;
      out += WChar(0xD800 + (cp >> 10));
      out += WChar(0xDC00 + (cp & 0x3FF));
    } else {
      out += WChar(cp);
    }
  }
  return out;
}

// Reads up to the closing zero, and a null pointer gives an empty string. The text is copied, so
// the caller can free its own right after.
std::string toUtf8(const WChar* w) {
  std::string out;
  if (!w) return out;
  for (size_t i = 0; w[i]; i++) {
    std::uint32_t cp = static_cast<std::uint16_t>(w[i]);
    // Looking one unit ahead stays within the text: after a last unit it meets the closing zero,
    // which is no low half. D83D DE00 joins to 0x1F600 and the extra step skips the second unit.
    if (cp >= 0xD800 && cp <= 0xDBFF && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint16_t>(w[i + 1]) - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone half of a pair
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

namespace {

// A handler that calls the host while it exists and does nothing after.
template <typename Sender, typename Args>
class EventCallback final : public ComObject<EventHandler<Sender, Args>> {
 public:
  using Fn = HRESULT (*)(Host&, Args*);
  // fn is a plain function pointer, so only lambdas without captures fit. That keeps a handler
  // from holding the host by any way but host_.
  EventCallback(const IID& iid, std::weak_ptr<Host> host, Fn fn)
      : ComObject<EventHandler<Sender, Args>>(iid), host_(std::move(host)), fn_(fn) {}
  HRESULT STDMETHODCALLTYPE Invoke(Sender*, Args* args) override {
    // The shared pointer keeps the host alive until Invoke returns, even if the call makes its
    // last owner let go.
    std::shared_ptr<Host> host = host_.lock();
    return host && args ? fn_(*host, args) : S_OK;
  }

 private:
  std::weak_ptr<Host> host_;
  Fn fn_;
};

// Passes on failures and a null controller too, since controllerCreated is where they are
// reported.
class ControllerCallback final : public ComObject<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> {
 public:
  explicit ControllerCallback(std::weak_ptr<Host> host)
      : ComObject(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler), host_(std::move(host)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) override {
    std::shared_ptr<Host> host = host_.lock();
    return host ? host->controllerCreated(result, controller) : S_OK;
  }

 private:
  std::weak_ptr<Host> host_;
};

class ScriptCallback final : public ComObject<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> {
 public:
  explicit ScriptCallback(std::weak_ptr<Host> host)
      : ComObject(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler), host_(std::move(host)) {}
  // The script's id is dropped because the script stays for the whole life of the view.
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR) override {
    std::shared_ptr<Host> host = host_.lock();
    return host ? host->scriptAdded(result) : S_OK;
  }

 private:
  std::weak_ptr<Host> host_;
};

// Releases a COM pointer when it goes out of scope.
template <typename T>
struct Held {
  // Holds one reference. Copying a Held would release it twice, so it is used only as a local.
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
  // For methods that hand out a pointer. It does not release what is already held, so use it once
  // per object.
  T** out() { return &p; }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

std::string hex(HRESULT hr) {
  // Two characters, eight digits and the closing zero need 11 bytes. The cast prints E_POINTER as
  // 0x80004003 and not as a negative number.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

Host::Host(const shell::Options& opts, std::string key, std::string bridgeScript, Platform platform)
    : opts_(opts), key_(std::move(key)), bridgeScript_(std::move(bridgeScript)), platform_(std::move(platform)) {}

// By now no weak pointer can be locked any more, so callbacks that closing sets off find no host.
Host::~Host() { close(); }

// Reports only a failure to begin; what goes wrong later arrives in controllerCreated.
void Host::start(ICoreWebView2Environment* env, HWND window, RECT bounds) {
  env_ = env;
  // The environment is used again for every response, long after this call, so the host takes its
  // own reference, which close gives back.
  env_->AddRef();
  // There is no controller to place yet. The bounds wait here, and a resize in the meantime
  // replaces them.
  bounds_ = bounds;
  auto* done = new ControllerCallback(weak_from_this());
  const HRESULT hr = env_->CreateCoreWebView2Controller(window, done);
  // Gives up the reference this method had. The runtime holds its own for as long as it needs the
  // handler.
  done->Release();
  if (FAILED(hr)) platform_.failed("the page's view cannot be made (" + hex(hr) + ")");
}

// Returns S_OK even on failure, because errors go to the launcher through platform_.failed and not
// to the runtime.
HRESULT Host::controllerCreated(HRESULT result, ICoreWebView2Controller* controller) {
  // The window may have closed while the runtime was still working. Nothing has been kept at this
  // point, so there is nothing to release.
  if (closed_) return S_OK;
  if (FAILED(result) || !controller) {
    platform_.failed("the page's view cannot be made (" + hex(FAILED(result) ? result : E_POINTER) + ")");
    return S_OK;
  }
  controller_ = controller;
  controller_->AddRef();
  if (FAILED(controller_->get_CoreWebView2(&view_)) || !view_) {
    platform_.failed("the page's view cannot be made (no view)");
    return S_OK;
  }
  // The window's colour behind the page until it paints, not white.
  Held<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(controller2.out()))) &&
      controller2) {
    // Background holds red, green, blue, alpha, while Color starts with alpha, so index 3 comes
    // first.
    controller2->put_DefaultBackgroundColor(
        Color{opts_.background[3], opts_.background[0], opts_.background[1], opts_.background[2]});
  }

  // A player's window, not a browser: no developer tools, no context menu,
  // no zoom, no status bar, no host objects, no keys that reload, go back,
  // find or print.
  Held<ICoreWebView2Settings> settings;
  Held<ICoreWebView2Settings3> settings3;
  if (FAILED(view_->get_Settings(settings.out())) || !settings ||
      FAILED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.out()))) ||
      !settings3) {
    platform_.failed("the WebView2 runtime is too old for this launcher");
    return S_OK;
  }
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);

  // The handlers and the page's files before anything loads.
  std::weak_ptr<Host> self = weak_from_this();
  // Each add_ call overwrites the same token. That is enough because no handler is removed one by
  // one.
  EventRegistrationToken token{};
  auto* resources = new EventCallback<ICoreWebView2, ICoreWebView2WebResourceRequestedEventArgs>(
      IID_ICoreWebView2WebResourceRequestedEventHandler, self,
      [](Host& h, ICoreWebView2WebResourceRequestedEventArgs* a) { return h.webResourceRequested(a); });
  view_->add_WebResourceRequested(resources, &token);
  resources->Release();
  // The star covers every address under the page's origin, and the context lets all kinds of
  // request through: documents, scripts, images and the rest.
  view_->AddWebResourceRequestedFilter(toUtf16(std::string(kOrigin) + "*").c_str(), kWebResourceContextAll);

  // Top-level and frame navigations share one method; the flag is the only thing that tells them
  // apart there.
  auto* navigation = new EventCallback<ICoreWebView2, ICoreWebView2NavigationStartingEventArgs>(
      IID_ICoreWebView2NavigationStartingEventHandler, self,
      [](Host& h, ICoreWebView2NavigationStartingEventArgs* a) { return h.navigationStarting(a, true); });
  view_->add_NavigationStarting(navigation, &token);
  navigation->Release();
  auto* frames = new EventCallback<ICoreWebView2, ICoreWebView2NavigationStartingEventArgs>(
      IID_ICoreWebView2NavigationStartingEventHandler, self,
      [](Host& h, ICoreWebView2NavigationStartingEventArgs* a) { return h.navigationStarting(a, false); });
  view_->add_FrameNavigationStarting(frames, &token);
  frames->Release();
  auto* windows = new EventCallback<ICoreWebView2, ICoreWebView2NewWindowRequestedEventArgs>(
      IID_ICoreWebView2NewWindowRequestedEventHandler, self,
      [](Host& h, ICoreWebView2NewWindowRequestedEventArgs* a) { return h.newWindowRequested(a); });
  view_->add_NewWindowRequested(windows, &token);
  windows->Release();
  auto* messages = new EventCallback<ICoreWebView2, ICoreWebView2WebMessageReceivedEventArgs>(
      IID_ICoreWebView2WebMessageReceivedEventHandler, self,
      [](Host& h, ICoreWebView2WebMessageReceivedEventArgs* a) { return h.webMessageReceived(a); });
  view_->add_WebMessageReceived(messages, &token);
  messages->Release();

  // Uses the newest bounds, which may differ from those given to start.
  controller_->put_Bounds(bounds_);
  controller_->put_IsVisible(TRUE);

  // The bridge must be in place before the first document is created: the
  // page is asked for once the runtime confirms it (scriptAdded).
  const std::string script = bridgeScript_ + "(" + shell::methodList(opts_.methods) + ", \"" + key_ + "\");\n";
  auto* added = new ScriptCallback(self);
  const HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(toUtf16(script).c_str(), added);
  added->Release();
  if (FAILED(hr)) platform_.failed("the page's bridge cannot be added (" + hex(hr) + ")");
  return S_OK;
}

// The second half of the start. The window may have closed since the script was handed over, so
// that is tested before the view is used.
HRESULT Host::scriptAdded(HRESULT result) {
  if (closed_ || !view_) return S_OK;
  if (FAILED(result)) {
    platform_.failed("the page's bridge cannot be added (" + hex(result) + ")");
    return S_OK;
  }
  const HRESULT hr = view_->Navigate(toUtf16(std::string(kOrigin) + opts_.start).c_str());
  if (FAILED(hr)) {
    platform_.failed("the page cannot be opened (" + hex(hr) + ")");
    return S_OK;
  }
  // Means that the runtime has accepted the navigation, not that the page has loaded. This
  // callback is optional, whereas failed is called without a test and must be set.
  if (platform_.ready) platform_.ready();
  return S_OK;
}

HRESULT Host::navigationStarting(ICoreWebView2NavigationStartingEventArgs* args, bool topFrame) {
  LPWSTR raw = nullptr;
  std::string uri;
  // If the address cannot be read, uri stays empty, does not match the origin, and the navigation
  // is cancelled.
  if (SUCCEEDED(args->get_Uri(&raw))) uri = toUtf8(raw);
  if (raw) platform_.freeString(raw);
  // The view follows no address outside the page, and the page has no frames.
  if (!topFrame || !std::string_view(uri).starts_with(kOrigin)) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  // Only navigations that are let through count, so a cancelled one leaves the current page's
  // pending answers valid.
  document_++;  // a new document: answers to the old one's calls are dropped
  return S_OK;
}

HRESULT Host::newWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled without a window of ours: none opens. Links to the website go
  // through the launcher, which opens the player's browser.
  args->put_Handled(TRUE);
  return S_OK;
}

// Turns a message into a call. Messages without the right key or an integer id are dropped in
// silence; once both are there, even a malformed call gets an answer.
HRESULT Host::webMessageReceived(ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (closed_ || !view_) return S_OK;
  LPWSTR raw = nullptr;
  std::string source;
  if (SUCCEEDED(args->get_Source(&raw))) source = toUtf8(raw);
  if (raw) platform_.freeString(raw);
  // Without this, a failure of the next getter could leave the first string in raw, and it would
  // be freed twice.
  raw = nullptr;
  std::string text;
  if (SUCCEEDED(args->get_WebMessageAsJson(&raw))) text = toUtf8(raw);
  if (raw) platform_.freeString(raw);
  // Only the page's own document, and only its bridge, which alone holds the key.
  if (!std::string_view(source).starts_with(kOrigin)) return S_OK;
  // With exceptions switched off, bad JSON gives a discarded value, which is not an object and so
  // ends at the next test.
  const nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object()) return S_OK;
  auto key = msg.find("key");
  if (key == msg.end() || !key->is_string() || !shell::sameKey(key->get_ref<const std::string&>(), key_)) return S_OK;
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_integer()) return S_OK;  // nothing to answer to
  const std::int64_t callId = id->get<std::int64_t>();
  // Remembers which document asked. If the call comes from document 3 and the page is loaded anew
  // before the answer, document_ is 4 and the answer is dropped.
  const std::uint64_t document = document_;
  std::weak_ptr<Host> self = weak_from_this();
  // May be called long after this method has returned, so it copies the numbers and holds the host
  // weakly.
  shell::Reply reply = [self, document, callId](bool ok, std::string text) {
    std::shared_ptr<Host> host = self.lock();
    if (host) host->answer(document, callId, ok, text);
  };
  auto method = msg.find("method");
  auto callArgs = msg.find("args");
  if (method == msg.end() || !method->is_string() || callArgs == msg.end() || !callArgs->is_string()) {
    reply(false, "the call is malformed: it needs a method name and its arguments as JSON text");
    return S_OK;
  }
  // The arguments go on as JSON text; their content is not parsed here.
  opts_.call(method->get<std::string>(), callArgs->get<std::string>(), std::move(reply));
  return S_OK;
}

HRESULT Host::webResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (closed_ || !env_) return S_OK;
  Held<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.out())) || !request) return S_OK;
  LPWSTR raw = nullptr;
  std::string uri;
  if (SUCCEEDED(request->get_Uri(&raw))) uri = toUtf8(raw);
  if (raw) platform_.freeString(raw);
  // Every answer, a missing file's too, carries the page's policy.
  const EmbeddedFile* file = shell::findPageFile(opts_.page, kOrigin, uri);
  // Listed letter by letter so that there is no closing zero: the body is 9 bytes, not 10.
  static const unsigned char kNotFound[] = {'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'};
  const std::span<const unsigned char> body = file ? file->bytes : std::span<const unsigned char>(kNotFound);
  const std::string headers = "Content-Type: " + (file ? shell::contentTypeOf(file->name) : "text/plain; charset=utf-8") +
                              "\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: " + shell::kPagePolicy;
  IStream* stream = platform_.memoryStream(body);
  // Without a stream no response is set, and the request is left to the runtime.
  if (!stream) return S_OK;
  Held<ICoreWebView2WebResourceResponse> response;
  const HRESULT hr = env_->CreateWebResourceResponse(stream, file ? 200 : 404, toUtf16(file ? "OK" : "Not Found").c_str(),
                                                     toUtf16(headers).c_str(), response.out());
  // The response keeps its own reference to the stream, so ours is given up whether or not the
  // call succeeded.
  stream->Release();
  if (SUCCEEDED(hr) && response) args->put_Response(response.p);
  return S_OK;
}

// Reads neither document_ nor view_ itself. Both are looked at in the posted step, so a navigation
// that happens while the answer is queued still counts.
void Host::answer(std::uint64_t document, std::int64_t id, bool ok, const std::string& text) {
  std::weak_ptr<Host> self = weak_from_this();
  nlohmann::json msg = {{"id", id}, {"ok", ok}, {"text", text}};
  // By default dump throws on text that is not valid UTF-8; with replace it writes U+FFFD instead,
  // and the page still gets its answer.
  std::string json = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  platform_.post([self, document, json = std::move(json)] {
    std::shared_ptr<Host> host = self.lock();
    if (host && host->document_ == document) host->post(json);
  });
}

// Goes to whichever document is there when the step runs: an event answers no call, so there is no
// document to compare.
void Host::emit(const std::string& name, const std::string& argJson) {
  std::weak_ptr<Host> self = weak_from_this();
  nlohmann::json msg = {{"event", name}, {"text", argJson}};
  std::string json = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  platform_.post([self, json = std::move(json)] {
    if (std::shared_ptr<Host> host = self.lock()) host->post(json);
  });
}

// The one way out to the page. A message that comes before the view exists or after closing is
// dropped, not kept.
void Host::post(const std::string& json) {
  if (closed_ || !view_) return;
  view_->PostWebMessageAsJson(toUtf16(json).c_str());
}

// The bounds are stored even without a controller, so that controllerCreated can apply them.
void Host::resize(RECT bounds) {
  bounds_ = bounds;
  if (controller_ && !closed_) controller_->put_Bounds(bounds);
}

void Host::setVisible(bool visible) {
  if (controller_ && !closed_) controller_->put_IsVisible(visible ? TRUE : FALSE);
}

// Can be called again, as the destructor does after an explicit close. The flag is set first so
// that a callback raised by Close finds the host already closed, and Close comes before the
// releases because it needs a live controller.
void Host::close() {
  if (closed_) return;
  closed_ = true;
  if (controller_) controller_->Close();
  if (view_) view_->Release();
  if (controller_) controller_->Release();
  if (env_) env_->Release();
  view_ = nullptr;
  controller_ = nullptr;
  env_ = nullptr;
}

}  // namespace ost::webview2
