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
// ASCII case-insensitive comparison, as the system compares its file names.
bool equalFold(const std::string& a, const std::string& b);
bool exists(const std::string& path);
// The user's cache folder (the local application data); "" when it cannot be found.
std::string userCacheDir();

}  // namespace ost::launcher
