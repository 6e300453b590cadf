// The development server's small request bodies, delivered in pieces of any
// size: a body within the limit arrives whole and unchanged, one past it is
// "too large" (never more than the limit kept), a reader that fails is a
// failure, and a request that declares no body reads as empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/devserver/request_body.h"

using namespace ost;
using namespace ost::devserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t limit = in.byte();
  const std::uint8_t flags = in.byte();
  // Piece sizes, then the body itself.
  std::vector<size_t> pieces;
  for (std::uint8_t n = in.byte() % 8; n > 0; n--) pieces.push_back(size_t(in.byte()) + 1);
  const std::string body(in.rest());

  httplib::Request req;
  if (flags & 1) req.headers.emplace("Content-Length", std::to_string(body.size()));
  if (flags & 2) req.headers.emplace("Transfer-Encoding", (flags & 4) ? "Chunked" : "chunked");
  const bool failing = flags & 8;

  size_t delivered = 0;
  bool stopped = false;
  httplib::ContentReader reader(
      [&](httplib::ContentReceiver receive) {
        size_t pos = 0, k = 0;
        while (pos < body.size()) {
          size_t n = pieces.empty() ? body.size() : std::min(body.size() - pos, pieces[k++ % pieces.size()]);
          if (!receive(body.data() + pos, n)) {
            stopped = true;
            return false;
          }
          pos += n;
          delivered = pos;
        }
        return !failing;
      },
      [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });

  std::string out = "left over";
  const BodyRead r = readSmallBody(req, reader, limit, out);
  const std::string what = format("limit %d flags %d body %q: result %d, read %q", limit, flags, body, int(r), out);
  FUZZ_CHECK(out.size() <= limit, what);
  if (!hasBody(req)) {
    FUZZ_CHECK(r == BodyRead::Ok && out.empty(), what);
    return 0;
  }
  if (body.size() > limit) {
    FUZZ_CHECK(r == BodyRead::TooLarge && stopped && out == body.substr(0, out.size()), what);
  } else if (failing) {
    FUZZ_CHECK(r == BodyRead::Failed, what);
  } else {
    FUZZ_CHECK(r == BodyRead::Ok && out == body && delivered == body.size(), what);
  }
  return 0;
}
