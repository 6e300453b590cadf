// What both HTTP clients (libcurl here, WinHTTP on Windows) share: the
// checks of a request and the rules of following redirects, kept in one
// place so that the two cannot drift apart on what may reach a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/http.h"

namespace ost::http::rules {

bool equalFold(std::string_view a, std::string_view b);
bool hasHeader(const Headers& hs, std::string_view name);
void dropHeader(Headers& hs, std::string_view name);
// "Get", "Put", ... as Go names the operation in its url.Error.
std::string errorOp(const std::string& method);
// An HTTP token: a method or a header name.
bool validToken(std::string_view m);
// A header value must not smuggle in further lines.
bool validHeaderValue(std::string_view v);
// The scheme as written before the first ":", lower-cased, or "" when there is none.
std::string schemeOf(std::string_view url);
// A duration as Go prints short ones: "30s", "250ms".
std::string durationText(std::chrono::milliseconds d);
bool isLoopback(const std::string& host);

// Reads away what remains of a redirect's own body, up to 64 KiB, so that its
// connection can serve the next request.
template <class Body>
void drainBody(Body& body) {
  char buf[16 * 1024];
  size_t total = 0;
  while (total <= 64 * 1024) {
    ReadResult r = body.read(buf, sizeof buf);
    total += r.n;
    if (r.err) return;
  }
}

// Sends `req` and follows redirects: at most `maxRequests` requests in a row,
// https only, no body re-sent to another origin, the tokens dropped when the
// origin changes, and a 301/302/303 turned into a GET without a body.
//
// `Url` has `full`, `scheme` and `origin()`; `Exchange` is a Response with
// `status()`, `header(name)` and `drain()`. `parse` reads the request's
// absolute address (its error says what is wrong), `resolve` a Location
// against the current address, and `start` makes one exchange.
template <class Url, class Exchange>
Error sendFollowing(
    const Context& ctx, const Request& req, int maxRequests, const std::function<Error(const std::string&, Url&)>& parse,
    const std::function<Error(const Url&, const std::string&, Url&)>& resolve,
    const std::function<Error(const std::string& method, const Url&, const Headers&, bool upload, Reader* body,
                              std::int64_t length, std::unique_ptr<Exchange>&)>& start,
    std::unique_ptr<Response>& out) {
  out.reset();
  if (!validToken(req.method)) return Errorf("net/http: invalid method %q", req.method);
  // Errors name the first method and the URL of the request that failed, as Go's url.Error.
  std::string op = errorOp(req.method);
  std::string errURL = req.url;
  auto urlError = [&](const Error& reason) { return Errorf("%s %q: %w", op, errURL, reason); };
  std::string scheme = schemeOf(req.url);
  // Passwords and tokens never travel in clear text.
  if (scheme == "http") return urlError(Error::New("plain http refused: the address must start with https://"));
  if (scheme != "https") return urlError(Error::New(format("unsupported protocol scheme %q", scheme)));
  Url url;
  if (Error err = parse(req.url, url)) return urlError(err);
  for (const Header& h : req.headers) {
    if (!validToken(h.name)) return urlError(Errorf("net/http: invalid header field name %q", h.name));
    if (!validHeaderValue(h.value)) return urlError(Errorf("net/http: invalid header field value for %q", h.name));
  }

  std::string method = req.method;
  Headers headers = req.headers;
  Reader* body = req.body;
  std::int64_t length = req.contentLength;
  std::optional<BytesReader> replay;
  if (!body && req.bodyReplayable) {
    replay.emplace(req.bodyBytes);
    body = &*replay;
  }

  for (int requests = 1;; requests++) {
    if (Error err = ctx.err()) return urlError(err);
    // A GET or HEAD carries no body; POST, PUT and PATCH declare an empty one.
    bool upload =
        method != "GET" && method != "HEAD" && (body || method == "POST" || method == "PUT" || method == "PATCH");
    std::unique_ptr<Exchange> ex;
    if (Error err = start(method, url, headers, upload, upload ? body : nullptr, length, ex)) return urlError(err);

    int status = ex->status();
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string loc = ex->header("Location");
    bool keepBody = status == 307 || status == 308;
    // Without a Location, or when a body that cannot be sent again would
    // have to go along, the caller gets the redirect itself.
    if (!redirect || loc.empty() || (keepBody && body && !req.bodyReplayable)) {
      out = std::move(ex);
      return {};
    }
    Url next;
    if (Error e = resolve(url, loc, next)) return urlError(Errorf("failed to parse Location header %q: %w", loc, e));
    if (requests >= maxRequests) {
      errURL = loc;
      return urlError(Error::New(format("stopped after %d redirects", maxRequests)));
    }
    errURL = next.full;
    if (next.scheme != "https") return urlError(Error::New("redirect to a non-https URL refused"));
    // What was sent to one origin (a password, say) is not handed to another.
    if (keepBody && body && next.origin() != url.origin())
      return urlError(
          Error::New(format("a %d redirect to another origin refused: the request body is not sent there", status)));
    ex->drain();
    ex.reset();

    if (next.origin() != url.origin()) {
      dropHeader(headers, "Authorization");
      dropHeader(headers, "X-Patch-Token");
    }
    if (keepBody) {
      if (body) {
        replay.emplace(req.bodyBytes);
        body = &*replay;
      }
    } else {
      if (method != "GET" && method != "HEAD") method = "GET";
      if (body) {
        dropHeader(headers, "Content-Type");
        dropHeader(headers, "Content-Length");
      }
      body = nullptr;
      length = -1;
    }
    url = next;
  }
}

}  // namespace ost::http::rules
