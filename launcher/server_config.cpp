// The game's server configuration: the channel's text copied into the game
// folder, naming the channel's certificate when it carries one.
#include "launcher/app.h"
#include "launcher/paths.h"
#include "platform/folder.h"

namespace ost::launcher {

Error writeServerConfig(const std::string& folder, const patcher::Channel& ch) {
  // Both files replace whatever stands under their names (a link included)
  // in one rename, with the bits 0644 whatever the creation mask says.
  files::Folder dir;
  if (Error err = files::Folder::open(folder, dir)) return err;
  std::string text = ch.server_config;
  if (!ch.ca_cert.empty()) {
    const std::string certFile = join({folder, "cert.pem"});
    // The configuration is written only once the certificate it names is in place.
    if (Error err = dir.writeAtomic("cert.pem", ch.ca_cert, 0644, false)) return err;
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
  return dir.writeAtomic("server_config.cfg", text, 0644, false);
}

}  // namespace ost::launcher
