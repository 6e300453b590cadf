// The places of the runtime's methods in the interface tables of
// webview2_abi.h, for every method the shell calls or the runtime calls on
// the shell's objects. The runtime finds a method by its place alone: these
// places were checked against Microsoft's WebView2.h, and a declaration
// added, dropped or moved above one of them shows here.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/webview2_abi.h"

namespace ost::webview2 {
namespace {

// The place of a virtual method in its table. g++ follows the Itanium C++
// ABI on Linux and with mingw-w64 alike: a pointer to a virtual member
// function holds 1 plus the method's byte offset in the table.
template <typename Class, typename Method>
std::ptrdiff_t slotOf(Method Class::*method) {
  static_assert(sizeof method == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t raw[2];
  std::memcpy(raw, &method, sizeof raw);
  if ((raw[0] & 1) == 0) return -1;  // not virtual
  return (raw[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

struct Slot {
  const char* method;
  std::ptrdiff_t actual;
  std::ptrdiff_t expected;
};

#define OST_SLOT(Interface, Method, n) Slot{#Interface "::" #Method, slotOf(&Interface::Method), n}

TEST(WebView2Abi, EveryMethodUsedIsInItsPlace) {
  using Completed = ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
  using EnvCompleted = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
  using ScriptCompleted = ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
  const Slot slots[] = {
      // Windows' IUnknown adds a template of the same name: the method is named by its type.
      Slot{"IUnknown::QueryInterface",
           slotOf(static_cast<HRESULT (STDMETHODCALLTYPE IUnknown::*)(REFIID, void**)>(&IUnknown::QueryInterface)), 0},
      OST_SLOT(IUnknown, AddRef, 1),
      OST_SLOT(IUnknown, Release, 2),
      OST_SLOT(EnvCompleted, Invoke, 3),
      OST_SLOT(Completed, Invoke, 3),
      OST_SLOT(ScriptCompleted, Invoke, 3),
      OST_SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke, 3),
      OST_SLOT(ICoreWebView2WebResourceRequestedEventHandler, Invoke, 3),
      OST_SLOT(ICoreWebView2EnvironmentOptions, get_AdditionalBrowserArguments, 3),
      OST_SLOT(ICoreWebView2EnvironmentOptions, get_Language, 5),
      OST_SLOT(ICoreWebView2EnvironmentOptions, get_TargetCompatibleBrowserVersion, 7),
      OST_SLOT(ICoreWebView2EnvironmentOptions, get_AllowSingleSignOnUsingOSPrimaryAccount, 9),
      OST_SLOT(ICoreWebView2EnvironmentOptions, put_AllowSingleSignOnUsingOSPrimaryAccount, 10),
      OST_SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3),
      OST_SLOT(ICoreWebView2Environment, CreateWebResourceResponse, 4),
      OST_SLOT(ICoreWebView2Controller, put_IsVisible, 4),
      OST_SLOT(ICoreWebView2Controller, put_Bounds, 6),
      OST_SLOT(ICoreWebView2Controller, Close, 24),
      OST_SLOT(ICoreWebView2Controller, get_CoreWebView2, 25),
      OST_SLOT(ICoreWebView2Controller2, put_DefaultBackgroundColor, 27),
      OST_SLOT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled, 8),
      OST_SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled, 10),
      OST_SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled, 12),
      OST_SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, 14),
      OST_SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed, 16),
      OST_SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled, 18),
      OST_SLOT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled, 24),
      OST_SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri, 3),
      OST_SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel, 8),
      OST_SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri, 3),
      OST_SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled, 6),
      OST_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source, 3),
      OST_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_WebMessageAsJson, 4),
      OST_SLOT(ICoreWebView2WebResourceRequest, get_Uri, 3),
      OST_SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request, 3),
      OST_SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response, 5),
      OST_SLOT(ICoreWebView2, get_Settings, 3),
      OST_SLOT(ICoreWebView2, Navigate, 5),
      OST_SLOT(ICoreWebView2, add_NavigationStarting, 7),
      OST_SLOT(ICoreWebView2, add_FrameNavigationStarting, 17),
      OST_SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, 27),
      OST_SLOT(ICoreWebView2, PostWebMessageAsJson, 32),
      OST_SLOT(ICoreWebView2, add_WebMessageReceived, 34),
      OST_SLOT(ICoreWebView2, add_NewWindowRequested, 44),
      OST_SLOT(ICoreWebView2, add_WebResourceRequested, 55),
      OST_SLOT(ICoreWebView2, AddWebResourceRequestedFilter, 57),
  };
  for (const Slot& s : slots) EXPECT_EQ(s.actual, s.expected) << s.method;
}

}  // namespace
}  // namespace ost::webview2
