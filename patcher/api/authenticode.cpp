#include "patcher/api/authenticode.h"

#include <cstdint>

namespace ost::patcher {

namespace {

// Little-endian fields at `at`; false when the file is shorter.
bool u16(std::string_view f, std::uint64_t at, std::uint32_t& v) {
  if (at + 2 > f.size()) return false;
  v = std::uint32_t(std::uint8_t(f[at])) | std::uint32_t(std::uint8_t(f[at + 1])) << 8;
  return true;
}
bool u32(std::string_view f, std::uint64_t at, std::uint32_t& v) {
  std::uint32_t lo = 0, hi = 0;
  if (!u16(f, at, lo) || !u16(f, at + 2, hi)) return false;
  v = lo | hi << 16;
  return true;
}

constexpr std::uint32_t kPe32 = 0x10b, kPe32Plus = 0x20b;
constexpr std::uint32_t kSecurityDirectory = 4;
constexpr std::uint32_t kPkcsSignedData = 2;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA

}  // namespace

PeSignature peSignature(std::string_view f) {
  std::uint32_t peAt = 0, signature = 0, optionalSize = 0, magic = 0;
  if (f.substr(0, 2) != "MZ" || !u32(f, 0x3C, peAt) || !u32(f, peAt, signature) || signature != 0x00004550 ||
      !u16(f, std::uint64_t(peAt) + 20, optionalSize) || !u16(f, std::uint64_t(peAt) + 24, magic) ||
      (magic != kPe32 && magic != kPe32Plus)) {
    return PeSignature::NotPe;
  }
  const std::uint64_t optional = std::uint64_t(peAt) + 24;
  // Where the count of data directories and the directories are.
  const std::uint64_t countAt = optional + (magic == kPe32 ? 92 : 108);
  const std::uint64_t dirsAt = optional + (magic == kPe32 ? 96 : 112);
  std::uint32_t count = 0;
  if (!u32(f, countAt, count)) return PeSignature::NotPe;
  const std::uint64_t entryAt = dirsAt + 8 * kSecurityDirectory;
  // A directory the header does not count or hold is not there.
  if (count <= kSecurityDirectory || entryAt + 8 > optional + optionalSize) return PeSignature::Unsigned;
  std::uint32_t tableAt = 0, tableSize = 0;
  if (!u32(f, entryAt, tableAt) || !u32(f, entryAt + 4, tableSize)) return PeSignature::NotPe;
  // The table's offset is a file offset; its first entry is a WIN_CERTIFICATE.
  std::uint32_t length = 0, type = 0;
  if (tableAt == 0 || tableSize < 8 || std::uint64_t(tableAt) + tableSize > f.size() || !u32(f, tableAt, length) ||
      !u16(f, std::uint64_t(tableAt) + 6, type) || length < 8 || length > tableSize || type != kPkcsSignedData) {
    return PeSignature::Unsigned;
  }
  return PeSignature::Signed;
}

}  // namespace ost::patcher
