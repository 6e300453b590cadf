// The start of the process: what must happen before anything else runs.
#pragma once

#include <string>
#include <vector>

namespace ost::program {

// Limits where the system loads libraries from to its own folder (Windows:
// the installer runs from Downloads, where any winhttp.dll or version.dll
// may lie beside it, and the program's folder is searched first otherwise);
// nothing on Linux. Call first thing in main.
void limitLibrarySearch();
// The program's arguments, without its name, as UTF-8 (on Windows from the
// wide command line: the narrow argv holds only what the ANSI code page can).
std::vector<std::string> arguments(int argc, char** argv);
// An environment variable as UTF-8 (on Windows from the wide environment:
// getenv gives the ANSI code page's reading, and paths may hold any letter);
// "" when unset.
std::string env(const char* name);

}  // namespace ost::program
