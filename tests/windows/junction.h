// Junctions for the Windows tests: the way a name is reparsed elsewhere that
// every account may make, which the code under test must never follow.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

namespace ost::testing {

// Makes `link` a junction to `target`; false where the system cannot.
inline bool makeJunction(const std::wstring& link, const std::wstring& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // REPARSE_DATA_BUFFER for a mount point: tag, length, then the substitute
  // and print names one after the other.
  const std::wstring sub = L"\\??\\" + target;
  const size_t names = (sub.size() + 1 + target.size() + 1) * sizeof(wchar_t);
  std::vector<char> buf(8 + 8 + names);
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = char(v & 0xFF);
    buf[at + 1] = char(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, 8 + names);
  put16(8, 0);
  put16(10, sub.size() * sizeof(wchar_t));
  put16(12, (sub.size() + 1) * sizeof(wchar_t));
  put16(14, target.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16, sub.c_str(), (sub.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (sub.size() + 1) * sizeof(wchar_t), target.c_str(),
              (target.size() + 1) * sizeof(wchar_t));
  DWORD got = 0;
  const bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(buf.size()), nullptr, 0, &got, nullptr);
  ::CloseHandle(h);
  if (!ok) ::RemoveDirectoryW(link.c_str());
  return ok;
}

}  // namespace ost::testing
