// Manifests and install markers. Two decoders read them (simdjson for speed,
// the general one for every other record): on every input they must agree,
// errors included, on the text of the error and on what they filled in. A
// decoded manifest written back (as a record or as a marker) reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "patcher/api/api.h"
#include "patcher/api/json_util.h"

using namespace ost;
using namespace ost::patcher;

namespace {

// A manifest with every field set, to see that both decoders leave alone
// what the input does not name.
Manifest prefilled() {
  Manifest m;
  m.version = "0.9";
  m.exe = "bin/old";
  m.files = {File{"old/file", 5, std::string(64, 'a')}};
  m.filesNull = false;
  Time::Parse("2020-02-03T04:05:06.7+01:00", m.created);
  return m;
}

std::string shown(const Manifest& m) { return encode(m) + (m.filesNull ? " (files null)" : ""); }

void agree(std::string_view text, bool reply, const Manifest& start) {
  Manifest fast = start, general = start;
  Error fastErr = reply ? decodeReply(text, fast) : decode(text, fast);
  Json j;
  Error generalErr = parseJson(text, j, !reply);
  if (!generalErr) generalErr = decodeValue(j, general);
  FUZZ_CHECK(fastErr.text() == generalErr.text() && shown(fast) == shown(general),
             format("input %q (%s)\nfast:    %s\n         %s\ngeneral: %s\n         %s", text,
                    reply ? "reply" : "record", fastErr.text(), shown(fast), generalErr.text(), shown(general)));
  if (fastErr) return;

  (void)fast.Size();  // sizes from a server: the sum must not overflow
  for (const std::string& written : {encode(fast), encodeMarker(fast)}) {
    Manifest again = start;
    Error err = decode(written, again);
    FUZZ_CHECK(!err && shown(again) == shown(fast),
               format("input %q\nwritten %q\nread back: %s %s", text, written, err.text(), shown(again)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const Manifest filled = prefilled();
  for (bool reply : {false, true}) {
    agree(text, reply, Manifest{});
    agree(text, reply, filled);
  }
  return 0;
}
