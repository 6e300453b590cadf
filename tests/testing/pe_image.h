// Small Windows program images for the tests of what reads PE headers: a DOS
// header, the PE headers with the data directories, and, when asked, a
// certificate table at the end of the file as a signing tool leaves it.
#pragma once

#include <cstdint>
#include <string>

namespace ost::testing {

struct PeImageOptions {
  std::uint16_t magic = 0x20b;  // PE32+; 0x10b is PE32
  std::uint32_t directories = 16;
  bool certificate = false;      // a certificate table, pointed at by the security directory
  std::uint16_t certificateType = 2;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
  std::uint32_t tablePastEnd = 0;  // bytes the security directory claims beyond the file's end
};

inline std::string peImage(const PeImageOptions& o = {}) {
  std::string f(0x400, '\0');
  auto put16 = [&](size_t at, std::uint32_t v) {
    f[at] = char(v & 0xFF);
    f[at + 1] = char((v >> 8) & 0xFF);
  };
  auto put32 = [&](size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  f[0] = 'M';
  f[1] = 'Z';
  const size_t pe = 0x80;
  put32(0x3C, pe);
  f.replace(pe, 4, std::string("PE\0\0", 4));
  put16(pe + 4, 0x8664);  // x86-64
  const size_t optional = pe + 24;
  const size_t dirs = optional + (o.magic == 0x10b ? 96 : 112);
  put16(pe + 20, std::uint32_t(dirs - optional + 8 * o.directories));  // SizeOfOptionalHeader
  put16(optional, o.magic);
  put32(optional + (o.magic == 0x10b ? 92 : 108), o.directories);
  f += std::string(0x200, '\x90');  // the program's "code"
  if (o.certificate) {
    const std::uint32_t at = std::uint32_t(f.size());
    std::string table(16, '\0');
    table[0] = 16;                            // dwLength
    table[5] = 2;                             // wRevision 0x0200
    table[6] = char(o.certificateType & 0xFF);  // wCertificateType
    f += table;
    if (o.directories > 4) {
      put32(dirs + 8 * 4, at);
      put32(dirs + 8 * 4 + 4, std::uint32_t(table.size()) + o.tablePastEnd);
    }
  }
  return f;
}

}  // namespace ost::testing
