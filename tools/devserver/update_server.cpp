#include "tools/devserver/update_server.h"
#include "tools/devserver/request_body.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "patcher/api/json_util.h"
#include "platform/crypto.h"

namespace ost::devserver {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;
using patcher::Json;
using patcher::JsonWriter;

namespace {

constexpr size_t kReadChunk = 256 * 1024;             // large reads keep a 1 GiB build fast
constexpr size_t kMaxJsonBody = 256u << 20;           // a 100,000-file manifest is ~15 MB
constexpr std::int64_t kMaxBlobBytes = 1LL << 40;     // 1 TiB
constexpr std::string_view kAdminPrefix = "/v1/admin/";
constexpr std::string_view kBlobUploadPrefix = "/v1/admin/blobs/";

void replyJson(Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

void replyStoreError(Response& res, const Error& err) {
  int status = is(err, ErrInvalid) ? 400 : is(err, ErrConflict) ? 409 : is(err, ErrUnknown) ? 404 : 500;
  replyError(res, status, err.text());
}

// Reads a refused request's body to its end. httplib cannot close the
// connection after an early answer, and clients may send the whole body
// anyway (with or without "Expect: 100-continue"), so the body is consumed to
// keep the next request on the connection in step.
void discard(const Request& req, const ContentReader& body) {
  if (hasBody(req)) body([](const char*, size_t) { return true; });
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A decimal Content-Length without sign or blanks.
bool parseLength(const std::string& text, std::int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// How a "Range" header applies to content of `size` bytes. Only a single
// "bytes=" range is honoured; anything else is served whole, as HTTP allows.
enum class RangeKind { Whole, Part, Unsatisfiable };

RangeKind resolveRange(std::string_view h, std::int64_t size, std::int64_t& first, std::int64_t& last) {
  constexpr std::string_view unit = "bytes=";
  if (h.size() < unit.size() || strncasecmp(h.data(), unit.data(), unit.size()) != 0) return RangeKind::Whole;
  std::string_view rangeText = h.substr(unit.size());
  while (!rangeText.empty() && rangeText.front() == ' ') rangeText.remove_prefix(1);
  while (!rangeText.empty() && rangeText.back() == ' ') rangeText.remove_suffix(1);
  size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos || rangeText.find(',') != std::string_view::npos) return RangeKind::Whole;
  std::string a(rangeText.substr(0, dash)), b(rangeText.substr(dash + 1));
  std::int64_t from = 0, to = 0;
  if (a.empty()) {  // the last `to` bytes
    if (!parseLength(b, to)) return RangeKind::Whole;
    if (to == 0 || size == 0) return RangeKind::Unsatisfiable;
    first = std::max<std::int64_t>(0, size - to);
    last = size - 1;
    return RangeKind::Part;
  }
  if (!parseLength(a, from)) return RangeKind::Whole;
  if (b.empty()) {
    to = size - 1;
  } else if (!parseLength(b, to) || to < from) {
    return RangeKind::Whole;
  }
  if (from >= size) return RangeKind::Unsatisfiable;
  first = from;
  last = std::min(to, size - 1);
  return RangeKind::Part;
}

// An open blob that a reply streams from; closed when the reply is done.
struct OpenBlob {
  int fd = -1;
  std::vector<char> buf;
  ~OpenBlob() {
    if (fd >= 0) ::close(fd);
  }
};

std::string counts(std::int64_t manifests, std::int64_t blobs) {
  JsonWriter w;
  w.beginObject().key("manifests").integer(manifests).key("blobs").integer(blobs).endObject();
  return w.take();
}

}  // namespace

void replyError(Response& res, int status, const std::string& text) {
  JsonWriter w;
  w.beginObject().key("error").string(text).endObject();
  replyJson(res, status, w.take());
}

std::string defaultServerConfig(const std::string& accountsOrigin, const std::string& channel) {
  return format("[accounts]\nurl = \"%s\"\n\n[game]\nchannel = \"%s\"\n", accountsOrigin, channel);
}

UpdateServer::UpdateServer(Store& store, std::string adminToken, ChannelPolicy policy, std::string blobsUrl)
    : store_(store), tokenDigest_(sha256Hex(adminToken)), policy_(std::move(policy)), blobsUrl_(std::move(blobsUrl)) {
  while (!blobsUrl_.empty() && blobsUrl_.back() == '/') blobsUrl_.pop_back();
}

void UpdateServer::install(httplib::Server& http) {
  http.Get(R"(/v1/channels/([^/]+))", [this](const Request& q, Response& r) { getChannel(q, r); });
  http.Get(R"(/v1/manifests/([^/]+))", [this](const Request& q, Response& r) { getManifest(q, r); });
  http.Get(R"(/v1/blobs/([^/]+))", [this](const Request& q, Response& r) { getBlob(q, r); });

  http.Post("/v1/admin/missing",
            [this](const Request& q, Response& r, const ContentReader& b) { postMissing(q, r, b); });
  http.Put(R"(/v1/admin/blobs/([^/]+))",
           [this](const Request& q, Response& r, const ContentReader& b) { putBlob(q, r, b); });
  http.Put(R"(/v1/admin/manifests/([^/]+))",
           [this](const Request& q, Response& r, const ContentReader& b) { putManifest(q, r, b); });
  http.Put(R"(/v1/admin/channels/([^/]+))",
           [this](const Request& q, Response& r, const ContentReader& b) { putChannel(q, r, b); });
  http.Put("/v1/admin/launcher",
           [this](const Request& q, Response& r, const ContentReader& b) { putLauncher(q, r, b); });
  http.Put(R"(/v1/admin/launchers/([^/]+))",
           [this](const Request& q, Response& r, const ContentReader& b) { putLauncher(q, r, b); });
  http.Get("/v1/admin/status", [this](const Request& q, Response& r) { getStatus(q, r); });
  http.Post("/v1/admin/gc", [this](const Request& q, Response& r, const ContentReader& b) { postGC(q, r, b); });
}

bool UpdateServer::authorized(const Request& req) const {
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (h.size() <= scheme.size() || strncasecmp(h.data(), scheme.data(), scheme.size()) != 0) return false;
  // Comparing digests of equal length, every byte, keeps the time the same
  // wherever the texts differ and whatever the token's length.
  const std::string got = sha256Hex(std::string_view(h).substr(scheme.size()));
  unsigned diff = 0;
  for (size_t i = 0; i < got.size(); i++) diff |= unsigned(got[i] ^ tokenDigest_[i]);
  return diff == 0;
}

bool UpdateServer::precheck(const Request& req, Response& res) const {
  if (!startsWith(req.path, kAdminPrefix)) return true;
  if (!authorized(req)) {
    res.set_header("WWW-Authenticate", "Bearer");
    replyError(res, 401, "a valid admin token is required");
    return false;
  }
  if (req.method != "PUT" || !startsWith(req.path, kBlobUploadPrefix)) return true;

  std::string name = req.path.substr(kBlobUploadPrefix.size());
  if (!patcher::ValidSHA(name)) {
    replyError(res, 400, format("%q is not a blob name", name));
    return false;
  }
  if (!req.has_header("Content-Length")) {
    if (hasBody(req)) return true;  // chunked: the length is learnt at the end
    replyError(res, 411, "a blob upload needs a Content-Length");
    return false;
  }
  std::int64_t length = 0;
  if (!parseLength(req.get_header_value("Content-Length"), length)) {
    replyError(res, 400, format("bad Content-Length %q", req.get_header_value("Content-Length")));
    return false;
  }
  if (length > kMaxBlobBytes) {
    replyError(res, 413, format("a blob may hold at most %d bytes", kMaxBlobBytes));
    return false;
  }
  struct statvfs fsInfo {};
  if (::statvfs(store_.blobDir().c_str(), &fsInfo) == 0) {
    std::int64_t avail = std::int64_t(fsInfo.f_bavail) * std::int64_t(fsInfo.f_frsize);
    if (length > avail) {
      replyError(res, 507, format("the blob needs %d bytes but the server has %d free", length, avail));
      return false;
    }
  }
  return true;
}

bool UpdateServer::admitJson(const Request& req, Response& res, const ContentReader& body, std::string& out) {
  if (!precheck(req, res)) {
    discard(req, body);
    return false;
  }
  switch (readSmallBody(req, body, kMaxJsonBody, out)) {
    case BodyRead::Ok:
      return true;
    case BodyRead::TooLarge:
      replyError(res, 413, format("the body may hold at most %d bytes", kMaxJsonBody));
      return false;
    case BodyRead::Failed:
      replyError(res, 400, "the request body could not be read");
      return false;
  }
  return true;
}

// ---- reading side --------------------------------------------------------------------------

void UpdateServer::getChannel(const Request& req, Response& res) {
  const std::string name = req.matches[1].str();
  // Refused before the lookup, so a closed channel's existence stays unknown.
  // The publisher's admin token reads every channel.
  if (name != "live" && policy_.allows && !policy_.allows(name, req.get_header_value("X-Patch-Token")) &&
      !authorized(req)) {
    return replyError(res, 403, format("channel %q needs a patch token that allows it", name));
  }
  patcher::Channel ch;
  if (Error err = store_.channel(name, ch)) return replyStoreError(res, err);
  replyJson(res, 200, patcher::encode(ch));
}

void UpdateServer::getManifest(const Request& req, Response& res) {
  const std::string version = req.matches[1].str();
  // A build is read under its channels' rule: open when "live" points at it,
  // else only with a patch token that allows a channel pointing at it. A
  // build that no channel points at (not set yet, or left behind) is for the
  // publisher's admin token alone. Refused before the lookup, like channels,
  // so whether a closed build exists stays unknown.
  if (policy_.allows && !authorized(req)) {
    std::vector<std::string> channels;
    if (Error err = store_.channelsOf(version, channels)) return replyStoreError(res, err);
    const std::string token = req.get_header_value("X-Patch-Token");
    const bool open = std::any_of(channels.begin(), channels.end(), [&](const std::string& c) {
      return c == "live" || (!token.empty() && policy_.allows(c, token));
    });
    if (!open) {
      return replyError(res, 403,
                        format("build %q needs a patch token that allows a channel publishing it", version));
    }
  }
  std::string json;
  if (Error err = store_.manifestJson(version, json)) return replyStoreError(res, err);
  replyJson(res, 200, std::move(json));
}

void UpdateServer::getBlob(const Request& req, Response& res) {
  // httplib 0.11 applies a parsed Range itself after the handler, without
  // clamping it to the content and to error bodies as well; this handler
  // answers ranges on its own, so the library must not see them.
  const_cast<Request&>(req).ranges.clear();

  const std::string name = req.matches[1].str();
  if (!patcher::ValidSHA(name)) return replyError(res, 404, format("%q is not a blob name", name));
  auto blob = std::make_shared<OpenBlob>();
  blob->fd = ::open(store_.blobPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (blob->fd < 0) {
    if (errno == ENOENT) return replyError(res, 404, format("no blob %s", name));
    return replyError(res, 500, format("open blob %s: %s", name, std::strerror(errno)));
  }
  // Only a blob stored here is sent on: a bad or unknown name gets this
  // server's own 404, not whatever the mirror makes of it. 307 rather than
  // 302: the same request, method and all, goes on to the mirror; neither is
  // remembered by clients, so the mirror may move. The publisher reads from
  // here, which lets an export fill the mirror before it holds the blob.
  if (!blobsUrl_.empty() && !authorized(req)) {
    res.set_redirect(blobsUrl_ + "/v1/blobs/" + name, 307);
    return;
  }
  struct stat st {};
  if (::fstat(blob->fd, &st) != 0) return replyError(res, 500, format("stat blob %s: %s", name, std::strerror(errno)));
  const std::int64_t size = st.st_size;

  std::int64_t first = 0, last = size - 1;
  switch (resolveRange(req.get_header_value("Range"), size, first, last)) {
    case RangeKind::Whole:
      first = 0;
      last = size - 1;
      res.status = 200;
      break;
    case RangeKind::Part:
      res.status = 206;
      res.set_header("Content-Range", format("bytes %d-%d/%d", first, last, size));
      break;
    case RangeKind::Unsatisfiable:
      res.set_header("Content-Range", format("bytes */%d", size));
      return replyError(res, 416, format("the range %q lies outside the blob's %d bytes", req.get_header_value("Range"), size));
  }
  res.set_header("Accept-Ranges", "bytes");
  const std::int64_t length = last - first + 1;
  if (length == 0) {
    res.set_content(std::string(), "application/octet-stream");
    return;
  }
  blob->buf.resize(std::min<size_t>(kReadChunk, size_t(length)));
  res.set_content_provider(
      size_t(length), "application/octet-stream",
      [blob, first](size_t offset, size_t want, httplib::DataSink& sink) {
        ssize_t n;
        do {
          n = ::pread(blob->fd, blob->buf.data(), std::min(want, blob->buf.size()), off_t(first + std::int64_t(offset)));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // the file shrank or failed: the reply breaks off
        return sink.write(blob->buf.data(), size_t(n));
      });
}

// ---- publishing side -----------------------------------------------------------------------

void UpdateServer::postMissing(const Request& req, Response& res, const ContentReader& body) {
  std::string text;
  if (!admitJson(req, res, body, text)) return;
  Json j;
  std::vector<std::string> hashes;
  Error err = patcher::parseJson(text, j, true);
  if (!err && !j.is_object()) err = Error::New("the body is not an object");
  if (!err) {
    err = patcher::readObject(j, "missing", [&](std::string_view k, const Json& v) -> Error {
      return patcher::keyIs(k, "hashes") ? patcher::readStrings(v, "hashes", hashes) : Error();
    });
  }
  if (err) return replyError(res, 400, format("bad request body: %s", err.text()));
  std::vector<std::string> lacking;
  if (Error serr = store_.missing(hashes, lacking)) return replyStoreError(res, serr);
  JsonWriter w;
  w.beginObject().key("missing").beginArray();
  for (const std::string& h : lacking) w.string(h);
  w.endArray().endObject();
  replyJson(res, 200, w.take());
}

void UpdateServer::putBlob(const Request& req, Response& res, const ContentReader& body) {
  if (!precheck(req, res)) return discard(req, body);
  std::unique_ptr<BlobUpload> up;
  if (Error err = store_.beginBlob(req.matches[1].str(), up)) {
    discard(req, body);
    return replyStoreError(res, err);
  }
  Error writeErr;
  bool ok = body([&](const char* data, size_t n) {
    writeErr = up->write(data, n);
    return !writeErr;
  });
  if (writeErr) return replyError(res, 500, format("store the blob: %s", writeErr.text()));
  if (!ok) return replyError(res, 400, "the upload was cut short");
  if (Error err = up->commit()) return replyStoreError(res, err);
  res.status = 204;
}

void UpdateServer::putManifest(const Request& req, Response& res, const ContentReader& body) {
  std::string text;
  if (!admitJson(req, res, body, text)) return;
  patcher::Manifest m;
  if (Error err = patcher::decode(text, m)) return replyError(res, 400, format("bad manifest: %s", err.text()));
  const std::string version = req.matches[1].str();
  if (m.version != version) {
    return replyError(res, 400, format("the manifest's version %q differs from %q in the path", m.version, version));
  }
  if (Error err = store_.putManifest(m)) return replyStoreError(res, err);
  res.status = 204;
}

void UpdateServer::putChannel(const Request& req, Response& res, const ContentReader& body) {
  std::string text;
  if (!admitJson(req, res, body, text)) return;
  patcher::Channel ch;
  if (Error err = patcher::decode(text, ch)) return replyError(res, 400, format("bad channel record: %s", err.text()));
  const std::string name = req.matches[1].str();
  if (!ch.channel.empty() && ch.channel != name) {
    return replyError(res, 400, format("the record's channel %q differs from %q in the path", ch.channel, name));
  }
  ch.channel = name;
  if (ch.server_config.empty() && !policy_.accountsOrigin.empty()) {
    ch.server_config = defaultServerConfig(policy_.accountsOrigin, name);
  }
  if (ch.ca_cert.empty()) ch.ca_cert = policy_.caCert;
  patcher::Channel stored;
  if (Error err = store_.setChannel(ch, stored)) return replyStoreError(res, err);
  // With the launcher record, as readers see it; the record as stored is
  // the answer when that read fails.
  (void)store_.channel(name, stored);
  replyJson(res, 200, patcher::encode(stored));
}

void UpdateServer::putLauncher(const Request& req, Response& res, const ContentReader& body) {
  std::string text;
  if (!admitJson(req, res, body, text)) return;
  patcher::Launcher l;
  if (Error err = patcher::decode(text, l)) return replyError(res, 400, format("bad launcher record: %s", err.text()));
  // "/v1/admin/launchers/PLATFORM" publishes one platform's build; "/v1/admin/launcher" the Windows one of "launcher".
  const std::string platform = req.matches.size() > 1 ? req.matches[1].str() : "";
  if (req.matches.size() > 1 && !patcher::ValidLauncherPlatform(platform))
    return replyError(res, 400,
                      format("bad launcher record: platform %q is not 1 to 32 of a-z, 0-9, '-' and '_'", platform));
  patcher::Launcher stored;
  if (Error err = store_.setLauncher(platform, l, stored)) return replyStoreError(res, err);
  replyJson(res, 200, patcher::encode(stored));
}

void UpdateServer::getStatus(const Request& req, Response& res) {
  if (!precheck(req, res)) return;
  patcher::Status st;
  if (Error err = store_.status(st)) return replyStoreError(res, err);
  replyJson(res, 200, patcher::encode(st));
}

void UpdateServer::postGC(const Request& req, Response& res, const ContentReader& body) {
  std::string text;
  if (!admitJson(req, res, body, text)) return;
  Json j;
  std::int64_t keep = 0;
  bool given = false;
  Error err = patcher::parseJson(text, j, true);
  if (!err && !j.is_object()) err = Error::New("the body is not an object");
  if (!err) {
    err = patcher::readObject(j, "gc", [&](std::string_view k, const Json& v) -> Error {
      if (!patcher::keyIs(k, "keep")) return {};
      given = !v.is_null();
      return patcher::readInt(v, "keep", keep);
    });
  }
  if (!err && !given) err = Error::New("\"keep\" is missing");
  if (err) return replyError(res, 400, format("bad request body: %s", err.text()));
  GCResult done;
  if (Error gerr = store_.gc(keep, done)) return replyStoreError(res, gerr);
  replyJson(res, 200, counts(done.manifests, done.blobs));
}

}  // namespace ost::devserver
