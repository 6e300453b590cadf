// The game's server configuration: the channel's text copied into the game
// folder, naming the channel's certificate when it carries one.
#include <sys/stat.h>

#include <filesystem>

#include "launcher/app.h"
#include "platform/files.h"

namespace ost::launcher {

namespace {

std::string joinPath(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).lexically_normal().string();
}

// Written whole in place; the bits are 0644 whatever the umask or an older
// file had. Failing to set them does not undo a write that succeeded.
Error writeReadable(const std::string& path, std::string_view data) {
  if (Error err = files::writeFile(path, data, 0644)) return err;
  ::chmod(path.c_str(), 0644);
  return {};
}

}  // namespace

Error writeServerConfig(const std::string& folder, const patcher::Channel& ch) {
  std::string text = ch.server_config;
  if (!ch.ca_cert.empty()) {
    const std::string certFile = joinPath(folder, "cert.pem");
    // The configuration is written only once the certificate it names is in place.
    if (Error err = writeReadable(certFile, ch.ca_cert)) return err;
    std::string path = certFile;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    const std::string line = "tls_certificate=" + quote(path);
    const std::string header = "[accounts]";
    size_t at = text.find(header);
    if (at != std::string::npos) text.insert(at + header.size(), "\n" + line);
    else text = header + "\n" + line + "\n" + text;
  }
  return writeReadable(joinPath(folder, "server_config.cfg"), text);
}

}  // namespace ost::launcher
