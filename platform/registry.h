// Machine-wide keys of the registry under HKEY_LOCAL_MACHINE, named as there
// ("SOFTWARE\Microsoft\...\Uninstall\Ostrevan"). On Windows the registry
// itself (registry_windows.cpp); on Linux each key is one small JSON file of
// named values under the machine data folder ($ProgramData when set, else
// /var/lib, registry_linux.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace ost::registry {

#ifndef _WIN32  // where the Linux stand-in keeps its files
// The machine data folder: "ProgramData" when set and not empty, else /var/lib.
std::string machineDataDir();
// The file that holds a key, e.g. "SOFTWARE\Microsoft\...\Uninstall\Ostrevan".
std::string keyFile(const std::string& key);
#endif

// Sets one value, creating the key when missing.
Error setString(const std::string& key, const std::string& name, const std::string& value);
Error setDword(const std::string& key, const std::string& name, std::uint32_t value);
// Reads a string value; an error when the key or the value is missing or not
// a string. On Windows a REG_EXPAND_SZ value is a string too, read unexpanded.
Error getString(const std::string& key, const std::string& name, std::string& out);
// Deletes a key with its values; fine when it does not exist.
Error deleteKey(const std::string& key);

}  // namespace ost::registry
