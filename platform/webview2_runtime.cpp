#include "platform/webview2_runtime.h"

#include <algorithm>
#include <cctype>

namespace ost::webview2 {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string withoutTrailingSeparators(std::string s) {
  while (s.size() > 1 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

bool absolutePath(std::string_view p) {
  const bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
                     (p[2] == '\\' || p[2] == '/');
  const bool unc = p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
  return drive || unc;
}

// Dotted numbers only, one to four parts: what a file version prints as.
bool validVersion(std::string_view v) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) i++, digits++;
    if (digits == 0 || digits > 9) return false;
    parts++;
    if (i == v.size()) return parts <= 4;
    if (v[i] != '.') return false;
    i++;
  }
}

// The first value of `setting` that applies to this program: machine policy
// before the user's, and in each the program's own name before its
// AppUserModelID before "*".
std::optional<std::string> policy(const RuntimeFacts& facts, std::string_view setting) {
  for (Hive hive : {Hive::Machine, Hive::User}) {
    for (const std::string& name : {facts.exeName, facts.appUserModelId, std::string("*")}) {
      if (name.empty()) continue;
      for (const PolicyValue& v : facts.policies) {
        if (v.hive == hive && sameName(v.setting, setting) && sameName(v.name, name) && !v.data.empty()) return v.data;
      }
    }
  }
  return std::nullopt;
}

// The fixed folder the variable or the policy names, and which of them named it.
std::optional<std::pair<std::string, std::string>> fixedFolder(const RuntimeFacts& facts) {
  if (facts.envFolder && !facts.envFolder->empty()) {
    return std::pair{*facts.envFolder, std::string("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER")};
  }
  if (std::optional<std::string> folder = policy(facts, "BrowserExecutableFolder")) {
    return std::pair{*folder, std::string("the policy BrowserExecutableFolder")};
  }
  return std::nullopt;
}

std::string resolved(const RuntimeFacts& facts, const std::string& folder) {
  if (absolutePath(folder)) return withoutTrailingSeparators(folder);
  return withoutTrailingSeparators(withoutTrailingSeparators(facts.exeFolder) + "\\" + folder);
}

std::string tooOld(const std::string& version) {
  return "the WebView2 runtime is too old (version " + version + "; this launcher needs " + kMinimumVersion +
         " or newer)";
}

// Why the library at `library` cannot be used, or "" when it can.
std::string unusable(const RuntimeFacts& facts, const std::string& library, std::string& version) {
  auto it = facts.fileVersions.find(library);
  if (it == facts.fileVersions.end()) return "missing";
  version = it->second;
  if (!validVersion(version)) return "the WebView2 runtime at " + library + " carries no version";
  if (olderVersion(version, kMinimumVersion)) return tooOld(version);
  return "";
}

std::vector<Channel> channelOrder(const RuntimeFacts& facts) {
  std::optional<std::string> preference = facts.envChannel;
  if (!preference || preference->empty()) preference = policy(facts, "ReleaseChannelPreference");
  std::vector<Channel> order = {Channel::Stable, Channel::Beta, Channel::Dev, Channel::Canary};
  if (preference && *preference == "1") std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace

std::string installedLibrary(const std::string& ebWebViewFolder) {
  return withoutTrailingSeparators(ebWebViewFolder) + "\\x64\\EmbeddedBrowserWebView.dll";
}

std::string fixedLibrary(const std::string& folder) {
  return withoutTrailingSeparators(folder) + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

std::vector<std::string> librariesToCheck(const RuntimeFacts& facts) {
  if (auto fixed = fixedFolder(facts)) return {fixedLibrary(resolved(facts, fixed->first))};
  std::vector<std::string> out;
  for (const Registration& r : facts.registrations) {
    if (!r.folder.empty()) out.push_back(installedLibrary(r.folder));
  }
  return out;
}

Error locateRuntime(const RuntimeFacts& facts, RuntimeChoice& out) {
  if (auto fixed = fixedFolder(facts)) {
    const auto& [named, by] = *fixed;
    const std::string folder = resolved(facts, named);
    // The browser's own folder is refused by the runtime itself.
    if (lower(folder + "\\").find("\\edge\\application\\") != std::string::npos) {
      return Error::New("the folder " + by + " names is Microsoft Edge's own, which WebView2 does not run from: " +
                        folder);
    }
    const std::string library = fixedLibrary(folder);
    std::string version;
    const std::string why = unusable(facts, library, version);
    if (why == "missing") return Error::New("the folder " + by + " names holds no WebView2 runtime: " + folder);
    if (!why.empty()) return Error::New(why);
    out = RuntimeChoice{library, version, true};
    return Error();
  }

  std::string firstReason;
  for (Channel channel : channelOrder(facts)) {
    for (Hive hive : {Hive::Machine, Hive::User}) {
      for (RegistryView view : {RegistryView::Bits32, RegistryView::Bits64}) {
        for (const Registration& r : facts.registrations) {
          if (r.channel != channel || r.hive != hive || r.view != view || r.folder.empty()) continue;
          const std::string library = installedLibrary(r.folder);
          std::string version;
          const std::string why = unusable(facts, library, version);
          if (why.empty()) {
            out = RuntimeChoice{library, version, false};
            return Error();
          }
          // A registration whose files are gone is as good as none.
          if (why != "missing" && firstReason.empty()) firstReason = why;
        }
      }
    }
  }
  return Error::New(firstReason.empty() ? "the WebView2 runtime is not installed" : firstReason);
}

bool olderVersion(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    unsigned long long x = 0, y = 0;
    while (i < a.size() && a[i] != '.') x = x * 10 + unsigned(a[i++] - '0');
    while (j < b.size() && b[j] != '.') y = y * 10 + unsigned(b[j++] - '0');
    if (x != y) return x < y;
    i++;
    j++;
  }
  return false;
}

}  // namespace ost::webview2
