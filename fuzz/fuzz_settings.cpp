// The settings file ("launcher.json"): what decodes writes back to a file
// that decodes to the same settings; a text that is not a JSON object leaves
// the settings as they were; and any settings written read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "launcher/app.h"

using namespace ost;
using namespace ost::launcher;

namespace {

bool same(const Settings& a, const Settings& b) {
  return a.Channel == b.Channel && a.Username == b.Username && a.Remember == b.Remember &&
         a.InstallRoot == b.InstallRoot;
}

std::string shown(const Settings& s) {
  return format("channel %q username %q remember %q install_root %q", s.Channel, s.Username, s.Remember,
                s.InstallRoot);
}

void writtenReadsBack(const Settings& s, std::string_view from) {
  const std::string file = encodeSettings(s);
  Settings back;
  FUZZ_CHECK(decodeSettings(file, back) && same(back, s),
             format("input %q\nsettings  %s\nfile      %s\nread back %s", from, shown(s), file, shown(back)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input as a settings file, read over the defaults and over settings with every key set.
  Settings full;
  full.Channel = "test";
  full.Username = "name";
  full.Remember = "token";
  full.InstallRoot = "/games/Ostrevan";
  for (const Settings& start : {Settings{}, full}) {
    Settings s = start;
    if (!decodeSettings(text, s)) {
      FUZZ_CHECK(same(s, start), format("input %q refused but changed the settings to %s", text, shown(s)));
      continue;
    }
    writtenReadsBack(s, text);
  }

  // The input as settings: four values separated by NUL bytes. JSON carries
  // only Unicode text, so values that are not UTF-8 are left out here.
  fuzz::Input in(data, size);
  Settings s;
  s.Channel = std::string(in.until('\0'));
  s.Username = std::string(in.until('\0'));
  s.Remember = std::string(in.until('\0'));
  s.InstallRoot = std::string(in.rest());
  if (fuzz::validUTF8(s.Channel) && fuzz::validUTF8(s.Username) && fuzz::validUTF8(s.Remember) &&
      fuzz::validUTF8(s.InstallRoot))
    writtenReadsBack(s, text);
  return 0;
}
