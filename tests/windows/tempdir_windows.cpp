// The Windows twin of tests/testing/tempdir.cpp: a folder below the system's
// temporary folder (or $TMPDIR), created exclusively under a random name.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/crypto.h"
#include "platform/text_windows.h"
#include "tests/testing/tempdir.h"

namespace ost::testing {

// Binary mode keeps CR LF pairs as stored. A file that cannot be opened reads as an empty string,
// just as an empty file does.
std::string slurp(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
  std::string base;
  if (const wchar_t* env = ::_wgetenv(L"TMPDIR"); env && *env) {
    base = win::narrow(env);
  } else {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    base = win::narrow(std::wstring_view(buf, n));
  }
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  // CreateDirectoryW fails on an existing name, so success means the folder is new. Only a taken
  // name is tried again, with 6 fresh bytes (12 hex digits); any other failure leaves path_ empty,
  // and the destructor then removes nothing.
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string random;
    if (randomBytes(6, random)) return;
    std::string candidate = base + "\\ost-test-" + hexEncode(random);
    if (::CreateDirectoryW(win::widen(candidate).c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(std::filesystem::u8path(path_), ec);
}

}  // namespace ost::testing
