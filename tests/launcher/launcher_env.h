// Points every location the launcher reads (home, caches, user data, the
// machine data folder) at a fresh temporary folder, and puts the environment
// back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "launcher/app.h"
#include "platform/files.h"
#include "tests/testing/server.h"
#include "tests/testing/tempdir.h"
#ifdef _WIN32
#include "platform/text_windows.h"
#endif

namespace ost::testing {

// The environment as the launcher reads it: on Windows the wide one, which
// holds what the ANSI code page cannot (there an empty value unsets).
inline std::optional<std::string> getEnv(const std::string& name) {
#ifdef _WIN32
  const wchar_t* v = ::_wgetenv(win::widen(name).c_str());
  return v ? std::optional<std::string>(win::narrow(v)) : std::nullopt;
#else
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}
inline void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_wputenv_s(win::widen(name).c_str(), win::widen(value).c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}
inline void unsetEnv(const std::string& name) {
#ifdef _WIN32
  ::_wputenv_s(win::widen(name).c_str(), L"");
#else
  ::unsetenv(name.c_str());
#endif
}

// A path written with "/" as the launcher names it: with "\" on Windows.
inline std::string native(std::string path) {
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

class LauncherEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    set("OSTREVAN_LAUNCHER_HOME", tmp.path() + "/home");
#ifdef _WIN32
    set("LOCALAPPDATA", tmp.path() + "/cache");
    set("USERPROFILE", tmp.path() + "/user");
    set("PUBLIC", tmp.path() + "/public");
#else
    set("XDG_CACHE_HOME", tmp.path() + "/cache");
    set("XDG_DATA_HOME", tmp.path() + "/data");
    set("HOME", tmp.path() + "/user");
    unset("DBUS_SESSION_BUS_ADDRESS");
#endif
    set("ProgramData", tmp.path() + "/programdata");
#ifdef _WIN32
    // Without the variable Windows names its own folder for programs, outside the test's.
    set("ProgramFiles", tmp.path() + "/programs");
#else
    unset("ProgramFiles");
#endif
    unset("SteamAppId");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) setEnv(name, *value);
      else unsetEnv(name);
    }
  }
  void set(const std::string& name, const std::string& value) {
    keep(name);
    setEnv(name, value);
  }
  void unset(const std::string& name) {
    keep(name);
    unsetEnv(name);
  }
  // The value a variable had before this test changed it.
  std::optional<std::string> before(const std::string& name) const {
    auto it = saved_.find(name);
    return it != saved_.end() ? it->second : getEnv(name);
  }
  // The application object, trusting `caPem` (the test CA by default).
  std::unique_ptr<launcher::App> newApp(const std::vector<std::string>& args = {}, const std::string* caPem = nullptr) {
    return launcher::App::NewApp(args, caPem ? caPem : &testCA().certPem);
  }
  std::string home() const { return native(tmp.path() + "/home/Ostrevan"); }
  std::string settingsFile() const { return native(home() + "/launcher.json"); }

  TempDir tmp;

 private:
  void keep(const std::string& name) {
    if (saved_.count(name)) return;
    saved_[name] = getEnv(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ost::testing
