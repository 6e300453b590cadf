// A window for the bridge's tests: the launcher's shell and Bridge over a
// real App, showing a blank page, with methods the launcher lacks:
// Emit(name, argJson) sends an event from a thread of its own, Quit() quits
// from one, Echo(ms) answers with its argument after that many milliseconds,
// Mark(text) notes a text and Marks() answers with those noted so far (what
// reached the native side), and Vanished is on the page but unknown to the
// Bridge.
// Automation is always on. When OST_HOST_DONE names a file, "closed" is
// written there once the window has closed and every call has ended.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "launcher/bridge.h"
#include "platform/shell_gtk.h"

namespace ost::testing::embedded {
std::span<const EmbeddedFile> hostPage();
}

namespace {

using namespace ost;
using launcher::Answer;

// Emit's arguments: the event's name and its argument as JSON text.
bool emitArgs(const std::string& argsJson, std::string& name, std::string& arg) {
  nlohmann::json a = nlohmann::json::parse(argsJson, nullptr, false);
  if (!a.is_array() || a.size() != 2 || !a[0].is_string() || !a[1].is_string()) return false;
  name = a[0].get<std::string>();
  arg = a[1].get<std::string>();
  return true;
}

}  // namespace

int main() {
  std::unique_ptr<launcher::App> app = launcher::App::NewApp({});
  auto* window = new shell::GtkShell();
  {
    launcher::Bridge bridge(*app);
    shell::Options opts;
    opts.title = "Bridge test";
    opts.width = 640;
    opts.height = 400;
    opts.resizable = false;
    opts.background = {13, 15, 30, 255};
    opts.page = testing::embedded::hostPage();
    opts.start = "host.html";
    opts.methods = bridge.methods();
    opts.methods.insert(opts.methods.end(), {"Emit", "Quit", "Echo", "Mark", "Marks", "Vanished"});
    // Only touched where every call starts, on the window's main thread.
    nlohmann::json marks = nlohmann::json::array();
    opts.call = [&bridge, window, &marks](std::string method, std::string argsJson, shell::Reply reply) {
      if (method == "Marks") {
        reply(true, marks.dump());
      } else if (method == "Mark") {
        nlohmann::json a = nlohmann::json::parse(argsJson, nullptr, false);
        if (!a.is_array() || a.size() != 1 || !a[0].is_string()) return reply(false, "Mark: expects a text");
        marks.push_back(a[0]);
        reply(true, "null");
      } else if (method == "Emit") {
        std::thread([window, argsJson, reply] {
          std::string name, arg;
          if (!emitArgs(argsJson, name, arg)) return reply(false, "Emit: expects a name and a JSON text");
          window->emit(name, arg);
          reply(true, "null");
        }).detach();
      } else if (method == "Echo") {
        std::thread([argsJson, reply] {
          nlohmann::json a = nlohmann::json::parse(argsJson, nullptr, false);
          if (!a.is_array() || a.size() != 1 || !a[0].is_string()) return reply(false, "Echo: expects a text");
          std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(a[0].get<std::string>().c_str())));
          reply(true, a[0].dump());
        }).detach();
      } else if (method == "Quit") {
        std::thread([window, reply] {
          window->quit();
          reply(true, "null");
        }).detach();
      } else {
        bridge.call(std::move(method), std::move(argsJson),
                    [reply = std::move(reply)](Answer a) { reply(a.ok, a.ok ? a.result : a.reason); });
      }
    };
    opts.startup = [&app](launcher::Shell& shell, Context ctx) {
      app->startup(&shell, std::move(ctx));
      // Long before the page can have subscribed.
      shell.emit("early", "1");
    };
    opts.automation = true;
    if (Error err = window->run(opts)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
  }
  if (const char* done = std::getenv("OST_HOST_DONE")) std::ofstream(done) << "closed\n";
  return 0;
}
