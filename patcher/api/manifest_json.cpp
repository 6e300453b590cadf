// Manifests are the one record that grows large (a build of 100,000 files is
// over 12 MB of JSON, read from the server and again from the marker on every
// update), so they are decoded with simdjson, several times faster than a
// general document tree. The rules are those of every other record.
#include <simdjson.h>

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

Error file(element v, File& out) {
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) return typeErr(v, "Manifest.files", "Manifest.files");
  for (auto [k, val] : obj) {
    Error err;
    if (keyIs(k, "path")) err = str(val, "File.path", out.path);
    else if (keyIs(k, "size")) err = int64(val, "File.size", out.size);
    else if (keyIs(k, "sha256")) err = str(val, "File.sha256", out.sha256);
    if (err) return err;
  }
  return {};
}

Error manifest(element v, Manifest& out) {
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) return typeErr(v, "Manifest", "Manifest");
  for (auto [k, val] : obj) {
    Error err;
    if (keyIs(k, "version")) {
      err = str(val, "Manifest.version", out.version);
    } else if (keyIs(k, "exe")) {
      err = str(val, "Manifest.exe", out.exe);
    } else if (keyIs(k, "created")) {
      err = time(val, "Manifest.created", out.created);
    } else if (keyIs(k, "files")) {
      out.files.clear();
      if (val.is_null()) {
        out.filesNull = true;
        continue;
      }
      simdjson::dom::array arr;
      if (val.get_array().get(arr)) return typeErr(val, "Manifest.files", "[]File");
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

}  // namespace

// Strict: the text must hold exactly one JSON value. Syntax errors are left
// to the general parser, whose messages the other records share.
bool decodeManifestFast(std::string_view text, Manifest& out, Error& err) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  element doc;
  if (parser.parse(padded).get(doc)) return false;
  err = manifest(doc, out);
  return true;
}

}  // namespace ost::patcher
