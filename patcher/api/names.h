// How the file system of a game folder tells names apart, and which names a
// build may hold: the rules a sync compares paths by and publishing checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/api/api.h"
#include "platform/folder.h"
#include "platform/os.h"

namespace ost::patcher {

// How a file system compares names: NTFS finds a name in any letter case
// (through its table of upper-case letters), Linux file systems byte by byte.
enum class NameCase { Exact, Ignore };
inline constexpr NameCase kPlatformNameCase = kWindows ? NameCase::Ignore : NameCase::Exact;
// Whether the names of a game folder must be ones Windows can hold.
inline constexpr bool kPlatformWindowsNames = kPlatformNameCase == NameCase::Ignore;

// UTF-8 text with every letter of the Basic Multilingual Plane replaced by its
// simple upper case (Unicode's, which NTFS's table follows); characters
// beyond the plane and bytes that are not UTF-8 stay as they are.
std::string UpcaseName(std::string_view utf8);
// What a file system finds a path by: the path itself, or its upper case.
std::string PathKey(std::string_view path, NameCase names);

// A sync writes each file first as its name, a dot, Folder::kTempLetters
// letters and this suffix.
inline constexpr std::string_view kDownloadSuffix = ".download";
inline constexpr size_t kTempNameExtra = 1 + files::Folder::kTempLetters + kDownloadSuffix.size();
// The longest name (one element of a path) a build may hold: 255 bytes, what
// Linux file systems take (NTFS takes 255 UTF-16 units, never more than the
// bytes of the same UTF-8), less what the temporary name adds.
inline constexpr size_t kMaxNameBytes = 255 - kTempNameExtra;
// The longest manifest path.
inline constexpr size_t kMaxPathBytes = 240;

// What keeps a manifest path from being written below a game folder, in the
// words of a sentence ("" when nothing does: ValidPath is true).
std::string PathProblem(std::string_view path);
// What keeps Windows from holding a path as it stands ("" when nothing
// does): an element that names a device (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-9 and LPT0-9 with the superscript digits, whatever follows a
// dot), that ends in a dot or a blank (Windows drops them, so the file would
// land under another name), or that holds one of <>:"|?* or a control character.
std::string WindowsNameProblem(std::string_view path);

// The first two paths of a build that are one file or folder where names are
// compared as `names` does (a file and a folder too): empty when there are none.
// With NameCase::Exact only paths listed twice are.
std::pair<std::string, std::string> SamePlace(const std::vector<File>& files, NameCase names);

// How a new build's paths meet those of the build a folder holds, with names
// compared as `names` does.
struct PathChanges {
  // Entries of the installed build no entry of the new one names: their files go.
  std::vector<size_t> stale;
  // Entries of the new build whose path, or a folder of it, the installed
  // build spelled in other letters: renamed on disk to the new spelling.
  std::vector<size_t> recased;
};
PathChanges ComparePaths(const std::vector<File>& installed, const std::vector<File>& build, NameCase names);

}  // namespace ost::patcher
