// The HTTP client the rest of the program sees. The implementation (libcurl)
// lives in http_curl.cpp; nothing outside platform/ includes curl headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace ost::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// A pull stream of bytes, as Go's io.Reader: read returns how many bytes it
// placed in buf (0..n) and an error; ErrEOF once the stream is over (bytes and
// an error may come together).
struct ReadResult {
  size_t n = 0;
  Error err;
};
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult read(char* buf, size_t n) = 0;
};

// A reader over bytes held by the caller.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  ReadResult read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body, streamed once; null for none.
  Reader* body = nullptr;
  // Declared as the content length when 0 or more; -1 when unknown or no body.
  std::int64_t contentLength = -1;
  // When the body is in memory it can be sent again after a 307/308 redirect.
  bool bodyReplayable = false;
  std::string_view bodyBytes;
};

// A response whose body is streamed. Destroying it closes the body; a body
// that was not read to the end costs the connection, nothing more.
class Response : public Reader {
 public:
  int status() const { return status_; }
  // The code and the reason phrase as the server sent them, e.g. "404 Not Found".
  const std::string& statusText() const { return statusText_; }
  const Headers& headers() const { return headers_; }
  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // The final URL after redirects.
  const std::string& url() const { return url_; }

 protected:
  int status_ = 0;
  std::string statusText_;
  Headers headers_;
  std::string url_;
};

// The stall limit new clients get (30 s); tests shorten it before they build
// the client they want to see give up.
std::chrono::milliseconds defaultStallTimeout();
void setDefaultStallTimeoutForTests(std::chrono::milliseconds timeout);

struct Options {
  // How long to wait for the response headers once the request was sent.
  std::chrono::milliseconds headerTimeout{30000};
  // How long a transfer may go without a byte moving while the caller waits
  // (connecting, sending the body, reading the body): a server that stops
  // sending must not hold a download forever, while a slow one that keeps
  // sending is never cut.
  std::chrono::milliseconds stallTimeout = defaultStallTimeout();
  // Most requests in a row when following redirects.
  int maxRequests = 10;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request (following redirects to https origins only) and returns
  // once the response headers arrived. The request body is read during the call.
  virtual Error send(const Context& ctx, const Request& req, std::unique_ptr<Response>& out) = 0;
};

// A client trusting the system's roots plus every certificate in `pemCA`
// (may be empty), TLS 1.2 at least, HTTP/1.1, proxies from the environment.
// Safe for concurrent requests; connections are reused.
std::shared_ptr<Client> NewHTTPClient(std::string_view pemCA, const Options& options = {});

// The process-wide client with the system roots alone.
std::shared_ptr<Client> DefaultClient();

// The checks that creating a request makes before anything is sent: a valid
// method token and a URL without control characters (Go's texts).
Error checkRequest(std::string_view method, std::string_view url);

// Reads at most `limit` bytes of a body; a read error ends the reading like
// the body's end, and what arrived is kept.
std::string readCapped(Response& r, size_t limit);

// The cause of every error of a body longer than its cap.
extern const Error ErrTooLarge;

// Reads the whole rest of a body; stops with "the reply is larger than 1 MiB"
// (ErrTooLarge attached) once more than `limit` bytes (when limit >= 0)
// arrived, never reading more than one byte past the cap. A body that
// declares its length leaves at least kReadAllSpare bytes of capacity after it.
inline constexpr size_t kReadAllSpare = 64;
Error readAll(Response& r, std::string& out, std::int64_t limit = -1);

// A byte count for people: "1 MiB", "256 KiB", "1 byte", "1500 bytes".
std::string sizeText(std::int64_t bytes);

// Whether the address's scheme is https (letter case aside).
bool isHTTPS(std::string_view url);

// A text from a server cut to one line for people: control characters become
// blanks, and past `max` characters (not bytes: never inside a UTF-8
// sequence) it ends with "…".
std::string oneLine(std::string_view text, size_t max = 200);

}  // namespace ost::http
