// The few COM interfaces of the WebView2 runtime that the Windows shell uses,
// declared here from the runtime's public ABI: each interface's id and the
// order of its methods are facts of that ABI (a method's place in the table
// is how the runtime finds it); the declarations themselves are ours. Only
// the methods up to the last one the shell calls are needed in a table, but
// every interface is declared whole up to that point, in the ABI's order,
// because one method left out shifts every later one.
//
// The header also compiles on Linux, with stand-ins for the Windows types, so
// that the shell's logic can be tested against fakes on both systems.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <objidl.h>
#include <windows.h>
#else
#include <cstring>

// The Windows types the interfaces use, as the 64-bit Windows ABI lays them
// out. UTF-16 text is char16_t here (wchar_t is 32 bits on Linux).
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using UINT32 = std::uint32_t;
using BOOL = std::int32_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using HWND = void*;
// Four bytes, two pairs of two and eight single bytes make 16 with no padding between them. The
// layout must stay so, because the runtime reads an id through a bare pointer and the comparison
// below looks at the raw bytes.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2, Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;
// Comparing memory is exact here only because GUID has no padding, whose bytes would be undefined.
// This is what lets a QueryInterface written against these types tell one id from another.
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Edges, not a size: the width is right minus left and the height bottom minus top. The four
// fields take 16 bytes, and the methods below that take a RECT take it by value.
struct RECT {
  std::int32_t left, top, right, bottom;
};
#define STDMETHODCALLTYPE
#define S_OK HRESULT(0)
// S_FALSE is 1, so SUCCEEDED accepts it. Code that must tell it from S_OK has to compare with S_OK
// itself.
#define S_FALSE HRESULT(1)
// The error codes are written as unsigned because 0x80004002 does not fit a signed 32-bit literal.
// The cast keeps the bits and makes the value negative, which is what FAILED looks for.
#define E_NOINTERFACE HRESULT(0x80004002u)
#define E_POINTER HRESULT(0x80004003u)
#define E_FAIL HRESULT(0x80004005u)
#define E_INVALIDARG HRESULT(0x80070057u)
#define E_ABORT HRESULT(0x80004004u)
#define SUCCEEDED(hr) (HRESULT(hr) >= 0)
// The top bit of an HRESULT marks failure, so a sign test is enough: E_POINTER, 0x80004003, is
// negative and fails, while 0 and 1 pass.
#define FAILED(hr) (HRESULT(hr) < 0)
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
// The root of every interface here. Its three methods take places 0, 1 and 2 of each method table,
// so the first method an interface adds is at place 3; the places named in the comments below
// count this way.
struct IUnknown {
  // By COM's rules a successful call stores in out a pointer that already carries a reference,
  // which the caller must release. An unknown id gives E_NOINTERFACE and a null pointer.
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  // Returns the count that is left. The object ends itself when the count reaches zero, so a
  // pointer must not be used after its holder's last Release.
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  // Protected, so that nobody can delete an object through an interface pointer; its life ends
  // through Release. It is not virtual on purpose of the layout: a virtual destructor would add
  // entries to the method table and move the methods declared after it.
  ~IUnknown() = default;
};
// A byte stream: the shell only creates one and hands it on.
struct IStream : IUnknown {};
// The id every COM object has to answer in QueryInterface, whatever else it implements.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
#endif

namespace ost::webview2 {

using WChar = std::remove_const_t<std::remove_pointer_t<LPCWSTR>>;

// Names one registration of a handler: an add_ method fills it in and the matching remove_ method
// takes it back. It is eight bytes and goes by value into remove_, so its size is part of each
// call's shape.
struct EventRegistrationToken {
  std::int64_t value;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT: ALL is 0.
inline constexpr int kWebResourceContextAll = 0;

// COREWEBVIEW2_COLOR, passed by value.
struct Color {
  // Alpha comes first, unlike the usual red, green, blue, alpha. The four bytes travel together as
  // one value, so changing the order of the fields would silently swap the channels.
  std::uint8_t A, R, G, B;
};

// Declared ahead because the interfaces name each other in a circle: the environment makes a
// controller, the controller gives the view, and the view's events name the view again. Pointers
// need no more than the name.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
// No methods of its own are declared, since the shell only receives a response from
// CreateWebResourceResponse, passes it to put_Response and releases it. Inheriting IUnknown is
// enough for that.
struct ICoreWebView2WebResourceResponse : IUnknown {};
// Stays incomplete: it appears only as a pointer in get_RequestHeaders, which has to be declared
// to keep put_Cancel in its place.
struct ICoreWebView2HttpRequestHeaders;
struct ICoreWebView2Deferral;

// Every handler the shell gives the runtime: IUnknown plus one Invoke.
template <typename Sender, typename Args>
struct EventHandler : IUnknown {
  // Place 3, right after IUnknown's methods, whatever Sender and Args are. Both are pointers, so
  // all instances share one table shape, and only the interface id tells the runtime which event a
  // handler is for. The arguments are borrowed for the call: a handler that keeps one must AddRef
  // it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(Sender* sender, Args* args) = 0;
};

// Receives the environment once the runtime has made it. On failure result holds the error and env
// cannot be relied on, so result is to be tested first. Whoever keeps env past the call needs a
// reference of their own.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;
};
// The answer to CreateCoreWebView2Controller, which returns before the controller exists. A
// success from that call therefore means only that the work has begun; the outcome is the result
// given here.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
// Unlike the two handlers above, this one receives a string and no object. The id is what
// RemoveScriptToExecuteOnDocumentCreated takes, and the text belongs to the runtime, so it must be
// copied if it is needed after the call.
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

// Here the roles are turned round: the application implements the interface and the runtime calls
// it, mostly through the get_ methods, while it sets up an environment. The order of the methods
// binds the implementer just as it binds a caller.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  // A string handed out through LPWSTR* is allocated with the COM task allocator and becomes the
  // caller's to free. An implementation must therefore return a fresh copy, not a pointer to its
  // own buffer.
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  // BOOL is a 32-bit integer. Writing through a pointer to a one-byte C++ bool instead would
  // overwrite the three bytes beside it.
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

// The factory for the rest: it makes the controller for a window, and also the responses with
// which the host answers the page's requests, so the host has to keep it for as long as it serves
// files.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // The headers are one string with the lines parted by CR LF. The new response arrives in the
  // last argument with a reference that the caller must release.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
};

// Ties the view to a window: its place, visibility, zoom and focus. The shell calls only a few of
// these methods, but get_CoreWebView2 comes last, at place 25, so all those before it must be
// declared.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // The rectangle is in the parent window's client coordinates and is passed by value. Declaring
  // it as a pointer or a reference would change the signature that the runtime was built with.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) = 0;
  // Events the shell does not listen to take a plain IUnknown* as handler. Any interface pointer
  // has the same size, so the entry keeps its shape without the handler's type being declared. To
  // use such an event, declare its own handler type first.
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) = 0;
  // The runtime's enum is declared as int here, which has the same 32-bit size. The same is done
  // for the format of CapturePreview and the context of AddWebResourceRequestedFilter.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down but releases nothing: the references that are held must still be given up,
  // after this call.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// The colour behind the page until it paints.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  // A later interface inherits the earlier one, so its methods follow on directly: this is place
  // 26 and the setter 27. It must be reached through QueryInterface, because an older runtime's
  // controller has no such entries and a plain cast would call past the end of its table.
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

// The switches come in pairs of get and put, from place 3 to place 20. A pair missing here would
// also shift the two interfaces that inherit from this one.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) = 0;
};
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  // These two sit at places 21 and 22. They are declared because Settings3 builds on this table,
  // so its own methods can only start at place 23.
  virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR v) = 0;
};
// The browser's own keys (reload, back, find, print...): the runtime that
// has this interface is the oldest the shell accepts.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) = 0;
};

// Lives for one navigation that is about to begin. Setting Cancel during the handler stops it, so
// the decision has to be made before Invoke returns.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// Leaving NewWindow unset while setting Handled to TRUE tells the runtime that the request is
// dealt with, and no window opens. put_NewWindow comes before get_NewWindow, the reverse of the
// other pairs, and that order must be kept.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  // Gives the message as JSON text whatever the page sent: an object comes as an object, while a
  // page that sends a string gives a quoted JSON string.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
};

// Carries a request out and an answer back. get_Request hands over a reference to release. If
// put_Response is not called, the runtime goes on with the request as if nobody had listened.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

using ICoreWebView2NavigationStartingEventHandler = EventHandler<ICoreWebView2, ICoreWebView2NavigationStartingEventArgs>;
using ICoreWebView2NewWindowRequestedEventHandler = EventHandler<ICoreWebView2, ICoreWebView2NewWindowRequestedEventArgs>;
using ICoreWebView2WebMessageReceivedEventHandler = EventHandler<ICoreWebView2, ICoreWebView2WebMessageReceivedEventArgs>;
using ICoreWebView2WebResourceRequestedEventHandler =
    EventHandler<ICoreWebView2, ICoreWebView2WebResourceRequestedEventArgs>;

// The page itself: navigation, scripts, messages and events. AddWebResourceRequestedFilter is the
// last method needed and stands at place 57, which is why so much is declared that the shell does
// not call.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                                EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;
  // Returns before the script is in place; the handler tells when it is. The script then runs in
  // each new document before the page's own scripts, but not in a document that already exists.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // Takes text that must already be valid JSON, and the page receives the parsed value.
  // PostWebMessageAsString would deliver the same text as a plain string.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR params, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event, IUnknown** receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, void* object) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown* handler,
                                                                         EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* v) = 0;
  // Registering a handler is not enough: the event is raised only for addresses that match a
  // filter added with AddWebResourceRequestedFilter.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
};

// The interface ids, as the runtime's ABI gives them.
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// The handler ids are answered rather than asked for: the runtime may query a handler for its
// interface, and the handler has to know its own id. A wrong digit compiles and shows only when
// the program runs.
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr IID IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr IID IID_ICoreWebView2EnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
// Asked of a controller to reach the background colour. The host treats a refusal as harmless and
// goes on without the colour.
inline constexpr IID IID_ICoreWebView2Controller2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
// Asked of the settings object. Here a refusal ends the start, since the host needs the switch for
// the browser's keys.
inline constexpr IID IID_ICoreWebView2Settings3 = {
    0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
// Serves both add_NavigationStarting and add_FrameNavigationStarting, which take the same handler
// type, so the id does not tell a handler which of the two it was registered for.
inline constexpr IID IID_ICoreWebView2NavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr IID IID_ICoreWebView2NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr IID IID_ICoreWebView2WebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr IID IID_ICoreWebView2WebResourceRequestedEventHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};

}  // namespace ost::webview2
