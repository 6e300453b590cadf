#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "platform/files.h"
#include "platform/folder.h"
#include "platform/registry.h"

namespace ost::registry {

namespace {

using Json = nlohmann::ordered_json;

// Writers in one process take turns; the file itself is replaced by rename.
std::mutex writeMu;

Error load(const std::string& key, Json& out) {
  std::string text;
  if (Error err = files::readFile(keyFile(key), text)) return err;
  out = Json::parse(text, nullptr, false);
  if (!out.is_object()) return Error::New(format("registry key %s is damaged", key));
  return {};
}

Error store(const std::string& key, const Json& values) {
  const std::string path = keyFile(key);
  const size_t slash = path.find_last_of('/');
  // Written whole under a unique name created exclusively, flushed, then
  // renamed: a reader sees the old values or the new, never a part.
  files::Folder dir;
  if (Error err = files::Folder::open(path.substr(0, slash), dir, true, 0755)) return err;
  return dir.writeAtomic(path.substr(slash + 1), values.dump(1), 0644, true);
}

template <class V>
Error set(const std::string& key, const std::string& name, const V& value) {
  std::lock_guard lock(writeMu);
  Json values = Json::object();
  if (load(key, values)) values = Json::object();
  values[name] = value;
  return store(key, values);
}

}  // namespace

std::string machineDataDir() {
  const char* pd = std::getenv("ProgramData");
  if (pd && *pd) return pd;
  return "/var/lib";
}

std::string keyFile(const std::string& key) {
  std::string rel = key;
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return machineDataDir() + "/ostrevan-registry/HKEY_LOCAL_MACHINE/" + rel + ".json";
}

Error setString(const std::string& key, const std::string& name, const std::string& value) {
  return set(key, name, value);
}

Error setDword(const std::string& key, const std::string& name, std::uint32_t value) {
  return set(key, name, value);
}

Error getString(const std::string& key, const std::string& name, std::string& out) {
  out.clear();
  Json values;
  if (Error err = load(key, values)) return err;
  auto it = values.find(name);
  if (it == values.end() || !it->is_string())
    return Error::New(format("registry key %s has no string value %s", key, name));
  out = it->get<std::string>();
  return {};
}

Error deleteKey(const std::string& key) {
  const std::string path = keyFile(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return files::pathError("remove", path, errno);
  return {};
}

}  // namespace ost::registry
