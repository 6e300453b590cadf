// JSON helpers shared by the record codecs: a writer that keeps key order and
// lays out compact or indented text, and readers with the protocol's rules
// (keys matched without regard to case, unknown keys ignored, null leaves a
// field as it was).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "patcher/api/api.h"
#include "platform/error.h"

namespace ost::patcher {

using Json = nlohmann::ordered_json;

class JsonWriter {
 public:
  // indent 0: compact; otherwise that many blanks per level, one key a line.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(std::int64_t i);
  // A number in its shortest form that reads back the same (no exponent).
  JsonWriter& number(double d);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  JsonWriter& raw(std::string_view json);  // an already encoded value
  std::string take() { return std::move(out_); }
  // Room for about n more bytes of text: a long record then grows without copies.
  void reserve(size_t n) { out_.reserve(out_.size() + n); }

 private:
  void beforeValue();
  void newline();
  std::string out_;
  int indent_;
  int depth_ = 0;
  bool first_ = true;     // nothing written yet at this level
  bool afterKey_ = false;
};

// Appends s as a JSON string (quotes included).
void appendJsonString(std::string& out, std::string_view s);

// Parses one JSON value. Empty input gives ErrEOF; input that ends inside a
// value gives "unexpected EOF". With strict unset, text after the value is ignored.
Error parseJson(std::string_view text, Json& out, bool strict);

bool keyIs(std::string_view key, std::string_view name);  // ASCII case-insensitive
Error typeError(const Json& v, const char* field, const char* type);
Error readString(const Json& v, const char* field, std::string& out);
Error readInt(const Json& v, const char* field, std::int64_t& out);
Error readBool(const Json& v, const char* field, bool& out);
Error readTime(const Json& v, const char* field, Time& out);
Error readStrings(const Json& v, const char* field, std::vector<std::string>& out);
// Calls fn for every member of an object; null is accepted and leaves all as is.
Error readObject(const Json& v, const char* record,
                 const std::function<Error(std::string_view, const Json&)>& fn);

// The record codecs over an already parsed value.
Error decodeValue(const Json& j, Launcher& out);
Error decodeValue(const Json& j, Channel& out);
Error decodeValue(const Json& j, Manifest& out);
Error decodeValue(const Json& j, Status& out);

}  // namespace ost::patcher
