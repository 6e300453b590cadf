/*
 * Reads a request body piece by piece through httplib's content reader and gives up once it would
 * pass the limit.
 */
#include "tools/devserver/request_body.h"

#include <strings.h>

namespace ost::devserver {

bool hasBody(const httplib::Request& req) {
  return req.has_header("Content-Length") ||
         strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

BodyRead readSmallBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                       std::string& out) {
  out.clear();
  if (!hasBody(req)) return BodyRead::Ok;
  // Returning false makes the reader fail as well, so this flag tells an oversized body from a
  // broken transfer.
  bool tooLarge = false;
  bool ok = reader([&](const char* data, size_t n) {
    if (out.size() + n > limit) {
      tooLarge = true;
      return false;
    }
    out.append(data, n);
    return true;
  });
  if (tooLarge) return BodyRead::TooLarge;
  return ok ? BodyRead::Ok : BodyRead::Failed;
}

}  // namespace ost::devserver
