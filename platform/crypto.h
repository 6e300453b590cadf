// Hashing, Base64 and random bytes (OpenSSL behind this header).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ost {

// A streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A SHA-256 of a long stream that overlaps hashing with the caller's own work
// (receiving and writing): the caller reads each chunk straight into space()
// and then commit()s it. The first bytes are hashed inline; once the stream
// grows past that, whole blocks go to a thread of its own. Memory stays
// bounded (a few blocks) whatever the stream's length.
class StreamSha256 {
 public:
  StreamSha256();
  ~StreamSha256();
  StreamSha256(const StreamSha256&) = delete;
  StreamSha256& operator=(const StreamSha256&) = delete;
  // Room for the next chunk, at least `want` bytes (want <= 64 KiB).
  char* space(size_t want);
  // Takes the first n bytes of the space just given into the hash.
  void commit(size_t n);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view data);
std::string hexEncode(std::string_view bytes);

std::string base64Encode(std::string_view bytes);     // standard alphabet, padded
std::string base64URLEncode(std::string_view bytes);  // URL-safe alphabet, no padding
// Accepts either alphabet, with or without padding; false on bad input.
bool base64Decode(std::string_view text, std::string& out);

// Cryptographically strong random bytes.
Error randomBytes(size_t n, std::string& out);

}  // namespace ost
