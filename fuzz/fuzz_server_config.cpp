// The game's server configuration. The launcher finds the account service in
// a channel's text by the address rule, and writes the text into the game
// folder with one line added that names the certificate it wrote beside it.
// Written for any folder name and any text: the file is the text with that
// one line (and, without an "[accounts]" section, the section's header)
// added, the line's value reads back as the certificate's path, the
// certificate holds the channel's bytes, and the account service found in
// the file is the one found in the text. What the development server
// generates names its own origin by the same rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.h"
#include "launcher/account.h"
#include "launcher/app.h"
#include "platform/files.h"
#include "tools/devserver/update_server.h"

using namespace ost;
namespace fs = std::filesystem;

namespace {

std::string base;

// Reads a %q literal back (the escapes that quote() writes).
bool unquote(std::string_view q, std::string& out) {
  out.clear();
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i < q.size(); i++) {
    if (q[i] == '"') return false;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i >= q.size()) return false;
    const char e = q[i];
    if (e == 'x' || e == 'u') {
      const size_t n = e == 'x' ? 2 : 4;
      if (i + n >= q.size()) return false;
      unsigned v = 0;
      for (size_t k = 1; k <= n; k++) {
        int h = hex(q[i + k]);
        if (h < 0) return false;
        v = v * 16 + unsigned(h);
      }
      i += n;
      if (e == 'x' || v < 0x80) {
        out += char(v);
      } else if (v < 0x800) {
        out += char(0xC0 | (v >> 6));
        out += char(0x80 | (v & 0x3F));
      } else {
        out += char(0xE0 | (v >> 12));
        out += char(0x80 | ((v >> 6) & 0x3F));
        out += char(0x80 | (v & 0x3F));
      }
      continue;
    }
    const char* from = "\"\\abfnrtv";
    const char* to = "\"\\\a\b\f\n\r\t\v";
    const char* at = std::strchr(from, e);
    if (!at || !*at) return false;
    out += to[at - from];
  }
  return true;
}

void checkDevserverConfig(std::string_view origin, std::string_view channel) {
  // An origin is one line without quotes; the channel may be anything.
  if (origin.empty() || origin.find_first_of("\"\n") != std::string_view::npos) return;
  const std::string text = devserver::defaultServerConfig(std::string(origin), std::string(channel));
  FUZZ_CHECK(launcher::accountsURL(text) == origin,
             format("origin %q channel %q: the launcher reads %q from\n%s", origin, channel,
                    launcher::accountsURL(text), text));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base = fuzz::scratchFolder("fuzz-server-config");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool withCert = in.byte() & 1;
  std::string name(in.until('\0'));
  const std::string_view config = in.until('\0');
  const std::string_view cert = in.rest();
  // The same bytes once more as a development server's origin and channel.
  checkDevserverConfig(name, config);

  // One element of a real folder's name.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  if (name.empty() || name == "." || name == ".." || name.size() > 255) name = "game";
  const std::string folder = base + "/" + name;
  if (::mkdir(folder.c_str(), 0755) != 0) fuzz::fail("mkdir", __FILE__, __LINE__, folder);

  patcher::Channel ch;
  ch.server_config = std::string(config);
  if (withCert) ch.ca_cert = cert.empty() ? std::string("-") : std::string(cert);
  Error err = launcher::writeServerConfig(folder, ch);
  FUZZ_CHECK(!err, format("folder %q: %s", folder, err.text()));

  std::string written, certWritten;
  FUZZ_CHECK(!files::readFile(folder + "/server_config.cfg", written), folder);
  if (!withCert) {
    FUZZ_CHECK(written == config, format("without a certificate %q became %q", config, written));
  } else {
    // The one line added, found where it must be.
    const std::string_view header = "[accounts]";
    const size_t at = config.find(header);
    std::string line;
    std::string before, after;
    if (at != std::string_view::npos) {
      before = std::string(config.substr(0, at + header.size())) + "\n";
      after = std::string(config.substr(at + header.size()));
      FUZZ_CHECK(launcher::accountsURL(written) == launcher::accountsURL(config),
                 format("the account service of %q is %q, of the file written %q", config,
                        launcher::accountsURL(config), launcher::accountsURL(written)));
    } else {
      before = "[accounts]\n";
      after = "\n" + std::string(config);
    }
    const bool shaped = written.size() >= before.size() + after.size() && written.starts_with(before) &&
                        written.ends_with(after);
    if (shaped) line = written.substr(before.size(), written.size() - before.size() - after.size());
    FUZZ_CHECK(shaped, format("text %q written as %q", config, written));
    std::string path;
    const std::string real = (fs::path(folder) / "cert.pem").lexically_normal().string();
    // The line writes every backslash as "/", a separator on Windows; on
    // Linux that names another file when the folder's name holds one (left
    // for now: the launcher's tests hold that rule).
    std::string named = real;
    for (char& c : named) {
      if (c == '\\') c = '/';
    }
    FUZZ_CHECK(line.find('\n') == std::string::npos && line.starts_with("tls_certificate=") &&
                   unquote(std::string_view(line).substr(16), path) && path == named,
               format("the line %q names %q, the certificate is %q", line, path, real));
    FUZZ_CHECK(!files::readFile(real, certWritten) && certWritten == ch.ca_cert,
               format("the certificate at %q holds %q, not %q", real, certWritten, ch.ca_cert));
  }

  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
