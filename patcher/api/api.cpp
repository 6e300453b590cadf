#include "patcher/api/api.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "patcher/api/json_util.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/sha256_lanes.h"

namespace ost::patcher {

const Error ErrNotFound = Error::New("not found on the patcher");

// `spare`: how many bytes are allocated after the text, which a decoder may
// read past its end (unless they are enough, the text is copied first).
// False when the fast decoder cannot be used (the general one then runs).
bool decodeManifestFast(std::string_view text, size_t spare, Manifest& out, Error& err);

// ---- time ---------------------------------------------------------------------------------

namespace {

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = std::int64_t(yoe) + era * 400 + (m <= 2);
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

unsigned daysIn(int y, int m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Time t;
  t.unix = ns / 1000000000;
  t.nanos = std::int32_t(ns % 1000000000);
  if (t.nanos < 0) {
    t.nanos += 1000000000;
    t.unix--;
  }
  t.offset = 0;
  return t;
}

bool Time::Parse(std::string_view s, Time& out) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || unsigned(d) > daysIn(y, mo) || h > 23 || mi > 59 || se > 59)
    return false;
  size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int scale = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        scale++;
      }
      i++;
    }
    if (i == start) return false;
    for (; scale < 9; scale++) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return false;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  std::int64_t local = daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se;
  out.unix = local - offset;
  out.nanos = std::int32_t(nanos);
  out.offset = offset;
  return true;
}

std::string Time::format() const {
  std::int64_t local = unix + offset;
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", (long long)y, m, d,
                        int(secs / 3600), int(secs / 60 % 60), int(secs % 60));
  std::string out(buf, size_t(n));
  if (nanos) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    int o = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', o / 3600, o / 60 % 60);
    out += buf;
  }
  return out;
}

// ---- records ------------------------------------------------------------------------------

std::int64_t Manifest::Size() const {
  // Sizes come from a server: the sum stops at the largest value rather than overflow.
  std::int64_t total = 0;
  for (const File& f : files) {
    if (__builtin_add_overflow(total, f.size, &total)) return f.size > 0 ? INT64_MAX : INT64_MIN;
  }
  return total;
}

namespace {

// 1 for the bytes a hash may not hold: all but 0-9 and a-f.
constexpr std::array<unsigned char, 256> kNotHex = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++) t[size_t(c)] = !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  return t;
}();

}  // namespace

bool ValidSHA(std::string_view name) {
  if (name.size() != 64) return false;
  // No branch per character: digits and letters of a hash come in no order a
  // branch predictor could learn, and a sync checks every entry of a build.
  unsigned bad = 0;
  for (char c : name) bad |= kNotHex[static_cast<unsigned char>(c)];
  return bad == 0;
}

bool ValidLauncherPlatform(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// ---- JSON ---------------------------------------------------------------------------------

namespace {

void put(JsonWriter& w, const Launcher& v) {
  w.beginObject();
  w.key("sha256").string(v.sha256);
  w.key("size").integer(v.size);
  w.key("updated").string(v.updated.format());
  w.endObject();
}

void put(JsonWriter& w, const Channel& v) {
  w.beginObject();
  w.key("channel").string(v.channel);
  w.key("version").string(v.version);
  w.key("server_config").string(v.server_config);
  w.key("ca_cert").string(v.ca_cert);
  w.key("updated").string(v.updated.format());
  if (v.launcher) {
    w.key("launcher");
    put(w, *v.launcher);
  }
  if (!v.launchers.empty()) {
    w.key("launchers").beginObject();
    for (const auto& [platform, l] : v.launchers) {
      w.key(platform);
      put(w, l);
    }
    w.endObject();
  }
  w.endObject();
}

void put(JsonWriter& w, const Manifest& v) {
  // A build of 100,000 files is megabytes of text: room for it at once
  // (an entry's keys, blanks and size take well under 80 bytes).
  size_t room = 256 + v.version.size() + v.exe.size();
  for (const File& f : v.files) room += f.path.size() + f.sha256.size() + 80 + f.chunks.size() * 120;
  w.reserve(room);
  w.beginObject();
  w.key("version").string(v.version);
  w.key("exe").string(v.exe);
  w.key("files");
  if (v.filesNull && v.files.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const File& f : v.files) {
      w.beginObject();
      w.key("path").string(f.path);
      w.key("size").integer(f.size);
      w.key("sha256").string(f.sha256);
      if (!f.chunks.empty()) {
        w.key("chunks").beginArray();
        for (const Chunk& c : f.chunks) {
          w.beginObject();
          w.key("offset").integer(c.offset);
          w.key("size").integer(c.size);
          w.key("sha256").string(c.sha256);
          w.endObject();
        }
        w.endArray();
      }
      w.endObject();
    }
    w.endArray();
  }
  w.key("created").string(v.created.format());
  w.endObject();
}

void put(JsonWriter& w, const Status& v) {
  w.beginObject();
  w.key("channels").beginObject();
  for (const auto& [name, ch] : v.channels) {
    w.key(name);
    put(w, ch);
  }
  w.endObject();
  w.key("manifests").beginArray();
  for (const ManifestInfo& m : v.manifests) {
    w.beginObject();
    w.key("version").string(m.version);
    w.key("files").integer(m.files);
    w.key("size").integer(m.size);
    w.key("created").string(m.created.format());
    w.endObject();
  }
  w.endArray();
  w.key("blobs").integer(v.blobs);
  w.key("blob_bytes").integer(v.blob_bytes);
  if (v.launcher) {
    w.key("launcher");
    put(w, *v.launcher);
  }
  w.endObject();
}

template <class T>
std::string encodeWith(const T& v, int indent) {
  JsonWriter w(indent);
  put(w, v);
  return w.take();
}

Error take(const Json& j, const char* rec, Launcher& out) {
  return readObject(j, rec, [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "sha256")) return readString(v, "Launcher.sha256", out.sha256);
    if (keyIs(k, "size")) return readInt(v, "Launcher.size", out.size);
    if (keyIs(k, "updated")) return readTime(v, "Launcher.updated", out.updated);
    return {};
  });
}

Error take(const Json& j, const char* rec, Channel& out) {
  return readObject(j, rec, [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "channel")) return readString(v, "Channel.channel", out.channel);
    if (keyIs(k, "version")) return readString(v, "Channel.version", out.version);
    if (keyIs(k, "server_config")) return readString(v, "Channel.server_config", out.server_config);
    if (keyIs(k, "ca_cert")) return readString(v, "Channel.ca_cert", out.ca_cert);
    if (keyIs(k, "updated")) return readTime(v, "Channel.updated", out.updated);
    if (keyIs(k, "launcher")) {
      if (v.is_null()) {
        out.launcher.reset();
        return {};
      }
      if (!out.launcher) out.launcher.emplace();
      return take(v, "Channel.launcher", *out.launcher);
    }
    if (keyIs(k, "launchers")) {
      if (v.is_null()) return {};
      if (!v.is_object()) return typeError(v, "Channel.launchers", "map[string]Launcher");
      for (const auto& [platform, l] : v.items()) {
        // A key becomes part of file and request names downstream: only plain ones pass.
        if (!ValidLauncherPlatform(platform))
          return Error::New(format("json: launcher platform %q in field Channel.launchers is not 1 to 32 of "
                                   "a-z, 0-9, '-' and '_'",
                                   platform));
        Launcher fresh;
        if (Error err = take(l, "Channel.launchers", fresh)) return err;
        out.launchers[platform] = std::move(fresh);
      }
      return {};
    }
    return {};
  });
}

Error take(const Json& j, const char* rec, Chunk& out) {
  return readObject(j, rec, [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "offset")) return readInt(v, "Chunk.offset", out.offset);
    if (keyIs(k, "size")) return readInt(v, "Chunk.size", out.size);
    if (keyIs(k, "sha256")) return readString(v, "Chunk.sha256", out.sha256);
    return {};
  });
}

Error take(const Json& j, const char* rec, File& out) {
  return readObject(j, rec, [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "path")) return readString(v, "File.path", out.path);
    if (keyIs(k, "size")) return readInt(v, "File.size", out.size);
    if (keyIs(k, "sha256")) return readString(v, "File.sha256", out.sha256);
    if (keyIs(k, "chunks")) {
      if (v.is_null()) {
        out.chunks.clear();
        return {};
      }
      if (!v.is_array()) return typeError(v, "File.chunks", "[]Chunk");
      out.chunks.assign(v.size(), Chunk{});
      for (size_t i = 0; i < v.size(); i++) {
        if (Error err = take(v[i], "File.chunks", out.chunks[i])) return err;
      }
    }
    return {};
  });
}

Error take(const Json& j, const char* rec, Manifest& out) {
  return readObject(j, rec, [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "version")) return readString(v, "Manifest.version", out.version);
    if (keyIs(k, "exe")) return readString(v, "Manifest.exe", out.exe);
    if (keyIs(k, "created")) return readTime(v, "Manifest.created", out.created);
    if (keyIs(k, "files")) {
      if (v.is_null()) {
        out.files.clear();
        out.filesNull = true;
        return {};
      }
      if (!v.is_array()) return typeError(v, "Manifest.files", "[]File");
      out.files.clear();
      out.files.resize(v.size());
      out.filesNull = false;
      for (size_t i = 0; i < v.size(); i++) {
        if (Error err = take(v[i], "Manifest.files", out.files[i])) return err;
      }
    }
    return {};
  });
}

Error take(const Json& j, const char* rec, ManifestInfo& out) {
  return readObject(j, rec, [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "version")) return readString(v, "ManifestInfo.version", out.version);
    if (keyIs(k, "files")) return readInt(v, "ManifestInfo.files", out.files);
    if (keyIs(k, "size")) return readInt(v, "ManifestInfo.size", out.size);
    if (keyIs(k, "created")) return readTime(v, "ManifestInfo.created", out.created);
    return {};
  });
}

Error take(const Json& j, const char* rec, Status& out) {
  return readObject(j, rec, [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "channels")) {
      if (v.is_null()) return {};
      if (!v.is_object()) return typeError(v, "Status.channels", "map[string]Channel");
      for (const auto& [name, ch] : v.items()) {
        if (Error err = take(ch, "Status.channels", out.channels[name])) return err;
      }
      return {};
    }
    if (keyIs(k, "manifests")) {
      if (v.is_null()) {
        out.manifests.clear();
        return {};
      }
      if (!v.is_array()) return typeError(v, "Status.manifests", "[]ManifestInfo");
      out.manifests.assign(v.size(), ManifestInfo{});
      for (size_t i = 0; i < v.size(); i++) {
        if (Error err = take(v[i], "Status.manifests", out.manifests[i])) return err;
      }
      return {};
    }
    if (keyIs(k, "blobs")) return readInt(v, "Status.blobs", out.blobs);
    if (keyIs(k, "blob_bytes")) return readInt(v, "Status.blob_bytes", out.blob_bytes);
    if (keyIs(k, "launcher")) {
      if (v.is_null()) {
        out.launcher.reset();
        return {};
      }
      if (!out.launcher) out.launcher.emplace();
      return take(v, "Status.launcher", *out.launcher);
    }
    return {};
  });
}

template <class T>
Error decodeWith(std::string_view text, const char* rec, T& out, bool strict = true) {
  Json j;
  if (Error err = parseJson(text, j, strict)) return err;
  return take(j, rec, out);
}

}  // namespace

std::string encode(const Launcher& v) { return encodeWith(v, 0); }
std::string encode(const Channel& v) { return encodeWith(v, 0); }
std::string encode(const Manifest& v) { return encodeWith(v, 0); }
std::string encode(const Status& v) { return encodeWith(v, 0); }
std::string encodeMarker(const Manifest& m) { return encodeWith(m, 1); }

Error decode(std::string_view json, Launcher& out) { return decodeWith(json, "Launcher", out); }
Error decode(std::string_view json, Channel& out) { return decodeWith(json, "Channel", out); }
namespace {

Error decodeManifest(std::string_view json, size_t spare, Manifest& out) {
  Error err;
  if (decodeManifestFast(json, spare, out, err)) return err;
  return decodeWith(json, "Manifest", out);
}

}  // namespace

Error decode(std::string_view json, Manifest& out) { return decodeManifest(json, 0, out); }
Error decode(std::string_view json, Status& out) { return decodeWith(json, "Status", out); }

Error decodeReply(std::string_view json, Launcher& out) { return decodeWith(json, "Launcher", out, false); }
Error decodeReply(std::string_view json, Channel& out) { return decodeWith(json, "Channel", out, false); }
Error decodeReply(std::string_view json, Status& out) { return decodeWith(json, "Status", out, false); }
Error decodeReply(std::string_view json, Manifest& out, size_t spare) {
  Error err;
  if (decodeManifestFast(json, spare, out, err)) return err;
  return decodeWith(json, "Manifest", out, false);
}

Error decodeValue(const Json& j, Launcher& out) { return take(j, "Launcher", out); }
Error decodeValue(const Json& j, Channel& out) { return take(j, "Channel", out); }
Error decodeValue(const Json& j, Manifest& out) { return take(j, "Manifest", out); }
Error decodeValue(const Json& j, Status& out) { return take(j, "Status", out); }

// ---- marker and hashing --------------------------------------------------------------------

std::optional<Manifest> Installed(const std::string& folder) {
  files::Folder dir;
  if (files::Folder::open(folder, dir)) return std::nullopt;
  return Installed(dir);
}

namespace {

// More than the fast decoder asks to be able to read past the end of a text.
constexpr size_t kDecodePadding = 64;

}  // namespace

std::optional<Manifest> Installed(const files::Folder& folder) {
  Manifest m;
  // Read without following a link (a regular file only, at most kMarkerCap
  // bytes): whatever stands under the marker's name elsewhere is not this
  // folder's record. A large build's marker is megabytes, read on every sync.
  files::File file;
  files::PaddedText text;
  if (folder.openFile(kMarkerName, file) || text.load(file, kMarkerCap, kDecodePadding)) return std::nullopt;
  (void)file.close();  // read only: nothing of it is lost at its close
  if (decodeManifest(text.text(), text.spare(), m)) return std::nullopt;
  return m;
}

Error HashFile(const std::string& path, std::string& hash, std::int64_t& bytes) {
  hash.clear();
  bytes = 0;
  files::File file;
  if (Error err = files::File::openRead(path, file)) return err;
  return HashOpenFile(file, hash, bytes);
}

Error HashOpenFile(files::File& file, std::string& hash, std::int64_t& bytes) {
  hash.clear();
  bytes = 0;
  file.adviseSequential();
  if (lanes::width() > 0) {
    // Read straight into the lane workers' buffers: files hashed by
    // several threads at once share vector steps.
    StreamSha256 h;
    std::int64_t total = 0;
    for (;;) {
      constexpr size_t kChunk = 64 * 1024;
      char* buf = h.space(kChunk);
      size_t n = 0;
      if (Error err = file.read(buf, kChunk, n)) return err;
      if (n == 0) break;
      h.commit(n);
      total += std::int64_t(n);
    }
    hash = h.hexDigest();
    bytes = total;
    return {};
  }
  static constexpr size_t kBuf = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  Sha256 h;
  std::int64_t total = 0;
  for (;;) {
    size_t n = 0;
    if (Error err = file.read(buf.get(), kBuf, n)) return err;
    if (n == 0) break;
    h.update(buf.get(), n);
    total += std::int64_t(n);
  }
  hash = h.hexDigest();
  bytes = total;
  return {};
}

}  // namespace ost::patcher
