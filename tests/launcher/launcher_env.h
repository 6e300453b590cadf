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
#include "tests/testing/server.h"
#include "tests/testing/tempdir.h"

namespace ost::testing {

class LauncherEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    set("OSTREVAN_LAUNCHER_HOME", tmp.path() + "/home");
    set("XDG_CACHE_HOME", tmp.path() + "/cache");
    set("XDG_DATA_HOME", tmp.path() + "/data");
    set("HOME", tmp.path() + "/user");
    set("ProgramData", tmp.path() + "/programdata");
    unset("ProgramFiles");
    unset("SteamAppId");
    unset("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    keep(name);
    ::unsetenv(name.c_str());
  }
  // The application object, trusting `caPem` (the test CA by default).
  std::unique_ptr<launcher::App> newApp(const std::vector<std::string>& args = {}, const std::string* caPem = nullptr) {
    return launcher::App::NewApp(args, caPem ? caPem : &testCA().certPem);
  }
  std::string home() const { return tmp.path() + "/home/Ostrevan"; }
  std::string settingsFile() const { return home() + "/launcher.json"; }

  TempDir tmp;

 private:
  void keep(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ost::testing
