// The update server client: requests, verified downloads, planning and
// applying a build, and the publishing operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "patcher/api/api.h"
#include "patcher/api/json_util.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace ost::patcher {

// The cause attached to the error of every request the update server refused
// with status 403 (the error's text stays the server's); recognise it with is().
extern const Error ErrNoAccess;

// The most a reply body may hold: a channel record is small; a manifest, and
// the publishing replies that list hashes, leave room for a few hundred
// thousand files.
inline constexpr std::int64_t kSmallReplyCap = 1 << 20;
inline constexpr std::int64_t kLargeReplyCap = std::int64_t(64) << 20;

// Where a sync stands, reported to its callback.
struct Progress {
  std::string File;  // manifest path being fetched; empty in the final report
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  int Files = 0;
  int Of = 0;
};

using ProgressFunc = std::function<void(const Progress&)>;
using CountFunc = std::function<void(std::int64_t)>;
using LogFunc = std::function<void(const std::string&)>;

// A writer that Download streams into.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error write(const char* data, size_t n) = 0;
};

// Streams a file from disk, as a request body for instance.
class FileReader : public http::Reader {
 public:
  FileReader() = default;
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Error open(const std::string& path);
  http::ReadResult read(char* buf, size_t n) override;

 private:
  int fd_ = -1;
  std::string path_;
};

// Wraps a stream and reports the size of every read that returned bytes.
class countReader : public http::Reader {
 public:
  countReader(http::Reader& r, CountFunc add) : r_(r), add_(std::move(add)) {}
  http::ReadResult read(char* buf, size_t n) override;

 private:
  http::Reader& r_;
  CountFunc add_;
};

// The needed entries of a plan and their total size.
struct PlanResult {
  std::vector<File> files;
  std::int64_t total = 0;
};

Error Plan(const Manifest& m, const std::string& folder, bool verify, PlanResult& out);

// Scans a build folder into a manifest (files sorted by path, byte-wise).
Error ScanDir(const std::string& folder, const std::string& version, const std::string& exe,
              Manifest& out);

// The path on disk of a manifest path below a folder.
std::string diskPath(const std::string& folder, const std::string& manifestPath);

class Client {
 public:
  Client() = default;
  Client(std::string base, std::shared_ptr<http::Client> httpClient)
      : Base(std::move(base)), HTTP(std::move(httpClient)) {}

  // Origin of the update server; set once.
  std::string Base;
  // The HTTP client; the process-wide default when null. Set once.
  std::shared_ptr<http::Client> HTTP;

  // The publishing token and the account's patch token. They may be replaced
  // while requests are in flight, so they are read and written under a lock.
  void setToken(std::string token);
  void setPatchToken(std::string token);
  std::string token() const;
  std::string patchToken() const;

  // Decodes a reply body (one JSON value, perhaps followed by more text)
  // into a record; null when the caller wants no reply.
  using BodySink = std::function<Error(std::string_view body)>;

  // The request primitive (`do`). body may be null; length is -1 when unknown
  // or when there is no body. A reply body longer than `replyCap` is an error.
  Error doRequest(const Context& ctx, const std::string& method, const std::string& path,
                  http::Reader* body, std::int64_t length, const BodySink& reply,
                  std::int64_t replyCap = kLargeReplyCap);
  // A JSON request (`json`): `body` is the encoded JSON value.
  Error jsonRequest(const Context& ctx, const std::string& method, const std::string& path,
                    const std::string& body, const BodySink& reply);

  Error Channel(const Context& ctx, const std::string& name, patcher::Channel& out);
  Error Manifest(const Context& ctx, const std::string& version, patcher::Manifest& out);

  // Streams the blob into `w`; more than `size` bytes (its size in the
  // manifest or launcher record) stop it with an error before the extra byte
  // is written.
  Error Download(const Context& ctx, const std::string& sha, std::int64_t size, Writer& w,
                 const CountFunc& progress = nullptr);
  // The same without a known size: the checksum alone ends a bad blob.
  Error Download(const Context& ctx, const std::string& sha, Writer& w, const CountFunc& progress = nullptr);
  Error Probe(const Context& ctx, const std::string& sha, std::int64_t n, double& bytesPerSecond);

  Error Sync(const Context& ctx, const patcher::Manifest& m, const std::string& folder, bool verify,
             const ProgressFunc& progress = nullptr);

  Error Missing(const Context& ctx, const std::vector<std::string>& hashes, std::vector<std::string>& missing);
  Error PutBlob(const Context& ctx, const std::string& sha, http::Reader& body, std::int64_t length);
  Error PutManifest(const Context& ctx, const patcher::Manifest& m);
  Error SetChannel(const Context& ctx, const patcher::Channel& ch);
  Error SetLauncher(const Context& ctx, const patcher::Launcher& l);
  Error Status(const Context& ctx, patcher::Status& out);
  Error GC(const Context& ctx, std::int64_t keep, std::int64_t& manifests, std::int64_t& blobs);
  Error Publish(const Context& ctx, const std::string& folder, const std::string& version,
                const std::string& exe, const LogFunc& log, patcher::Manifest& out);

  // The base with one trailing "/" removed, followed by path.
  std::string url(const std::string& path) const;

 private:
  Error apply(const Context& ctx, const patcher::Manifest& m, const std::string& folder,
              const std::optional<patcher::Manifest>& installed, std::int64_t total,
              const ProgressFunc& progress, const std::vector<File>& planned);
  http::Client& httpClient() const;
  // Refuses a Base that would send requests in clear text.
  Error checkBase() const;


  mutable std::mutex tokenMu_;
  std::string token_;
  std::string patchToken_;
};

}  // namespace ost::patcher
