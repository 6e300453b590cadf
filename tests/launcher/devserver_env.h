// A launcher environment with a running ostrevan-devserver as its update
// server: the launcher trusts the server's CA and finds it through
// OSTREVAN_PATCHER_URL.
#pragma once

#include <string>

#include "platform/files.h"
#include "tests/launcher/launcher_env.h"
#include "tests/tools/tool_runner.h"

namespace ost::testing {

class DevServerEnv : public LauncherEnv {
 protected:
  void SetUp() override {
    LauncherEnv::SetUp();
    ASSERT_EQ(server.failure(), "");
    ASSERT_FALSE(files::readFile(server.caFile(), caPem));
    set("OSTREVAN_PATCHER_URL", server.base());
  }

  DevServerProcess server;
  std::string caPem;  // the server's CA, for App::NewApp
};

}  // namespace ost::testing
