// Paths on Windows: UTF-8 inside, "\" between elements ("/" is read as one
// too), names compared as the system compares them, ignoring case.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

#include "launcher/paths.h"
#include "launcher/paths_windows.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/text_windows.h"

namespace ost::launcher {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string backslashed(const std::string& path) {
  std::string s = path;
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// The length of the root of `s` (separators already "\"): "C:\", "\\?\C:\",
// "\\server\share\", "\\?\UNC\server\share\"; with `absolute` false, also
// the half-roots "\" and "C:", which name no fixed place.
size_t rootLength(const std::string& s, bool& absolute) {
  absolute = true;
  auto drive = [&](size_t at) {
    return s.size() >= at + 3 && std::isalpha((unsigned char)s[at]) && s[at + 1] == ':' && s[at + 2] == '\\';
  };
  // Server and share after `at`, with the separator that ends the share.
  auto share = [&](size_t at) -> size_t {
    size_t server = s.find('\\', at);
    if (server == std::string::npos || server == at) return std::string::npos;
    size_t end = s.find('\\', server + 1);
    if (end == server + 1) return std::string::npos;
    return end == std::string::npos ? s.size() : end + 1;
  };
  if (s.starts_with("\\\\?\\UNC\\")) {
    size_t n = share(8);
    if (n != std::string::npos) return n;
  } else if (s.starts_with("\\\\?\\")) {
    if (drive(4)) return 7;
  } else if (s.starts_with("\\\\")) {
    size_t n = share(2);
    if (n != std::string::npos) return n;
  } else if (drive(0)) {
    return 3;
  }
  absolute = false;
  if (s.size() >= 2 && std::isalpha((unsigned char)s[0]) && s[1] == ':') return 2;
  if (!s.empty() && s[0] == '\\') return 1;
  return 0;
}

// The longest leading part of `path` that exists, resolved by the system
// (links and junctions followed), with the rest appended; the path cleaned
// when nothing of it can be resolved.
std::string resolved(const std::string& path) {
  std::string p = clean(path);
  std::string rest;
  for (;;) {
    HANDLE h = ::CreateFileW(win::widen(p).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::wstring buf(1024, L'\0');
      DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n >= buf.size()) {
        buf.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      }
      ::CloseHandle(h);
      if (n > 0 && n < buf.size()) {
        std::string real = win::narrow(std::wstring_view(buf.data(), n));
        if (real.starts_with("\\\\?\\UNC\\")) real = "\\\\" + real.substr(8);
        else if (real.starts_with("\\\\?\\")) real = real.substr(4);
        return clean(rest.empty() ? real : real + "\\" + rest);
      }
      break;
    }
    const std::string parent = parentOf(p);
    if (parent == p || parent.empty()) break;
    rest = rest.empty() ? lastElement(p) : lastElement(p) + "\\" + rest;
    p = parent;
  }
  return clean(path);
}

}  // namespace

std::string env(const char* name) {
  // The wide environment: the narrow one holds only what the ANSI code page can.
  const wchar_t* v = ::_wgetenv(win::widen(name).c_str());
  return v ? win::narrow(v) : "";
}

std::string rootOf(const std::string& path) {
  const std::string s = backslashed(path);
  bool absolute = false;
  size_t n = rootLength(s, absolute);
  if (!absolute) return "";
  std::string root = s.substr(0, n);
  if (root.back() != '\\') root += '\\';
  return root;
}

std::string clean(const std::string& path) {
  if (path.empty()) return "";
  const std::string s = backslashed(path);
  bool absolute = false;
  const size_t n = rootLength(s, absolute);
  std::string root = s.substr(0, n);
  std::vector<std::string> parts;
  size_t start = n;
  for (size_t i = n; i <= s.size(); i++) {
    if (i < s.size() && s[i] != '\\') continue;
    std::string e = s.substr(start, i - start);
    start = i + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (root.empty()) parts.push_back(e);  // a relative path keeps climbing
      continue;                                    // above a root is the root
    }
    parts.push_back(e);
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0 || (!out.empty() && out.back() != '\\' && out.back() != ':')) out += '\\';
    out += parts[i];
  }
  if (out.empty()) return ".";
  // A share without a folder is named without the separator; a drive keeps it ("C:\").
  if (parts.empty() && absolute && out.size() > 3 && out.back() == '\\' && !(out.starts_with("\\\\?\\") && out.size() == 7))
    out.pop_back();
  return out;
}

std::string join(std::initializer_list<std::string> parts) {
  std::string p;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!p.empty() && !isSeparator(p.back())) p += '\\';
    p += part;
  }
  return clean(p);
}

std::string dirOf(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  const std::string root = rootOf(path);
  if (!root.empty() && sep < root.size()) return root;
  return path.substr(0, sep);
}

std::string parentOf(const std::string& path) {
  const std::string c = clean(path);
  const std::string root = rootOf(c);
  if (!root.empty() && c.size() <= root.size()) return c;
  size_t sep = c.find_last_of('\\');
  if (sep == std::string::npos) return "";
  if (!root.empty() && sep < root.size()) return root;
  return c.substr(0, sep);
}

std::string lastElement(const std::string& path) {
  const std::string c = clean(path);
  const std::string root = rootOf(c);
  if (!root.empty() && c.size() <= root.size()) return "";
  size_t sep = c.find_last_of('\\');
  return sep == std::string::npos ? c : c.substr(sep + 1);
}

bool equalFold(const std::string& a, const std::string& b) { return win::foldCase(a) == win::foldCase(b); }

bool samePath(const std::string& a, const std::string& b) { return equalFold(a, b); }

std::string foldPath(const std::string& path) { return win::foldCase(path); }

bool exists(const std::string& path) {
  return ::GetFileAttributesW(win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string knownFolder(const GUID& id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &p)) && p) out = win::narrow(p);
  ::CoTaskMemFree(p);
  return out;
}

std::string userCacheDir() {
  std::string dir = env("LOCALAPPDATA");
  if (dir.empty()) dir = knownFolder(FOLDERID_LocalAppData);
  return dir;
}

std::string userHomeDir() {
  std::string dir = env("USERPROFILE");
  if (dir.empty()) dir = knownFolder(FOLDERID_Profile);
  return dir;
}

std::string programFilesDir() {
  std::string dir = env("ProgramFiles");
  if (dir.empty()) dir = knownFolder(FOLDERID_ProgramFiles);
  return dir;
}

namespace {

// Empties the open folder: folders walked through their open handles, links
// and junctions removed as themselves, never entered.
void emptyFolder(const files::Folder& dir) {
  std::vector<std::string> names;
  if (dir.list(names)) return;
  for (const std::string& name : names) {
    files::Info info;
    if (dir.info(name, info)) continue;
    if (info.isFolder()) {
      {
        files::Folder sub;
        if (!dir.sub(name, false, 0, sub)) emptyFolder(sub);
      }  // closed before its removal
      (void)dir.removeFolder(name);  // failures are ignored, as this function promises
    } else {
      (void)dir.removeFile(name);
    }
  }
}

}  // namespace

void removeTree(const std::string& path) {
  const std::string c = clean(path);
  files::Info info;
  if (files::infoOf(c, info)) return;
  if (!info.isFolder()) {
    (void)files::removePath(c);  // failures are ignored, as this function promises
    return;
  }
  {
    files::Folder dir;
    if (!files::Folder::open(c, dir)) emptyFolder(dir);
  }  // closed before its removal
  (void)files::removeFolderPath(c);
}

bool sameFolder(const std::string& a, const std::string& b) {
  auto id = [](const std::string& p, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = ::CreateFileW(win::widen(p).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  return id(a, ia) && id(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool within(const std::string& path, const std::string& folder) {
  const std::string p = win::foldCase(resolved(path));
  std::string f = win::foldCase(resolved(folder));
  if (p == f) return true;
  if (f.empty() || f.back() != '\\') f += '\\';
  return p.starts_with(f);
}

}  // namespace ost::launcher
