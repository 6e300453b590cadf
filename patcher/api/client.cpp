// Requests to the update server and verified blob downloads.
#include <chrono>
#include <climits>
#include <cstdlib>

#include "patcher/api/client.h"
#include "platform/crypto.h"

namespace ost::patcher {

const Error ErrNoSuchBlob = Error::New("the server has no such blob");

const Error ErrNoAccess = Error::New("no access on the patcher");

namespace {

constexpr size_t kChunk = 32 * 1024;

// Blobs are shown in texts by the first 12 characters of their name.
std::string shortName(const std::string& name) { return name.substr(0, 12); }

// Passes on at most `size` bytes of a body (all of it when size < 0); the
// byte after them is an error and goes nowhere.
class SizedReader : public http::Reader {
 public:
  SizedReader(http::Reader& r, std::int64_t size) : r_(r), size_(size) {}
  http::ReadResult read(char* buf, size_t n) override {
    if (size_ < 0) return r_.read(buf, n);
    // One byte past the size is enough to know.
    n = size_t(std::min<std::int64_t>(std::int64_t(n), size_ - got_ + 1));
    http::ReadResult rr = r_.read(buf, n);
    got_ += std::int64_t(rr.n);
    if (got_ <= size_) return rr;
    return {rr.n - 1, Error::New("the server sent more than the file's " + http::sizeText(size_))};
  }

 private:
  http::Reader& r_;
  std::int64_t size_;
  std::int64_t got_ = 0;
};

}  // namespace

http::ReadResult countReader::read(char* buf, size_t n) {
  http::ReadResult rr = r_.read(buf, n);
  if (rr.n > 0) add_(std::int64_t(rr.n));
  return rr;
}

void Client::setToken(std::string token) {
  std::lock_guard lock(tokenMu_);
  token_ = std::move(token);
}

void Client::setPatchToken(std::string token) {
  std::lock_guard lock(tokenMu_);
  patchToken_ = std::move(token);
}

std::string Client::token() const {
  std::lock_guard lock(tokenMu_);
  return token_;
}

std::string Client::patchToken() const {
  std::lock_guard lock(tokenMu_);
  return patchToken_;
}

std::string Client::url(const std::string& path) const {
  std::string_view base = Base;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + path;
}

Error Client::checkBase() const {
  // An empty Base is left to the HTTP client, which names what is missing.
  if (Base.empty() || http::isHTTPS(Base)) return {};
  return Error::New("the update server address must start with https://: " + http::oneLine(Base));
}

http::Client& Client::httpClient() const {
  if (HTTP) return *HTTP;
  static const std::shared_ptr<http::Client> fallback = http::DefaultClient();
  return *fallback;
}

Error Client::doRequest(const Context& ctx, const std::string& method, const std::string& path,
                        http::Reader* body, std::int64_t length, const BodySink& reply, std::int64_t replyCap) {
  http::Request req;
  req.method = method;
  req.url = url(path);
  if (Error err = http::checkRequest(method, req.url)) return err;
  if (Error err = checkBase()) return err;
  req.body = body;
  if (body && length >= 0) req.contentLength = length;
  std::string tok, patch;
  {
    std::lock_guard lock(tokenMu_);
    tok = token_;
    patch = patchToken_;
  }
  if (!tok.empty()) req.headers.push_back({"Authorization", "Bearer " + tok});
  if (!patch.empty()) req.headers.push_back({"X-Patch-Token", patch});

  std::unique_ptr<http::Response> resp;
  if (Error err = httpClient().send(ctx, req, resp)) return Errorf("patcher %s %s: %w", method, path, err);

  int status = resp->status();
  if (status == 404) return ErrNotFound;
  if (status >= 200 && status <= 299) {
    if (!reply) return {};
    std::string text;
    if (Error err = http::readAll(*resp, text, replyCap)) return Errorf("patcher %s %s: %w", method, path, err);
    return reply(text);
  }
  std::string text = http::readCapped(*resp, 2048);
  std::string refusal = format("patcher %s %s: %s %s", method, path, resp->statusText(), trimSpace(text));
  // The refusal of access is known by its status alone, never by words in a text.
  if (status == 403) return Error::Wrap(std::move(refusal), ErrNoAccess);
  return Error::New(std::move(refusal));
}

Error Client::jsonRequest(const Context& ctx, const std::string& method, const std::string& path,
                          const std::string& body, const BodySink& reply) {
  http::BytesReader reader(body);
  return doRequest(ctx, method, path, &reader, std::int64_t(body.size()), reply);
}

Error Client::Channel(const Context& ctx, const std::string& name, patcher::Channel& out) {
  out = patcher::Channel{};
  return doRequest(
      ctx, "GET", "/v1/channels/" + name, nullptr, -1, [&](std::string_view body) { return decodeReply(body, out); },
      kSmallReplyCap);
}

Error Client::Manifest(const Context& ctx, const std::string& version, patcher::Manifest& out) {
  out = patcher::Manifest{};
  return doRequest(ctx, "GET", "/v1/manifests/" + version, nullptr, -1,
                   [&](const std::string& body) { return decodeReply(body, out, body.capacity() - body.size()); });
}

Error Client::Download(const Context& ctx, const std::string& sha, Writer& w, const CountFunc& progress) {
  return Download(ctx, sha, -1, w, progress);
}

Error Client::Download(const Context& ctx, const std::string& sha, std::int64_t size, Writer& w,
                       const CountFunc& progress) {
  return download(ctx, sha, size, w, progress, false);
}

Error Client::download(const Context& ctx, const std::string& sha, std::int64_t size, Writer& w,
                       const CountFunc& progress, bool asPublisher) {
  http::Request req;
  req.url = url("/v1/blobs/" + sha);
  if (Error err = http::checkRequest(req.method, req.url)) return err;
  if (Error err = checkBase()) return err;
  // Dropped by the redirect rules should the answer still lead to another origin.
  if (const std::string tok = asPublisher ? token() : std::string(); !tok.empty())
    req.headers.push_back({"Authorization", "Bearer " + tok});
  std::unique_ptr<http::Response> resp;
  if (Error err = httpClient().send(ctx, req, resp)) return Errorf("download %s: %w", shortName(sha), err);
  // A blob the server does not have can be told apart: a file with chunks is then fetched chunk by chunk.
  if (resp->status() == 404)
    return Error::Wrap(format("download %s: %s", shortName(sha), resp->statusText()), ErrNoSuchBlob);
  if (resp->status() != 200) return Errorf("download %s: %s", shortName(sha), resp->statusText());
  if (size >= 0) {
    // A body announced longer than the file is refused before a byte of it is read.
    const std::string declared = resp->header("Content-Length");
    char* end = nullptr;
    const unsigned long long n = std::strtoull(declared.c_str(), &end, 10);
    if (!declared.empty() && end && *end == '\0' && n > std::uint64_t(size))
      return Errorf("download %s: the server announced %s for a file of %s", shortName(sha),
                    http::sizeText(std::int64_t(std::min<unsigned long long>(n, INT64_MAX))), http::sizeText(size));
  }

  SizedReader sized(*resp, size);
  std::optional<countReader> counted;
  if (progress) counted.emplace(sized, progress);
  http::Reader& body = counted ? static_cast<http::Reader&>(*counted) : sized;

  // Each chunk is read straight into the hasher's space, written, then
  // hashed; long blobs are hashed on a second thread while the next chunks
  // arrive, so verifying costs almost no time on top of receiving.
  StreamSha256 hash;
  for (;;) {
    char* buf = hash.space(kChunk);
    http::ReadResult rr = body.read(buf, kChunk);
    if (rr.n > 0) {
      if (Error err = w.write(buf, rr.n)) return Errorf("download %s: %w", shortName(sha), err);
      hash.commit(rr.n);
    }
    if (is(rr.err, ErrEOF)) break;
    if (rr.err) return Errorf("download %s: %w", shortName(sha), rr.err);
  }
  std::string digest = hash.hexDigest();
  if (digest == sha) return {};
  return Errorf("download %s: the file arrived damaged (checksum %s)", shortName(sha), digest.substr(0, 12));
}

Error Client::Probe(const Context& ctx, const std::string& sha, std::int64_t n, double& bytesPerSecond) {
  bytesPerSecond = 0;
  http::Request req;
  req.url = url("/v1/blobs/" + sha);
  if (Error err = http::checkRequest(req.method, req.url)) return err;
  if (Error err = checkBase()) return err;
  req.headers.push_back({"Range", format("bytes=0-%d", n - 1)});
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<http::Response> resp;
  if (Error err = httpClient().send(ctx, req, resp)) return err;

  std::int64_t got = 0;
  char buf[kChunk];
  while (got < n) {
    http::ReadResult rr = resp->read(buf, size_t(std::min<std::int64_t>(sizeof buf, n - got)));
    got += std::int64_t(rr.n);
    if (is(rr.err, ErrEOF)) break;
    if (rr.err) return Errorf("speed test: %v", rr.err);
  }
  if (got == 0) return Errorf("speed test: %v", "the server sent no bytes");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (secs < 0.001) secs = 0.001;
  bytesPerSecond = double(got) / secs;
  return {};
}

}  // namespace ost::patcher
