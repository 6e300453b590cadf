// A Shell for tests: records every event, opened address, folder request and
// window call, answers the folder chooser from a queue, and lets a test wait
// for what another thread does. Safe to use from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/shell.h"

namespace ost::testing {

class RecordingShell : public launcher::Shell {
 public:
  struct Event {
    std::string name;
    std::string argJson;
  };
  struct FolderRequest {
    std::string start;
    std::string title;
  };

  // ---- the Shell ----
  void emit(const std::string& event, const std::string& argJson) override {
    record([&] {
      events_.push_back({event, argJson});
      log_.push_back("emit " + event);
    });
  }
  void openURL(const std::string& url) override {
    record([&] {
      urls_.push_back(url);
      log_.push_back("openURL " + url);
    });
  }
  std::string chooseFolder(const std::string& start, const std::string& title) override {
    std::string answer;
    record([&] {
      folderRequests_.push_back({start, title});
      log_.push_back("chooseFolder");
      if (!folderAnswers_.empty()) {
        answer = folderAnswers_.front();
        folderAnswers_.pop_front();
      }
    });
    return answer;
  }
  void hide() override {
    record([&] { log_.push_back("hide"); });
  }
  void show() override {
    record([&] { log_.push_back("show"); });
  }
  void quit() override {
    record([&] { log_.push_back("quit"); });
  }

  // ---- set-up ----
  // The next answer of chooseFolder; "" stands for a cancelled chooser, as
  // does an empty queue.
  void queueFolder(const std::string& answer) {
    std::lock_guard lock(mu_);
    folderAnswers_.push_back(answer);
  }

  // ---- what happened ----
  std::vector<Event> events() const { return copy(events_); }
  // The events of one name, in order.
  std::vector<Event> events(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> urls() const { return copy(urls_); }
  std::vector<FolderRequest> folderRequests() const { return copy(folderRequests_); }
  // Every call in order: "emit NAME", "openURL URL", "chooseFolder", "hide", "show", "quit".
  std::vector<std::string> log() const { return copy(log_); }
  int count(const std::string& entry) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& e : log_) n += e == entry;
    return n;
  }

  // ---- waiting ----
  // Waits until `ready` holds, checking after every recorded call; false on
  // time-out. `ready` may use the accessors above.
  bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t seen;
      {
        std::lock_guard lock(mu_);
        seen = calls_;
      }
      if (ready()) return true;
      std::unique_lock lock(mu_);
      if (!changed_.wait_until(lock, deadline, [&] { return calls_ != seen; })) return false;
    }
  }
  // The `nth` (from 0) event named `name`, once it has been emitted.
  std::optional<Event> waitForEvent(const std::string& name, std::chrono::milliseconds timeout,
                                    std::size_t nth = 0) {
    std::optional<Event> found;
    waitUntil(
        [&] {
          std::vector<Event> named = events(name);
          if (named.size() > nth) found = named[nth];
          return found.has_value();
        },
        timeout);
    return found;
  }

 private:
  template <class F>
  void record(F&& f) {
    std::lock_guard lock(mu_);
    f();
    calls_++;
    // Under the lock: a waiter that sees the call may end the test and
    // destroy this shell as soon as it holds the lock, while the caller (a
    // detached thread of the App) would still be notifying.
    changed_.notify_all();
  }
  template <class T>
  std::vector<T> copy(const std::vector<T>& v) const {
    std::lock_guard lock(mu_);
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
  std::vector<Event> events_;
  std::vector<std::string> urls_;
  std::vector<FolderRequest> folderRequests_;
  std::deque<std::string> folderAnswers_;
  std::vector<std::string> log_;
};

}  // namespace ost::testing
