// The recording Shell that the launcher's tests share: calls from many
// threads are all kept, waits end when the awaited call arrives or time runs out.
#include "tests/launcher/recording_shell.h"

#include <gtest/gtest.h>

#include <thread>

namespace ost::testing {
namespace {

using namespace std::chrono_literals;

TEST(RecordingShell, KeepsCallsFromManyThreads) {
  RecordingShell shell;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&shell, t] {
      for (int i = 0; i < 100; i++) shell.emit("progress", std::to_string(t * 100 + i));
      shell.hide();
      shell.show();
    });
  }
  // Events are counted from 0, so 799 is the last of 8 * 100. It can arrive while some threads
  // have yet to call hide or show, so the exact counts below hold only after the joins.
  std::optional<RecordingShell::Event> last = shell.waitForEvent("progress", 30s, 799);
  // Joined before the ASSERT: a failed one returns at once, and destroying a joinable thread would
  // end the process.
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(shell.events("progress").size(), 800u);
  EXPECT_EQ(shell.count("hide"), 8);
  EXPECT_EQ(shell.count("show"), 8);
  // 800 emits + 8 hides + 8 shows share one log.
  EXPECT_EQ(shell.log().size(), 816u);
}

TEST(RecordingShell, WaitsForAnEventFromAnotherThread) {
  RecordingShell shell;
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    shell.emit("progress", "{}");
    shell.emit("game-closed", "null");
  });
  // The "progress" call may wake this wait as well; its name does not match, so waiting goes on
  // until "game-closed" is recorded.
  std::optional<RecordingShell::Event> e = shell.waitForEvent("game-closed", 30s);
  later.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->argJson, "null");
  EXPECT_EQ(shell.log(), (std::vector<std::string>{"emit progress", "emit game-closed"}));
  // A second one never comes.
  EXPECT_FALSE(shell.waitForEvent("game-closed", 100ms, 1).has_value());
}

TEST(RecordingShell, AnswersTheFolderChooserFromItsQueue) {
  RecordingShell shell;
  shell.queueFolder("/games/Ostrevan");
  // Takes a place in the queue: the second call below uses it up, the third finds nothing left.
  shell.queueFolder("");
  EXPECT_EQ(shell.chooseFolder("/start", "Pick"), "/games/Ostrevan");
  EXPECT_EQ(shell.chooseFolder("/start", "Pick"), "");
  EXPECT_EQ(shell.chooseFolder("/other", "Again"), "");  // queue used up: cancelled
  // Cancelled requests are recorded too, so index 2 is the "/other" call.
  ASSERT_EQ(shell.folderRequests().size(), 3u);
  EXPECT_EQ(shell.folderRequests()[2].start, "/other");
  EXPECT_EQ(shell.folderRequests()[2].title, "Again");
  shell.openURL("https://example.com/a");
  EXPECT_EQ(shell.urls(), std::vector<std::string>{"https://example.com/a"});
}

}  // namespace
}  // namespace ost::testing
