// The update server client: requests, verified downloads, planning and
// applying a build, and the publishing operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "patcher/api/api.h"
#include "patcher/api/names.h"
#include "patcher/api/json_util.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/files.h"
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

// How fast a sync goes: the bytes done over the last few seconds of reports.
class RateMeter {
 public:
  // A report of `done` bytes at `seconds` on any steady clock.
  void add(double seconds, std::int64_t done);
  // Bytes per second; 0 until reports span half a second.
  double rate() const;

 private:
  struct Sample {
    double seconds;
    std::int64_t done;
  };
  std::vector<Sample> samples_;  // oldest first, within the window
};

// "850 kB/s", "12.5 MB/s"; "" for no rate. Units of 1000, as the sizes shown elsewhere.
std::string RateText(double bytesPerSecond);
// "0:42 left", "1:02:03 left"; "" when the rate is unknown.
std::string TimeLeftText(std::int64_t bytesLeft, double bytesPerSecond);
// The line a text front end draws for a sync: percentage, bar, files, megabytes,
// rate and time left, then the file; cut to `width` bytes on a UTF-8 boundary.
std::string ProgressLine(const Progress& p, double bytesPerSecond, size_t width);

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
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Error open(const std::string& path);
  http::ReadResult read(char* buf, size_t n) override;

 private:
  files::File file_;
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

// Where chunk contents lie in an old file, by their SHA-256.
struct ChunkSpan {
  std::int64_t offset = 0;
  std::int64_t size = 0;
};
using ChunkIndex = std::unordered_map<std::string, ChunkSpan>;

// The needed entries of a plan and the bytes they take from the network:
// for a file with chunks, only the chunks its old version (`have`, by entry)
// does not hold.
// A download answered 404: the server has no such blob. Not ErrNotFound,
// which callers read as a channel or build missing.
extern const Error ErrNoSuchBlob;

struct PlanResult {
  std::vector<File> files;
  std::vector<ChunkIndex> have;
  std::int64_t total = 0;
};

// With `chunks` false, files are planned whole, as by a launcher that does
// not read "chunks".
Error Plan(const Manifest& m, const std::string& folder, bool verify, PlanResult& out, bool chunks = true);

// Scans a build folder into a manifest (files sorted by path, byte-wise).
Error ScanDir(const std::string& folder, const std::string& version, const std::string& exe,
              Manifest& out);

// Marks a name of a build that Windows cannot hold, at publishing.
extern const Error ErrWindowsName;
// The first path of a scanned build that no sync could write, or with
// `windows` that Windows cannot hold or holds as one with another path
// (differing only in letter case), as an error that names it.
Error CheckBuildNames(const Manifest& m, bool windows);

// The first entry of a manifest that a sync would refuse, as its error; by
// default as this system's sync would, else comparing names as `names` does
// and, with `windows`, refusing names Windows cannot hold.
Error CheckManifest(const Manifest& m, NameCase names = kPlatformNameCase, bool windows = kPlatformWindowsNames);

// Whether a channel or version name can be a file of a static mirror: a
// request path carries it unescaped and a file system holds it as it is.
bool ExportableName(std::string_view name);

// What an export did.
struct ExportResult {
  int channels = 0;
  int manifests = 0;
  int blobs = 0;
  int written = 0;                // files that were missing or differed
  std::int64_t blobBytesFetched = 0;
};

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
  // Files a sync downloads at once, each over a connection of its own,
  // ahead of the one being put in place (1: strictly one after another).
  // A player's round trip costs every file one wait before its first byte;
  // two dozen at a time keep a line of some hundred Mbit/s busy even when
  // most files are small (bench/run, measure 6).
  int Connections = 24;
  // Files whose manifest entry gives chunks are updated chunk by chunk from
  // their old version (false: always as whole files, as launchers that do
  // not read "chunks" do).
  bool UseChunks = true;
  // Publishing: files larger than this are cut into chunks, each uploaded as
  // a blob of its own and listed under "chunks" (negative: none are), and
  // whether each file's whole blob is uploaded as well, for launchers that
  // do not read "chunks".
  std::int64_t ChunkAbove = 8 << 20;
  bool WholeBlobs = true;
  // Publishing: whether every name of a build must be one Windows can hold
  // (false: a build for Linux players only).
  bool WindowsNames = true;

  // The publishing token and the account's patch token. They may be replaced
  // while requests are in flight, so they are read and written under a lock.
  void setToken(std::string token);
  void setPatchToken(std::string token);
  std::string token() const;
  std::string patchToken() const;

  // Decodes a reply body (one JSON value, perhaps followed by more text)
  // into a record; null when the caller wants no reply. The string's spare
  // capacity lets a decoder that reads past the text's end parse it in place.
  using BodySink = std::function<Error(const std::string& body)>;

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
  // Publishes `l` as the launcher build of one platform ("launchers" of the channel records).
  Error SetLauncher(const Context& ctx, const std::string& platform, const patcher::Launcher& l);
  Error Status(const Context& ctx, patcher::Status& out);
  Error GC(const Context& ctx, std::int64_t keep, std::int64_t& manifests, std::int64_t& blobs);
  Error Publish(const Context& ctx, const std::string& folder, const std::string& version,
                const std::string& exe, const LogFunc& log, patcher::Manifest& out);
  // Writes the read side a static server can serve below `dir`, laid out at
  // the request paths: the records of `channels` as the server sends them,
  // the manifests they name and those of `builds`, and every blob these
  // name. Every record is read and checked before the first file is
  // written; blobs go first and channel records last, so a mirror never
  // names what it does not hold. Files already right are kept.
  Error Export(const Context& ctx, const std::vector<std::string>& channels, const std::vector<std::string>& builds,
               const std::string& dir, const LogFunc& log, ExportResult& out);

  // The base with one trailing "/" removed, followed by path.
  std::string url(const std::string& path) const;

 private:
  Error apply(const Context& ctx, const patcher::Manifest& m, const std::string& folder,
              const std::optional<patcher::Manifest>& installed, const ProgressFunc& progress,
              const PlanResult& plan);
  // Download; `asPublisher` sends the publishing token, which an origin
  // that redirects blobs to a mirror answers from its own store.
  Error download(const Context& ctx, const std::string& sha, std::int64_t size, Writer& w,
                 const CountFunc& progress, bool asPublisher);
  http::Client& httpClient() const;
  // Refuses a Base that would send requests in clear text.
  Error checkBase() const;


  mutable std::mutex tokenMu_;
  std::string token_;
  std::string patchToken_;
};

}  // namespace ost::patcher
