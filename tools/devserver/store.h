// The development update server's storage: channels, manifests and the
// launcher records in SQLite ("devserver.db"), blobs as files named by their
// SHA-256 in "blobs/". The records are guarded by one lock; blobs are written
// to a temporary file and renamed into place, so readers never see half a blob.
//
// A publish is several requests (which blobs are missing, the uploads, the
// manifest), and gc may run between them. So the blobs named in a "missing"
// request are held from that answer on: gc spares them until a manifest (or
// launcher record) with exactly those blobs is stored, or until the publish
// has been idle for kHoldIdle with no upload of its blobs running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "patcher/api/api.h"
#include "platform/crypto.h"
#include "platform/error.h"

struct sqlite3;

namespace ost::devserver {

// What a refused change maps to; the refusal is wrapped around one of these
// with a text for the publisher ("manifest names 2 blobs the server lacks: ...").
extern const Error ErrInvalid;   // the request itself is wrong (HTTP 400)
extern const Error ErrConflict;  // it does not fit what is stored (HTTP 409)
extern const Error ErrUnknown;   // the named record does not exist (HTTP 404)

struct GCResult {
  std::int64_t manifests = 0;  // manifests deleted
  std::int64_t blobs = 0;      // blobs deleted
};

class Store;

// One blob upload: bytes go to a temporary file in the blob folder while they
// are hashed; commit() renames it into place only when they hash to the name.
// The temporary file is removed on every other way out.
class BlobUpload {
 public:
  ~BlobUpload();
  BlobUpload(const BlobUpload&) = delete;
  BlobUpload& operator=(const BlobUpload&) = delete;

  Error write(const char* data, size_t n);
  // Checks the content against the name and puts the blob in place. When the
  // blob already existed, it is kept and the upload is only checked.
  Error commit();
  std::int64_t received() const { return received_; }

 private:
  friend class Store;
  BlobUpload() = default;
  Error flush();

  std::string sha_;
  std::string finalPath_;
  std::string tempPath_;  // empty when the blob already existed
  int fd_ = -1;
  Sha256 hash_;
  std::vector<char> buf_;
  std::int64_t received_ = 0;
  bool committed_ = false;
  Store* store_ = nullptr;  // told when the upload ends, however it ends
};

class Store {
 public:
  // Opens (creating when missing) the data folder, its database and blob
  // folder, and removes temporary files that an earlier run left behind.
  static Error open(const std::string& dataDir, std::unique_ptr<Store>& out);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& blobDir() const { return blobDir_; }
  std::string blobPath(const std::string& sha) const { return blobDir_ + "/" + sha; }
  // Whether a blob is stored, and its size.
  bool hasBlob(const std::string& sha, std::int64_t* size = nullptr) const;
  // The valid names among `hashes` that are not stored, in order, each once.
  // Any invalid name is refused with ErrInvalid. All of `hashes` are held
  // for the publish that asks (see above).
  Error missing(const std::vector<std::string>& hashes, std::vector<std::string>& out);
  // Starts an upload of the blob `sha` (which must be a valid name). gc
  // spares the blob while the upload runs.
  Error beginBlob(const std::string& sha, std::unique_ptr<BlobUpload>& out);

  // A channel with the published launcher records, if any; ErrUnknown when missing.
  Error channel(const std::string& name, patcher::Channel& out);
  // The stored manifest's JSON; ErrUnknown when missing.
  Error manifestJson(const std::string& version, std::string& out);
  // The names of the channels that point at `version`.
  Error channelsOf(const std::string& version, std::vector<std::string>& out);

  // Validates and stores a manifest. A stored version never changes: the
  // same files and executable again are accepted and change nothing, other
  // content is refused with ErrConflict.
  Error putManifest(const patcher::Manifest& m);
  // Points a channel at a stored manifest; "updated" becomes now. The stored
  // record (without launcher) is returned in `stored`.
  Error setChannel(const patcher::Channel& ch, patcher::Channel& stored);
  // Publishes the launcher record; its blob must be stored with that size.
  Error setLauncher(const patcher::Launcher& l, patcher::Launcher& stored);
  // The same for one platform's build, the channels' "launchers" entry `platform`.
  Error setLauncher(const std::string& platform, const patcher::Launcher& l, patcher::Launcher& stored);

  Error status(patcher::Status& out);
  // Keeps the `keep` newest manifests and those a channel points at, then
  // deletes the blobs that no kept manifest and no launcher record uses, and
  // that no publish holds and no upload is writing.
  Error gc(std::int64_t keep, GCResult& out);

  // How long a publish may rest between its requests before it counts as
  // abandoned and its blobs are no longer held.
  static constexpr std::chrono::minutes kHoldIdle{60};
  // Replaces the clock that idle holds are measured with.
  void setClock(std::function<std::chrono::steady_clock::time_point()> now);

 private:
  friend class BlobUpload;
  // The blobs one publish asked about, and when it last did something.
  struct Hold {
    std::unordered_set<std::string> blobs;
    std::chrono::steady_clock::time_point touched;
  };

  Store() = default;
  Error exec(const char* sql);
  Error dbError(const char* what);
  Error launcherLocked(std::optional<patcher::Launcher>& out);
  Error launchersLocked(std::map<std::string, patcher::Launcher>& out);
  Error channelsLocked(std::vector<patcher::Channel>& out);
  void uploadEnded(const std::string& sha);
  void touchHolds(const std::string& sha);
  // Drops the holds of abandoned publishes.
  void expireHolds();
  // Ends the publish holding exactly `blobs`, once its record is stored.
  void release(const std::unordered_set<std::string>& blobs);

  std::string dataDir_;
  std::string blobDir_;
  sqlite3* db_ = nullptr;
  std::mutex mu_;  // guards db_, the holds and uploads, and keeps validation, writes and gc atomic
  std::list<Hold> holds_;                            // oldest first
  std::unordered_map<std::string, int> uploading_;  // blob -> uploads of it running
  std::function<std::chrono::steady_clock::time_point()> now_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace ost::devserver
