// A folder below the system's temporary folder, removed with its content.
#pragma once

#include <string>

namespace ost::testing {

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::string& path);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace ost::testing
