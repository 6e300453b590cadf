// RFC 3339 times as the records carry them: a time that parses prints as a
// text that parses to the same instant, zone offset and fraction, and that
// printed text is already in its shortest form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "patcher/api/api.h"

using namespace ost;
using namespace ost::patcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Time t;
  if (!Time::Parse(text, t)) return 0;
  FUZZ_CHECK(t.nanos >= 0 && t.nanos < 1000000000 && t.offset > -86400 && t.offset < 86400,
             format("input %q: nanos %d offset %d", text, t.nanos, t.offset));
  const std::string printed = t.format();
  Time again;
  FUZZ_CHECK(Time::Parse(printed, again) && again == t,
             format("input %q printed %q, read back unix %d nanos %d offset %d (was %d %d %d)", text, printed,
                    again.unix, again.nanos, again.offset, t.unix, t.nanos, t.offset));
  FUZZ_CHECK(again.format() == printed, format("input %q printed %q then %q", text, printed, again.format()));
  return 0;
}
