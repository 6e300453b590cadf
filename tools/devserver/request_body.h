// Reading small request bodies, shared by the devserver's routes.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace ost::devserver {

// Whether the request declares a body (a length, or chunked encoding).
bool hasBody(const httplib::Request& req);

enum class BodyRead { Ok, TooLarge, Failed };

// Reads the whole body into `out`, at most `limit` bytes.
BodyRead readSmallBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                       std::string& out);

}  // namespace ost::devserver
