// The page's host inside a WebView2 control, apart from the window that
// holds it: what the shell asks of the runtime once it has an environment
// (the controller, its settings, the bridge script, the handlers, then the
// page), the page's files served under a private origin, calls from the page
// and their answers as web messages (data, never script), events, and the
// rules that keep the view on the page. Everything here runs on the window's
// thread except answer() and emit(), which post to it.
//
// It knows the runtime only through the interfaces of webview2_abi.h, so it
// builds and is tested on Linux too, against fakes of those interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell_options.h"
#include "platform/webview2_abi.h"

namespace ost::webview2 {

using WString = std::basic_string<WChar>;

// UTF-8 and UTF-16 for the runtime's strings; invalid input becomes U+FFFD.
WString toUtf16(std::string_view utf8);
std::string toUtf8(const WChar* utf16);

// IUnknown for the objects the host hands the runtime: counted references,
// and the one interface (and IUnknown) they answer to.
template <typename Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  virtual ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == iid_ || riid == IID_IUnknown) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

// The page's origin: a name under .invalid, which no resolver ever answers,
// so a request the host does not serve can never leave the machine.
inline constexpr std::string_view kOrigin = "https://app.ostrevan.invalid/";

// What the window gives the host.
struct Platform {
  // Runs `work` on the window's thread, later; drops it once the window is gone.
  std::function<void(std::function<void()> work)> post;
  // A stream over bytes that live as long as the process (the page's files).
  std::function<IStream*(std::span<const unsigned char> bytes)> memoryStream;
  // Frees a string the runtime handed out (CoTaskMemFree).
  std::function<void(void* p)> freeString;
  // The page has been asked for: the window can show and the start-up
  // callback can run.
  std::function<void()> ready;
  // The view cannot be made; the text says why. The window then closes.
  std::function<void(std::string text)> failed;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // `opts` must outlive the host; `key` is the run's secret the bridge sends.
  Host(const shell::Options& opts, std::string key, std::string bridgeScript, Platform platform);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // With the environment the runtime made: asks for the view's controller
  // inside `window`, sized to `bounds`.
  void start(ICoreWebView2Environment* env, HWND window, RECT bounds);
  // The controller asked for by start().
  HRESULT controllerCreated(HRESULT result, ICoreWebView2Controller* controller);
  // The bridge script is in place for every document to come: now the page.
  HRESULT scriptAdded(HRESULT result);

  // The view's own events.
  HRESULT navigationStarting(ICoreWebView2NavigationStartingEventArgs* args, bool topFrame);
  HRESULT newWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT webMessageReceived(ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT webResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args);

  // Any thread: an event for the page, with its one argument as JSON text.
  void emit(const std::string& name, const std::string& argJson);
  void resize(RECT bounds);
  void setVisible(bool visible);
  // The window is closing: the view goes, and answers and events still on
  // their way are dropped.
  void close();

 private:
  void answer(std::uint64_t document, std::int64_t id, bool ok, const std::string& text);
  void post(const std::string& json);

  const shell::Options& opts_;
  std::string key_;
  std::string bridgeScript_;
  Platform platform_;
  ICoreWebView2Environment* env_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  RECT bounds_{};
  bool closed_ = false;
  // Counts the top-level documents: an answer goes only to the document
  // whose call it answers.
  std::uint64_t document_ = 0;
};

}  // namespace ost::webview2
