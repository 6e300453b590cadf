// Which WebView2 runtime the window loads, decided over facts the Windows
// side has read (registry values, environment variables, the runtime
// library's file version), so that the rules are tested on every system.
// The rules are those of Microsoft's loader as documented:
// - WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, else the policy value
//   BrowserExecutableFolder (HKLM before HKCU; the value named by the
//   program's file name, else by its AppUserModelID, else "*"), names a fixed
//   runtime's folder, relative ones to the program's folder; nothing else is
//   then looked at.
// - Else the installed runtimes, registered by the system's updater under
//   EdgeUpdate\ClientState\{channel} as "EBWebView" (the version's EBWebView
//   folder), per machine before per user, in the 32-bit view (where the
//   updater writes) before the 64-bit one; channels from the most stable
//   (the WebView2 Runtime, Beta, Dev, Canary), reversed when
//   WEBVIEW2_RELEASE_CHANNEL_PREFERENCE, else the policy value
//   ReleaseChannelPreference, is "1".
// - A runtime whose library's file version is older than the minimum, or
//   that has none, is not used; the first usable one in that order is.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ost::webview2 {

// The oldest runtime the window works with: the first whose settings can
// switch the browser's own keys off. It is also the version the window says
// it was written for (the compatible version), whatever is installed.
inline constexpr const char* kMinimumVersion = "91.0.864.35";

enum class Hive { Machine, User };        // HKLM, HKCU
enum class RegistryView { Bits32, Bits64 };  // WOW6432Node, the native view
enum class Channel { Stable, Beta, Dev, Canary };

// A ClientState registration's "EBWebView" value.
struct Registration {
  Channel channel;
  Hive hive;
  RegistryView view;
  std::string folder;
};

// A value under HKxx\SOFTWARE\Policies\Microsoft\Edge\WebView2\<setting>.
struct PolicyValue {
  Hive hive;
  std::string setting;  // "BrowserExecutableFolder" or "ReleaseChannelPreference"
  std::string name;     // the program's file name, its AppUserModelID, or "*"
  std::string data;     // a DWORD as its decimal digits
};

struct RuntimeFacts {
  std::string exeName;    // "OstrevanLauncher.exe"
  std::string exeFolder;  // the folder relative fixed folders are read against
  std::string appUserModelId;  // empty when the process has none
  std::optional<std::string> envFolder;   // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
  std::optional<std::string> envChannel;  // WEBVIEW2_RELEASE_CHANNEL_PREFERENCE
  std::vector<PolicyValue> policies;
  std::vector<Registration> registrations;
  // The file version ("120.0.2210.91") of each library the Windows side
  // found, by path; "" for a file without one; absent: no such file.
  std::map<std::string, std::string> fileVersions;
};

struct RuntimeChoice {
  std::string library;  // ...\EBWebView\x64\EmbeddedBrowserWebView.dll
  std::string version;  // its file version
  bool fixedFolder = false;  // named by the variable or the policy
};

// The runtime library inside a registration's EBWebView folder, and inside a
// fixed runtime's folder.
std::string installedLibrary(const std::string& ebWebViewFolder);
std::string fixedLibrary(const std::string& folder);

// The libraries whose file versions locateRuntime may ask about: the fixed
// folder's when one is named, else every registration's.
std::vector<std::string> librariesToCheck(const RuntimeFacts& facts);

// The runtime to load, or why there is none usable; never both.
Error locateRuntime(const RuntimeFacts& facts, RuntimeChoice& out);

// Whether version a is older than b (dotted numbers; a missing part is 0).
bool olderVersion(std::string_view a, std::string_view b);

}  // namespace ost::webview2
