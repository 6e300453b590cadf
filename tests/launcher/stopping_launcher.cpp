// A launcher build that answers "--version" as a good one does but stops at
// every real start: the build a self-update must put back the previous one
// for. Each real start is recorded in the file OST_TEST_STARTS names.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/app.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s\n", ost::launcher::versionLine().c_str());
    return 0;
  }
  if (const char* log = std::getenv("OST_TEST_STARTS")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fputs("started\n", f);
      std::fclose(f);
    }
  }
  return 3;
}
