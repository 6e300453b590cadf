// Stands in for the consent prompt: records what it is asked to run and
// answers with a function of the test's.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/elevate.h"

namespace ost::testing {

class TestElevator : public Elevator {
 public:
  using Answer = std::function<Error(const std::vector<std::string>& args, int& exitCode)>;
  explicit TestElevator(Answer answer) : answer_(std::move(answer)) {}
  Error run(const std::string& /*exe*/, const std::vector<std::string>& args, int& exitCode) override {
    {
      std::lock_guard lock(mu_);
      calls.push_back(args);
    }
    return answer_(args, exitCode);
  }
  std::vector<std::vector<std::string>> calls;

 private:
  std::mutex mu_;
  Answer answer_;
};

}  // namespace ost::testing
