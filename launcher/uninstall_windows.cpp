// Which install roots the uninstaller may delete on Windows: never the root
// of a drive or share, a folder of the system, a user's profile, or one that
// holds any of these; only a real folder (no link or junction on its way)
// marked as an install of ours. Names compare as Windows compares them,
// ignoring case.
#include <windows.h>
#include <knownfolders.h>

#include <string>
#include <vector>

#include "launcher/app.h"
#include "launcher/paths.h"
#include "launcher/paths_windows.h"
#include "launcher/setup.h"
#include "platform/files.h"
#include "platform/folder.h"

namespace ost::launcher {

namespace {

// Folders of the system and of every user: a root may be none of them and
// hold none of them. Their deeper folders stay possible roots
// (C:\Program Files\Ostrevan).
std::vector<std::string> protectedFolders() {
  std::vector<std::string> out;
  auto add = [&](const std::string& folder) {
    if (!rootOf(folder).empty()) out.push_back(clean(folder));
  };
  for (const GUID* id : {&FOLDERID_Windows, &FOLDERID_System, &FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86,
                         &FOLDERID_ProgramFilesCommon, &FOLDERID_ProgramFilesCommonX86, &FOLDERID_ProgramData,
                         &FOLDERID_UserProfiles, &FOLDERID_Public, &FOLDERID_PublicDesktop, &FOLDERID_CommonPrograms,
                         &FOLDERID_CommonStartMenu, &FOLDERID_Profile, &FOLDERID_LocalAppData, &FOLDERID_RoamingAppData,
                         &FOLDERID_Desktop, &FOLDERID_Documents, &FOLDERID_Downloads})
    add(knownFolder(*id));
  for (const char* name : {"SystemRoot", "windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432",
                           "CommonProgramFiles", "ProgramData", "ALLUSERSPROFILE", "PUBLIC", "USERPROFILE",
                           "LOCALAPPDATA", "APPDATA", "TEMP", "TMP"})
    add(env(name));
  // Every profile of the machine, not only this user's.
  const std::string profiles = knownFolder(FOLDERID_UserProfiles);
  files::Folder dir;
  std::vector<std::string> names;
  if (!profiles.empty() && !files::Folder::open(profiles, dir) && !dir.list(names)) {
    for (const std::string& name : names) add(join({profiles, name}));
  }
  return out;
}

// Every element of the absolute `path` exists and is a folder, none a link
// or junction: the path is the real place, and the removal cannot be
// steered elsewhere through a link that is there now.
bool realFolder(const std::string& path, std::string& why) {
  const std::string root = rootOf(path);
  size_t at = root.size();
  while (at < path.size()) {
    size_t next = path.find('\\', at);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(0, next);
    files::Info info;
    if (files::infoOf(part, info)) {
      why = part + " does not exist";
      return false;
    }
    if (info.isLink()) {
      why = part + " is a symbolic link or junction";
      return false;
    }
    if (!info.isFolder()) {
      why = part + " is not a folder";
      return false;
    }
    at = next + 1;
  }
  return true;
}

}  // namespace

bool safeRootToDelete(const std::string& cleaned, std::string& why) {
  const std::string root = rootOf(cleaned);
  // A relative root would be taken from wherever the elevated copy runs.
  if (root.empty()) {
    why = "not an absolute path";
    return false;
  }
  if (samePath(cleaned, clean(root))) {
    why = "the root of a drive or share";
    return false;
  }
  const std::vector<std::string> folders = protectedFolders();
  // Being one is said before holding one (the Windows folder holds System32).
  for (const std::string& folder : folders) {
    if (samePath(folder, cleaned) || (within(cleaned, folder) && within(folder, cleaned))) {
      why = "a folder of the system or of a user (" + folder + ")";
      return false;
    }
  }
  for (const std::string& folder : folders) {
    if (within(folder, cleaned)) {
      why = "holds " + folder;
      return false;
    }
  }
  if (!realFolder(cleaned, why)) return false;
  // Ours only when the install says so itself, or the machine's entry does.
  if (samePath(markedRoot(cleaned), cleaned)) return true;
  const std::string registered = registeredRoot();
  if (!registered.empty() && samePath(clean(registered), cleaned)) return true;
  why = "no install of Ostrevan is marked there";
  return false;
}

}  // namespace ost::launcher
