// Channel records, launcher records and the server's status: what decodes
// writes back to text that decodes the same, and a reply (text after the
// value ignored) reads a whole record exactly as the strict reader does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "patcher/api/api.h"

using namespace ost;
using namespace ost::patcher;

namespace {

template <class Record>
void roundTrip(std::string_view text) {
  Record strict, reply;
  Error err = decode(text, strict);
  Error replyErr = decodeReply(text, reply);
  if (!err) {
    FUZZ_CHECK(!replyErr && encode(reply) == encode(strict),
               format("input %q\nstrict: %s\nreply:  %s %s", text, encode(strict), replyErr.text(), encode(reply)));
  }
  for (const Record* r : {&strict, &reply}) {
    if ((r == &strict ? err : replyErr)) continue;
    const std::string written = encode(*r);
    Record again;
    Error againErr = decode(written, again);
    FUZZ_CHECK(!againErr && encode(again) == written,
               format("input %q\nwritten   %s\nread back %s %s", text, written, againErr.text(), encode(again)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<Channel>(text);
  roundTrip<Launcher>(text);
  roundTrip<Status>(text);
  return 0;
}
