// Path and environment helpers that the launcher's parts share.
#pragma once

#include <initializer_list>
#include <string>

namespace ost::launcher {

// The product's folder name: of the install root, of the home folder under its base.
inline constexpr const char* kProductFolder = "Ostrevan";

// An environment variable's value; "" when unset.
std::string env(const char* name);
// Without redundant separators, dot elements or a trailing separator.
std::string clean(const std::string& path);
// Joins and cleans.
std::string join(std::initializer_list<std::string> parts);
// The folder part of a path ("." for a bare name).
std::string dirOf(const std::string& path);
// The parent of the cleaned path, and its last element.
std::string parentOf(const std::string& path);
std::string lastElement(const std::string& path);
// Case-insensitive comparison of names: ASCII letters on Linux, the
// system's own case folding on Windows, where file names compare that way.
bool equalFold(const std::string& a, const std::string& b);
// Whether two cleaned paths name the same place as the system compares
// them: byte for byte on Linux, ignoring case on Windows.
bool samePath(const std::string& a, const std::string& b);
// A path's form for case-blind searches in it: lower-case ASCII on Linux,
// the system's case folding on Windows.
std::string foldPath(const std::string& path);
bool exists(const std::string& path);
// The user's cache folder (the local application data); "" when it cannot be found.
std::string userCacheDir();
// The user's home folder (the profile folder on Windows); "" when unknown.
std::string userHomeDir();
// The machine's folder for programs: "ProgramFiles" when set, else (on
// Windows) the system's own; "" when there is none.
std::string programFilesDir();
// Removes a folder with everything in it, without following links; failures are ignored.
void removeTree(const std::string& path);
// Whether two existing paths lead to the same folder (links followed).
bool sameFolder(const std::string& a, const std::string& b);
// Whether `path` is `folder` or lies inside it, after links are resolved as
// far as the path exists.
bool within(const std::string& path, const std::string& folder);

}  // namespace ost::launcher
