// Machine-wide keys through the registry API, under HKEY_LOCAL_MACHINE in its
// 64-bit view: a 32-bit build would otherwise land in WOW6432Node, where the
// system's list of installed apps does not look for a 64-bit program.
// Names and texts are UTF-8 here and UTF-16 at the call.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/text_windows.h"
#include "platform/registry.h"

namespace ost::registry {

namespace {

using win::narrow;
using win::widen;

// The system's text for a registry status, with its number.
std::string statusText(LSTATUS status) {
  return format("%s (error %d)", win::systemMessage(DWORD(status)), std::int64_t(status));
}

Error keyError(std::string_view op, const std::string& key, LSTATUS status) {
  return Error::New(format("registry: %s HKEY_LOCAL_MACHINE\\%s: %s", op, key, statusText(status)));
}

// An open key, closed on every way out.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) ::RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Creates the key when missing; open only to set values.
Error openForSetting(const std::string& key, Key& k) {
  const LSTATUS st = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, k.out(), nullptr);
  if (st != ERROR_SUCCESS) return keyError("create", key, st);
  return {};
}

Error setValue(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size) {
  Key k;
  if (Error err = openForSetting(key, k)) return err;
  const LSTATUS st =
      ::RegSetValueExW(k.get(), widen(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
  if (st != ERROR_SUCCESS) return keyError(format("set %s in", name), key, st);
  return {};
}

}  // namespace

Error setString(const std::string& key, const std::string& name, const std::string& value) {
  const std::wstring w = widen(value);
  // REG_SZ holds its terminating NUL, counted in bytes.
  const size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  if (bytes > MAXDWORD) return Error::New(format("registry: the value %s is too large", name));
  return setValue(key, name, REG_SZ, w.c_str(), DWORD(bytes));
}

Error setDword(const std::string& key, const std::string& name, std::uint32_t value) {
  const DWORD v = value;
  return setValue(key, name, REG_DWORD, &v, sizeof v);
}

Error getString(const std::string& key, const std::string& name, std::string& out) {
  out.clear();
  Key k;
  LSTATUS st = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(key).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, k.out());
  if (st != ERROR_SUCCESS) return keyError("open", key, st);
  const std::wstring wname = widen(name);
  // The value may grow between asking its size and reading it: ask again then.
  std::vector<BYTE> data(256);
  DWORD type = 0;
  for (;;) {
    DWORD size = DWORD(data.size());
    st = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, data.data(), &size);
    if (st == ERROR_MORE_DATA) {
      data.resize(size_t(size) + sizeof(wchar_t));
      continue;
    }
    if (st != ERROR_SUCCESS) return keyError(format("read %s of", name), key, st);
    data.resize(size);
    break;
  }
  // REG_EXPAND_SZ is a string too; it is returned as stored, unexpanded.
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    return Error::New(format("registry: the value %s of HKEY_LOCAL_MACHINE\\%s is not a string", name, key));
  // Stored data need not end with its NUL, nor hold a whole number of
  // characters; the text ends at the first NUL, as the system reads it.
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  text.resize(std::wcslen(text.c_str()));
  out = narrow(text);
  return {};
}

Error deleteKey(const std::string& key) {
  // The key with its values; a key with subkeys of its own is refused by
  // the system and left whole.
  const LSTATUS st = ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, widen(key).c_str(), KEY_WOW64_64KEY, 0);
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return keyError("delete", key, st);
  return {};
}

}  // namespace ost::registry
