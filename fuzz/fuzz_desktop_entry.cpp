// Menu and desktop entries. Written for a launcher in a folder of any name
// (and any argument), an entry read back through GLib's key-file parser, the
// way the desktop reads it, gives the values written: the name, the working
// folder, the icon, and an Exec line that, its field codes expanded and
// split as GLib splits it, starts exactly the launcher with that argument.
// Entries hold UTF-8 text only, so names that are not UTF-8 are left out.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "launcher/paths.h"
#include "launcher/app.h"
#include "launcher/setup.h"
#include "platform/files.h"
#include "platform/folder.h"

using namespace ost;
using namespace ost::launcher;

namespace {

std::string base;

std::string keyValue(GKeyFile* kf, const char* key, std::string& why) {
  GError* err = nullptr;
  gchar* v = g_key_file_get_string(kf, "Desktop Entry", key, &err);
  if (!v) {
    why = std::string(key) + ": " + (err ? err->message : "missing");
    if (err) g_error_free(err);
    return "";
  }
  std::string out(v);
  g_free(v);
  return out;
}

// The command line GLib starts for an Exec value with no files: field codes
// expanded ("%%" is a percent sign; this entry must hold no other), then
// split by g_shell_parse_argv.
bool execArgv(const std::string& exec, std::vector<std::string>& argv, std::string& why) {
  std::string line;
  for (size_t i = 0; i < exec.size(); i++) {
    if (exec[i] == '%' && i + 1 < exec.size()) {
      if (exec[i + 1] != '%') {
        why = "field code %" + std::string(1, exec[i + 1]);
        return false;
      }
      line += '%';
      i++;
      continue;
    }
    line += exec[i];
  }
  gint argc = 0;
  gchar** v = nullptr;
  GError* err = nullptr;
  if (!g_shell_parse_argv(line.c_str(), &argc, &v, &err)) {
    why = err ? err->message : "g_shell_parse_argv failed";
    if (err) g_error_free(err);
    return false;
  }
  argv.assign(v, v + argc);
  g_strfreev(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base = fuzz::scratchFolder("fuzz-desktop-entry");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool uninstall = in.byte() & 1;
  const std::string name(in.until('\0'));
  const std::string argument(in.rest());
  if (argument.find('\0') != std::string::npos || !fuzz::validUTF8(name) || !fuzz::validUTF8(argument)) return 0;

  const std::string target = base + "/" + name + "/Launcher/" + kExeName;
  const char* file = uninstall ? kUninstallShortcutName : kShortcutName;
  files::Folder dir;
  FUZZ_CHECK(!files::Folder::open(base, dir), base);
  Error err = shortcut(dir, file, target, argument);
  FUZZ_CHECK(!err, format("target %q: %s", target, err.text()));

  std::string text;
  FUZZ_CHECK(!files::readFile(base + "/" + file, text), file);
  GKeyFile* kf = g_key_file_new();
  GError* gerr = nullptr;
  const bool loaded = g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, &gerr);
  std::string why = gerr ? gerr->message : "";
  if (gerr) g_error_free(gerr);
  FUZZ_CHECK(loaded, format("target %q: GLib refuses the entry (%s):\n%s", target, why, text));

  const std::string wantName = std::string(file).substr(0, std::string(file).size() - 8);
  const std::string workDir = dirOf(target);
  struct Want {
    const char* key;
    std::string value;
  };
  const Want wants[] = {{"Type", "Application"}, {"Name", wantName}, {"Path", workDir}, {"Icon", iconFile(workDir)}};
  for (const Want& w : wants) {
    const std::string got = keyValue(kf, w.key, why);
    FUZZ_CHECK(got == w.value, format("target %q: %s reads %q, not %q (%s)\n%s", target, w.key, got, w.value, why, text));
  }

  std::vector<std::string> argv, wantArgv = {target};
  if (!argument.empty()) wantArgv.push_back(argument);
  const std::string exec = keyValue(kf, "Exec", why);
  const bool split = why.empty() && execArgv(exec, argv, why);
  FUZZ_CHECK(split && argv == wantArgv,
             format("target %q argument %q: Exec %q starts %d words (%s)\n%s", target, argument, exec, argv.size(),
                    why, text));
  g_key_file_free(kf);
  return 0;
}
