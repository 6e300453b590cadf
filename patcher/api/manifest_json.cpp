// Manifests are the one record that grows large (a build of 100,000 files is
// over 12 MB of JSON, read from the server and again from the marker on every
// update), so they are decoded with simdjson, several times faster than a
// general document tree. The rules are those of every other record.
#include <simdjson.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "patcher/api/api.h"
#include "patcher/api/json_util.h"

namespace ost::patcher {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

const char* kindOf(element v) {
  switch (v.type()) {
    case element_type::STRING: return "string";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::BOOL: return "bool";
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    default: return "null";
  }
}

Error typeErr(element v, const char* field, const char* type) {
  return Error::New(format("json: cannot unmarshal %s into field %s of type %s", kindOf(v), field, type));
}

// The general parser keeps one member per key (the last value, in the first
// one's place), so an object that names a field twice by the same key is left
// to it: found while decoding, which then stops.
const Error errRepeated = Error::New("a field named twice");

// The keys of one object that named fields so far.
class FieldKeys {
 public:
  // False when `k` came before (or more fields were named than are kept to tell).
  bool add(std::string_view k) {
    if (count_ == std::size(seen_)) return false;
    for (size_t i = 0; i < count_; i++) {
      if (seen_[i] == k) return false;
    }
    seen_[count_++] = k;
    return true;
  }

 private:
  std::string_view seen_[8];
  size_t count_ = 0;
};

Error str(element v, const char* field, std::string& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s)) return typeErr(v, field, "string");
  out.assign(s);
  return {};
}

Error int64(element v, const char* field, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.type() == element_type::INT64) {
    out = std::int64_t(v.get_int64());
    return {};
  }
  if (v.type() == element_type::UINT64) return typeErr(v, field, "int64");  // above the int64 range
  return typeErr(v, field, "int64");
}

Error time(element v, const char* field, Time& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s)) return typeErr(v, field, "time");
  if (!Time::Parse(s, out))
    return Error::New(format("parsing time %q as RFC 3339 for field %s: malformed", s, field));
  return {};
}

Error chunk(element v, Chunk& out) {
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) return typeErr(v, "File.chunks", "File.chunks");
  FieldKeys named;
  for (auto [k, val] : obj) {
    Error err;
    const bool offset = keyIs(k, "offset"), size = keyIs(k, "size"), sha = keyIs(k, "sha256");
    if ((offset || size || sha) && !named.add(k)) return errRepeated;
    if (offset) err = int64(val, "Chunk.offset", out.offset);
    else if (size) err = int64(val, "Chunk.size", out.size);
    else if (sha) err = str(val, "Chunk.sha256", out.sha256);
    if (err) return err;
  }
  return {};
}

Error file(element v, File& out) {
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) return typeErr(v, "Manifest.files", "Manifest.files");
  FieldKeys named;
  for (auto [k, val] : obj) {
    Error err;
    const bool path = keyIs(k, "path"), size = keyIs(k, "size"), sha = keyIs(k, "sha256"), chunks = keyIs(k, "chunks");
    if ((path || size || sha || chunks) && !named.add(k)) return errRepeated;
    if (path) {
      err = str(val, "File.path", out.path);
    } else if (size) {
      err = int64(val, "File.size", out.size);
    } else if (sha) {
      err = str(val, "File.sha256", out.sha256);
    } else if (chunks) {
      if (val.is_null()) {
        out.chunks.clear();
        continue;
      }
      simdjson::dom::array arr;
      if (val.get_array().get(arr)) return typeErr(val, "File.chunks", "[]Chunk");
      out.chunks.assign(arr.size(), Chunk{});
      size_t i = 0;
      for (element e : arr) {
        if (Error cerr = chunk(e, out.chunks[i++])) return cerr;
      }
    }
    if (err) return err;
  }
  return {};
}

Error manifest(element v, Manifest& out) {
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) return typeErr(v, "Manifest", "Manifest");
  FieldKeys named;
  for (auto [k, val] : obj) {
    Error err;
    if ((keyIs(k, "version") || keyIs(k, "exe") || keyIs(k, "created") || keyIs(k, "files")) && !named.add(k))
      return errRepeated;
    if (keyIs(k, "version")) {
      err = str(val, "Manifest.version", out.version);
    } else if (keyIs(k, "exe")) {
      err = str(val, "Manifest.exe", out.exe);
    } else if (keyIs(k, "created")) {
      err = time(val, "Manifest.created", out.created);
    } else if (keyIs(k, "files")) {
      if (val.is_null()) {
        out.files.clear();
        out.filesNull = true;
        continue;
      }
      // A value of another type leaves the list as it was, as in the general decoder.
      simdjson::dom::array arr;
      if (val.get_array().get(arr)) return typeErr(val, "Manifest.files", "[]File");
      out.files.clear();
      out.filesNull = false;
      out.files.resize(arr.size());
      size_t i = 0;
      for (element e : arr) {
        if (Error ferr = file(e, out.files[i++])) return ferr;
      }
    }
    if (err) return err;
  }
  return {};
}

// Whether an object names one key twice (the same text, case included).
bool repeatsKey(simdjson::dom::object obj) {
  std::vector<std::string_view> keys;
  for (auto [k, val] : obj) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Whether the manifest or one of its files repeats a key: an error may stop
// the decoding before the second one was reached.
bool repeatsAKey(element doc) {
  simdjson::dom::object top;
  if (doc.get_object().get(top)) return false;
  if (repeatsKey(top)) return true;
  for (auto [k, val] : top) {
    simdjson::dom::array arr;
    if (!keyIs(k, "files") || val.get_array().get(arr)) continue;
    for (element e : arr) {
      simdjson::dom::object f;
      if (!e.get_object().get(f) && repeatsKey(f)) return true;
    }
  }
  return false;
}

// The parser of the thread's outermost ManifestDecodeScope.
thread_local simdjson::dom::parser* scopedParser = nullptr;

}  // namespace

struct ManifestDecodeScope::Buffers {
  simdjson::dom::parser parser;
};

ManifestDecodeScope::ManifestDecodeScope() {
  if (scopedParser) return;
  own_ = std::make_unique<Buffers>();
  scopedParser = &own_->parser;
}

ManifestDecodeScope::~ManifestDecodeScope() {
  if (own_) scopedParser = nullptr;
}

void ManifestDecodeScope::Release() {
  if (scopedParser) *scopedParser = simdjson::dom::parser{};
}

// Strict: the text must hold exactly one JSON value. Syntax errors are left
// to the general parser, whose messages the other records share.
bool decodeManifestFast(std::string_view text, size_t spare, Manifest& out, Error& err) {
  simdjson::dom::parser local;
  simdjson::dom::parser& parser = scopedParser ? *scopedParser : local;
  // Room for twice the first text: the marker, indented, is larger than the
  // server's compact one, and pages never written cost nothing. The
  // document's tape and strings are sized apart from the parser's indexes.
  if (&parser != &local && (parser.capacity() < text.size() || parser.doc.capacity() < text.size())) {
    if (parser.allocate(2 * text.size()) || parser.doc.allocate(2 * text.size())) return false;
  }
  // simdjson reads a little past the end: text with room for that after it
  // is parsed where it is, other text from a copy.
  const bool inPlace = spare >= simdjson::SIMDJSON_PADDING;
  simdjson::padded_string padded;
  if (!inPlace) padded = simdjson::padded_string(text);
  element doc;
  if ((inPlace ? parser.parse(text.data(), text.size(), false) : parser.parse(padded)).get(doc)) return false;
  // Decoded over a copy: a repeated key found part-way leaves `out` to the general decoder.
  Manifest m = out;
  err = manifest(doc, m);
  if (is(err, errRepeated) || (err && repeatsAKey(doc))) return false;
  out = std::move(m);
  return true;
}

}  // namespace ost::patcher
