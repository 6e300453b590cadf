#include "platform/program.h"

namespace ost::program {

void limitLibrarySearch() {}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; i++) out.emplace_back(argv[i]);
  return out;
}

}  // namespace ost::program
