// Which WebView2 runtime the window loads, decided over recorded facts: the
// updater's registrations in both hives and both registry views, the policy
// values, the environment variables and the library's file version. Each
// row is a machine as Windows would show it and the choice (or the reason
// there is none) the documented rules give.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/webview2_runtime.h"

namespace ost::webview2 {
namespace {

const std::string kMachineRuntime = R"(C:\Program Files (x86)\Microsoft\EdgeWebView\Application\120.0.2210.91\EBWebView)";
const std::string kUserRuntime = R"(C:\Users\ana\AppData\Local\Microsoft\EdgeWebView\Application\121.0.2277.83\EBWebView)";
const std::string kCanary = R"(C:\Users\ana\AppData\Local\Microsoft\Edge SxS\Application\123.0.2400.1\EBWebView)";
const std::string kFixed = R"(D:\Runtimes\Fixed.123)";
const std::string kOld = R"(C:\Program Files (x86)\Microsoft\EdgeWebView\Application\90.0.818.66\EBWebView)";

// A machine with nothing but the program itself.
RuntimeFacts machine() {
  RuntimeFacts f;
  f.exeName = "OstrevanLauncher.exe";
  f.exeFolder = R"(C:\Users\ana\Downloads)";
  return f;
}

void registered(RuntimeFacts& f, Channel channel, Hive hive, RegistryView view, const std::string& folder,
                const std::string& version) {
  f.registrations.push_back({channel, hive, view, folder});
  if (version != "<none>") f.fileVersions[installedLibrary(folder)] = version;
}

void fixedRuntime(RuntimeFacts& f, const std::string& folder, const std::string& version) {
  f.fileVersions[fixedLibrary(folder)] = version;
}

struct Case {
  const char* name;
  std::function<void(RuntimeFacts&)> setUp;
  std::string library;  // the chosen library; empty when there is none
  bool fixed;
  std::string error;    // what the reason says when there is none
};

TEST(WebView2Runtime, IsFoundAsTheDocumentedRulesSay) {
  const auto stable = Channel::Stable;
  const auto hklm = Hive::Machine;
  const auto hkcu = Hive::User;
  const auto v32 = RegistryView::Bits32;
  const auto v64 = RegistryView::Bits64;
  const std::string machineLib = installedLibrary(kMachineRuntime);
  const std::string userLib = installedLibrary(kUserRuntime);
  const std::string canaryLib = installedLibrary(kCanary);
  const std::string fixedLib = fixedLibrary(kFixed);
  const std::string notInstalled = "the WebView2 runtime is not installed";
  const std::string tooOld = "the WebView2 runtime is too old (version 90.0.818.66; this launcher needs 91.0.864.35 or newer)";
  auto both = [=](RuntimeFacts& f) {
    registered(f, stable, hkcu, v32, kUserRuntime, "121.0.2277.83");
    registered(f, stable, hklm, v32, kMachineRuntime, "120.0.2210.91");
  };
  auto policy = [](RuntimeFacts& f, Hive hive, const char* setting, const char* name, std::string data) {
    f.policies.push_back({hive, setting, name, std::move(data)});
  };
  auto stableAndCanary = [=](RuntimeFacts& f) {
    registered(f, Channel::Canary, hkcu, v32, kCanary, "123.0.2400.1");
    registered(f, stable, hkcu, v64, kUserRuntime, "121.0.2277.83");
  };

  const Case cases[] = {
      {"nothing registered", [](RuntimeFacts&) {}, "", false, notInstalled},
      {"per machine, 32-bit view", [=](RuntimeFacts& f) { registered(f, stable, hklm, v32, kMachineRuntime, "120.0.2210.91"); },
       machineLib, false, ""},
      {"per machine, 64-bit view", [=](RuntimeFacts& f) { registered(f, stable, hklm, v64, kMachineRuntime, "120.0.2210.91"); },
       machineLib, false, ""},
      {"per user only", [=](RuntimeFacts& f) { registered(f, stable, hkcu, v32, kUserRuntime, "121.0.2277.83"); },
       userLib, false, ""},
      {"per machine before per user, even when older", both, machineLib, false, ""},
      {"a registration whose files are gone is passed over",
       [=](RuntimeFacts& f) {
         registered(f, stable, hklm, v32, kMachineRuntime, "<none>");
         registered(f, stable, hkcu, v64, kUserRuntime, "121.0.2277.83");
       },
       userLib, false, ""},
      {"only registrations whose files are gone", [=](RuntimeFacts& f) { registered(f, stable, hklm, v32, kMachineRuntime, "<none>"); },
       "", false, notInstalled},
      {"a runtime too old is passed over for a newer one",
       [=](RuntimeFacts& f) {
         registered(f, stable, hklm, v32, kOld, "90.0.818.66");
         registered(f, stable, hkcu, v32, kUserRuntime, "121.0.2277.83");
       },
       userLib, false, ""},
      {"only a runtime too old", [=](RuntimeFacts& f) { registered(f, stable, hklm, v32, kOld, "90.0.818.66"); }, "", false,
       tooOld},
      {"exactly the minimum", [=](RuntimeFacts& f) { registered(f, stable, hklm, v32, kOld, "91.0.864.35"); },
       installedLibrary(kOld), false, ""},
      {"a library without a version", [=](RuntimeFacts& f) { registered(f, stable, hklm, v32, kMachineRuntime, ""); }, "",
       false, "carries no version"},
      {"a version that is no version", [=](RuntimeFacts& f) { registered(f, stable, hklm, v32, kMachineRuntime, "120.x"); },
       "", false, "carries no version"},
      {"the most stable channel first", stableAndCanary, userLib, false, ""},
      {"the variable reverses the channels",
       [=](RuntimeFacts& f) {
         stableAndCanary(f);
         f.envChannel = "1";
       },
       canaryLib, false, ""},
      {"the policy reverses the channels",
       [=](RuntimeFacts& f) {
         stableAndCanary(f);
         policy(f, hkcu, "ReleaseChannelPreference", "*", "1");
       },
       canaryLib, false, ""},
      {"the variable wins over the policy",
       [=](RuntimeFacts& f) {
         stableAndCanary(f);
         policy(f, hklm, "ReleaseChannelPreference", "OstrevanLauncher.exe", "1");
         f.envChannel = "0";
       },
       userLib, false, ""},
      {"the variable names a fixed runtime, registrations or not",
       [=](RuntimeFacts& f) {
         both(f);
         f.envFolder = kFixed;
         fixedRuntime(f, kFixed, "123.0.2420.47");
       },
       fixedLib, true, ""},
      {"a fixed folder without a runtime is not made up for by a registration",
       [=](RuntimeFacts& f) {
         both(f);
         f.envFolder = kFixed;
       },
       "", false, "the folder WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names holds no WebView2 runtime: " + kFixed},
      {"an empty variable is no variable",
       [=](RuntimeFacts& f) {
         both(f);
         f.envFolder = "";
       },
       machineLib, false, ""},
      {"a fixed runtime too old",
       [=](RuntimeFacts& f) {
         f.envFolder = kFixed + "\\";
         fixedRuntime(f, kFixed, "90.0.818.66");
       },
       "", false, tooOld},
      {"a relative folder is the program's",
       [=](RuntimeFacts& f) {
         f.envFolder = "WebView2";
         fixedRuntime(f, R"(C:\Users\ana\Downloads\WebView2)", "123.0.2420.47");
       },
       fixedLibrary(R"(C:\Users\ana\Downloads\WebView2)"), true, ""},
      {"the browser's own folder is refused",
       [=](RuntimeFacts& f) {
         f.envFolder = R"(C:\Program Files (x86)\Microsoft\Edge\Application\120.0.2210.91)";
         fixedRuntime(f, *f.envFolder, "120.0.2210.91");
       },
       "", false, "Microsoft Edge's own"},
      {"the policy for this program names a fixed runtime",
       [=](RuntimeFacts& f) {
         both(f);
         policy(f, hkcu, "BrowserExecutableFolder", "ostrevanlauncher.EXE", kFixed);
         fixedRuntime(f, kFixed, "123.0.2420.47");
       },
       fixedLib, true, ""},
      {"the policy for another program is not ours",
       [=](RuntimeFacts& f) {
         both(f);
         policy(f, hklm, "BrowserExecutableFolder", "Other.exe", kFixed);
         fixedRuntime(f, kFixed, "123.0.2420.47");
       },
       machineLib, false, ""},
      {"the policy for every program",
       [=](RuntimeFacts& f) {
         policy(f, hklm, "BrowserExecutableFolder", "*", kFixed);
         fixedRuntime(f, kFixed, "123.0.2420.47");
       },
       fixedLib, true, ""},
      {"the policy by the program's AppUserModelID",
       [=](RuntimeFacts& f) {
         f.appUserModelId = "Ostrevan.Launcher";
         policy(f, hklm, "BrowserExecutableFolder", "Ostrevan.Launcher", kFixed);
         fixedRuntime(f, kFixed, "123.0.2420.47");
       },
       fixedLib, true, ""},
      {"the machine's policy before the user's",
       [=](RuntimeFacts& f) {
         policy(f, hkcu, "BrowserExecutableFolder", "OstrevanLauncher.exe", R"(D:\Elsewhere)");
         policy(f, hklm, "BrowserExecutableFolder", "*", kFixed);
         fixedRuntime(f, kFixed, "123.0.2420.47");
         fixedRuntime(f, R"(D:\Elsewhere)", "123.0.2420.47");
       },
       fixedLib, true, ""},
      {"the program's own value before \"*\"",
       [=](RuntimeFacts& f) {
         policy(f, hklm, "BrowserExecutableFolder", "*", R"(D:\Elsewhere)");
         policy(f, hklm, "BrowserExecutableFolder", "OstrevanLauncher.exe", kFixed);
         fixedRuntime(f, kFixed, "123.0.2420.47");
         fixedRuntime(f, R"(D:\Elsewhere)", "123.0.2420.47");
       },
       fixedLib, true, ""},
      {"the variable before the policy",
       [=](RuntimeFacts& f) {
         policy(f, hklm, "BrowserExecutableFolder", "*", R"(D:\Elsewhere)");
         f.envFolder = kFixed;
         fixedRuntime(f, kFixed, "123.0.2420.47");
         fixedRuntime(f, R"(D:\Elsewhere)", "123.0.2420.47");
       },
       fixedLib, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFacts facts = machine();
    c.setUp(facts);
    // The Windows side reads the version of what is chosen.
    if (!c.library.empty()) {
      const std::vector<std::string> asked = librariesToCheck(facts);
      EXPECT_NE(std::find(asked.begin(), asked.end(), c.library), asked.end());
    }
    RuntimeChoice choice;
    Error err = locateRuntime(facts, choice);
    if (c.library.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      EXPECT_EQ(choice.library, "");
    } else {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(choice.library, c.library);
      EXPECT_EQ(choice.fixedFolder, c.fixed);
      EXPECT_EQ(choice.version, facts.fileVersions.at(c.library));
    }
  }
}

TEST(WebView2Runtime, VersionsCompareAsNumbers) {
  struct Row {
    const char* a;
    const char* b;
    bool older;
  };
  const Row rows[] = {
      {"91.0.864.35", "91.0.864.35", false}, {"91.0.864.34", "91.0.864.35", true},
      {"100.0.0.0", "91.0.864.35", false},   {"91.0.1000.0", "91.0.864.35", false},
      {"91", "91.0.0.1", true},              {"91.0.864.35", "91", false},
      {"9.9.9.9", "10.0.0.0", true},
  };
  for (const Row& r : rows) EXPECT_EQ(olderVersion(r.a, r.b), r.older) << r.a << " vs " << r.b;
}

}  // namespace
}  // namespace ost::webview2
