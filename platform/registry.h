// Machine-wide keys in the style of the Windows registry (HKEY_LOCAL_MACHINE):
// here each key is one small JSON file of named values under the machine data
// folder ($ProgramData when set, else /var/lib).
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace ost::registry {

// The machine data folder: "ProgramData" when set and not empty, else /var/lib.
std::string machineDataDir();
// The file that holds a key, e.g. "SOFTWARE\Microsoft\...\Uninstall\Ostrevan".
std::string keyFile(const std::string& key);

// Sets one value, creating the key when missing.
Error setString(const std::string& key, const std::string& name, const std::string& value);
Error setDword(const std::string& key, const std::string& name, std::uint32_t value);
// Reads a string value; an error when the key or the value is missing or not a string.
Error getString(const std::string& key, const std::string& name, std::string& out);
// Deletes a key with its values; fine when it does not exist.
Error deleteKey(const std::string& key);

}  // namespace ost::registry
