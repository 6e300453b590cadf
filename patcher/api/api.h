// The update server's wire records, the protocol's name rules, and the install
// marker that records which build a game folder holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/folder.h"

namespace ost::patcher {

// An instant with the zone offset it was written with, kept so that a time
// read from the server is written back exactly (RFC 3339, nanoseconds).
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;
  std::int32_t offset = 0;  // seconds east of UTC

  static Time Now();  // in UTC
  // Parses RFC 3339 text (fraction optional); false when malformed.
  static bool Parse(std::string_view text, Time& out);
  // RFC 3339 with the fraction's trailing zeros dropped; "Z" for offset 0.
  std::string format() const;
  bool isZero() const { return unix == kZeroUnix && nanos == 0; }
  bool operator==(const Time& o) const { return unix == o.unix && nanos == o.nanos && offset == o.offset; }
};

struct Launcher {
  std::string sha256;
  std::int64_t size = 0;
  Time updated;
};

struct Channel {
  std::string channel;
  std::string version;
  std::string server_config;
  std::string ca_cert;
  Time updated;
  std::optional<Launcher> launcher;  // the Windows build, for launchers that know only this key
  // The launcher builds by platform and architecture ("windows-x86_64",
  // "linux-x86_64"), each key as ValidLauncherPlatform takes it.
  std::map<std::string, Launcher> launchers;
};

// A piece of a file published as a blob of its own, so that an update
// fetches only the pieces its old file lacks.
struct Chunk {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::string sha256;
  bool operator==(const Chunk& o) const { return offset == o.offset && size == o.size && sha256 == o.sha256; }
};

struct File {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  // The optional "chunks": the file cut into consecutive pieces; empty when
  // the manifest gives none (the file then comes only as its whole blob).
  std::vector<Chunk> chunks;
  bool operator==(const File& o) const { return path == o.path && size == o.size && sha256 == o.sha256; }
};

struct Manifest {
  std::string version;
  std::string exe;
  std::vector<File> files;
  bool filesNull = true;  // the list was absent or null (written back as null)
  Time created;

  std::int64_t Size() const;
};

struct ManifestInfo {
  std::string version;
  std::int64_t files = 0;
  std::int64_t size = 0;
  Time created;
};

struct Status {
  std::map<std::string, Channel> channels;
  std::vector<ManifestInfo> manifests;
  std::int64_t blobs = 0;
  std::int64_t blob_bytes = 0;
  std::optional<Launcher> launcher;
};

// The one value for "not found on the patcher"; recognise it with is().
extern const Error ErrNotFound;

// Name of the install marker inside a game folder.
inline constexpr const char* kMarkerName = ".ostrevan-installed.json";

// Whether a manifest path may be written below an install folder.
bool ValidPath(std::string_view path);
// Whether a blob name is exactly 64 characters of 0-9 and a-f.
bool ValidSHA(std::string_view name);
// Whether a key of a channel's "launchers" is 1 to 32 characters of a-z, 0-9, '-' and '_'.
bool ValidLauncherPlatform(std::string_view key);

// JSON of the records: compact, keys in declaration order, "launcher" left
// out when absent and "launchers" when empty. Decoding ignores unknown keys and matches keys without
// regard to case; an absent key leaves the field as it was.
std::string encode(const Launcher& v);
std::string encode(const Channel& v);
std::string encode(const Manifest& v);
std::string encode(const Status& v);
Error decode(std::string_view json, Launcher& out);
Error decode(std::string_view json, Channel& out);
Error decode(std::string_view json, Manifest& out);
Error decode(std::string_view json, Status& out);

// Decodes the first JSON value of a reply; text after it is ignored.
// `spare`: the bytes allocated after the text (enough of them spare a copy).
Error decodeReply(std::string_view json, Launcher& out);
Error decodeReply(std::string_view json, Channel& out);
Error decodeReply(std::string_view json, Manifest& out, size_t spare = 0);
Error decodeReply(std::string_view json, Status& out);

// While one lives on a thread, the manifests decoded there share one
// parser's buffers instead of each taking fresh ones: a sync decodes the
// server's manifest and then the marker, megabytes each for a large build,
// and every fresh page of memory costs a fault. The buffers go with the
// outermost scope.
class ManifestDecodeScope {
 public:
  ManifestDecodeScope();
  ~ManifestDecodeScope();
  ManifestDecodeScope(const ManifestDecodeScope&) = delete;
  ManifestDecodeScope& operator=(const ManifestDecodeScope&) = delete;

  // Frees the buffers of the thread's scope, if any, once its last large
  // manifest is decoded: they are not kept through a sync's downloads.
  static void Release();

  struct Buffers;

 private:
  std::unique_ptr<Buffers> own_;
};

// The marker's content: the manifest indented by one blank per level.
std::string encodeMarker(const Manifest& m);
// The manifest recorded by the folder's marker; none when it is missing,
// unreadable or not a manifest.
std::optional<Manifest> Installed(const std::string& folder);
std::optional<Manifest> Installed(const files::Folder& folder);
// The largest marker read: far beyond any real build's manifest.
inline constexpr size_t kMarkerCap = size_t(1) << 30;

// SHA-256 of a file's content as 64 lower-case hex digits, and the bytes read.
Error HashFile(const std::string& path, std::string& hash, std::int64_t& bytes);
// The same for a file already open, read from where it stands.
Error HashOpenFile(files::File& file, std::string& hash, std::int64_t& bytes);

}  // namespace ost::patcher
