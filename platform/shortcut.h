// Shortcuts of the Windows shell (.lnk files), made by the shell's own link
// object: no script text is built from the paths. Written like every file
// of a shared folder: a unique temporary name created exclusively, renamed
// over the shortcut, so a link planted under the name is replaced, never
// followed. The Windows build implements this (shortcut_windows.cpp); Linux
// writes freedesktop entries instead.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/folder.h"

namespace ost::shortcuts {

// What a shortcut starts and how it looks; paths are UTF-8.
struct Shortcut {
  std::string target;         // the program
  std::string arguments;      // its command line after the program; may be empty
  std::string workingFolder;  // where it starts
  std::string iconPath;       // the file holding the icon, and the icon's index in it
  int iconIndex = 0;
  std::string description;    // the tip the shell shows
};

// Writes (or replaces) the shortcut `name` in the open folder `dir`.
Error writeShortcut(const files::Folder& dir, const std::string& name, const Shortcut& s);
// The same for a shortcut given by its whole path; its folder must exist.
Error writeShortcut(const std::string& lnkPath, const Shortcut& s);
// Reads a shortcut back (a link at its name is refused, not followed).
Error readShortcut(const std::string& lnkPath, Shortcut& out);

}  // namespace ost::shortcuts
