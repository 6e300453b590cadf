#include "platform/program.h"

#include <cstdlib>

namespace ost::program {

void limitLibrarySearch() {}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; i++) out.emplace_back(argv[i]);
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace ost::program
