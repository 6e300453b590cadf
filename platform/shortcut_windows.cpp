// Shortcuts through the shell's link object (IShellLinkW). The object is
// saved into memory through its stream interface, which writes what
// IPersistFile::Save would write to a file, and the bytes go to disk through
// the folder's own unique temporary file and rename: the shell itself never
// opens a name that someone could have replaced with a link.
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdint>
#include <vector>

#include "platform/shortcut.h"
#include "platform/text_windows.h"

namespace ost::shortcuts {

namespace {

// A .lnk is a few kilobytes; anything far larger is not one of ours.
constexpr size_t kMaxShortcut = 1 << 20;
// The link object keeps paths of up to MAX_PATH characters and texts of up
// to INFOTIPSIZE; longer ones would be cut without a word.
constexpr size_t kMaxPath = MAX_PATH - 1;
constexpr size_t kMaxText = INFOTIPSIZE - 1;

// COM for the calling thread for as long as it lives; a thread that runs
// COM in the other model already uses it as it is.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  HRESULT status() const { return hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

 private:
  HRESULT hr_;
};

// One reference to a COM object, released when it goes.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  void** out() { return reinterpret_cast<void**>(&p_); }
  T** put() { return &p_; }

 private:
  T* p_ = nullptr;
};

Error comError(std::string_view what, const std::string& path, HRESULT hr) {
  return Error::New(format("shortcut %s: %s: %s (0x%x)", path, what, win::systemMessage(DWORD(hr)),
                          std::uint64_t(std::uint32_t(hr))));
}

Error checkLength(const std::string& path, const char* what, const std::wstring& value, size_t max) {
  if (value.size() > max)
    return Error::New(format("shortcut %s: the %s is longer than %d characters", path, what, std::uint64_t(max)));
  return {};
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The folder and the name of a shortcut's path.
bool split(const std::string& path, std::string& dir, std::string& name) {
  size_t at = path.size();
  while (at > 0 && !isSeparator(path[at - 1])) at--;
  if (at == 0 || at == path.size()) return false;
  name = path.substr(at);
  dir = path.substr(0, at);
  // "C:\" stays whole; "C:\a\" loses its last separator.
  if (dir.size() > 1 && !(dir.size() == 3 && dir[1] == ':')) dir.pop_back();
  return true;
}

// The link object's bytes for `s`.
Error serialise(const Shortcut& s, const std::string& where, std::string& out) {
  const std::wstring target = win::widen(s.target), args = win::widen(s.arguments),
                     work = win::widen(s.workingFolder), icon = win::widen(s.iconPath),
                     tip = win::widen(s.description);
  if (target.empty()) return Error::New(format("shortcut %s: no target", where));
  for (Error err : {checkLength(where, "target", target, kMaxPath), checkLength(where, "working folder", work, kMaxPath),
                    checkLength(where, "icon path", icon, kMaxPath), checkLength(where, "arguments", args, kMaxText),
                    checkLength(where, "description", tip, kMaxText)}) {
    if (err) return err;
  }
  ComScope com;
  if (FAILED(com.status())) return comError("start COM", where, com.status());
  Ref<IShellLinkW> link;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.out());
  if (FAILED(hr)) return comError("create the link object", where, hr);
  struct Step {
    const char* what;
    HRESULT hr;
  };
  for (const Step& step : {Step{"set the target", link->SetPath(target.c_str())},
                           Step{"set the arguments", link->SetArguments(args.c_str())},
                           Step{"set the working folder", link->SetWorkingDirectory(work.c_str())},
                           Step{"set the icon", link->SetIconLocation(icon.c_str(), s.iconIndex)},
                           Step{"set the description", link->SetDescription(tip.c_str())}}) {
    if (FAILED(step.hr)) return comError(step.what, where, step.hr);
  }
  Ref<IPersistStream> persist;
  if (FAILED(hr = link->QueryInterface(IID_IPersistStream, persist.out()))) return comError("save", where, hr);
  Ref<IStream> stream;
  if (FAILED(hr = ::CreateStreamOnHGlobal(nullptr, TRUE, stream.put()))) return comError("save", where, hr);
  if (FAILED(hr = persist->Save(stream.get(), TRUE))) return comError("save", where, hr);
  // The memory block may be larger than what was written: the stream's position says how much was.
  ULARGE_INTEGER size{};
  LARGE_INTEGER zero{};
  if (FAILED(hr = stream->Seek(zero, STREAM_SEEK_CUR, &size))) return comError("save", where, hr);
  HGLOBAL mem = nullptr;
  if (FAILED(hr = ::GetHGlobalFromStream(stream.get(), &mem))) return comError("save", where, hr);
  if (size.QuadPart > kMaxShortcut || size.QuadPart > ::GlobalSize(mem))
    return Error::New(format("shortcut %s: the link object wrote %d bytes", where, std::uint64_t(size.QuadPart)));
  const void* bytes = ::GlobalLock(mem);
  if (!bytes) return comError("save", where, HRESULT_FROM_WIN32(::GetLastError()));
  out.assign(static_cast<const char*>(bytes), size_t(size.QuadPart));
  ::GlobalUnlock(mem);
  return {};
}

}  // namespace

Error writeShortcut(const files::Folder& dir, const std::string& name, const Shortcut& s) {
  std::string bytes;
  if (Error err = serialise(s, dir.pathOf(name), bytes)) return err;
  return dir.writeAtomic(name, bytes, 0644, true);
}

Error writeShortcut(const std::string& lnkPath, const Shortcut& s) {
  std::string folder, name;
  if (!split(lnkPath, folder, name)) return Error::New(format("shortcut %s: not a file's path", lnkPath));
  files::Folder dir;
  if (Error err = files::Folder::open(folder, dir)) return err;
  return writeShortcut(dir, name, s);
}

Error readShortcut(const std::string& lnkPath, Shortcut& out) {
  out = Shortcut();
  std::string folder, name;
  if (!split(lnkPath, folder, name)) return Error::New(format("shortcut %s: not a file's path", lnkPath));
  files::Folder dir;
  if (Error err = files::Folder::open(folder, dir)) return err;
  std::string bytes;
  if (Error err = dir.read(name, bytes, kMaxShortcut)) return err;

  ComScope com;
  if (FAILED(com.status())) return comError("start COM", lnkPath, com.status());
  Ref<IStream> stream;
  HRESULT hr = ::CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
  if (FAILED(hr)) return comError("read", lnkPath, hr);
  ULONG written = 0;
  if (FAILED(hr = stream->Write(bytes.data(), ULONG(bytes.size()), &written))) return comError("read", lnkPath, hr);
  LARGE_INTEGER zero{};
  if (FAILED(hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr))) return comError("read", lnkPath, hr);
  Ref<IShellLinkW> link;
  hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.out());
  if (FAILED(hr)) return comError("create the link object", lnkPath, hr);
  Ref<IPersistStream> persist;
  if (FAILED(hr = link->QueryInterface(IID_IPersistStream, persist.out()))) return comError("read", lnkPath, hr);
  if (FAILED(hr = persist->Load(stream.get()))) return comError("read", lnkPath, hr);

  // The stored texts as they were given: no resolution of the target, no expansion.
  std::vector<wchar_t> buf(INFOTIPSIZE + 1);
  const int n = int(buf.size());
  auto field = [&](const char* what, std::string& into, auto call) -> Error {
    buf.assign(buf.size(), L'\0');
    if (HRESULT r = call(); FAILED(r)) return comError(what, lnkPath, r);
    into = win::narrow(buf.data());
    return {};
  };
  if (Error err = field("read the target", out.target,
                        [&] { return link->GetPath(buf.data(), n, nullptr, SLGP_RAWPATH); }))
    return err;
  if (Error err = field("read the arguments", out.arguments, [&] { return link->GetArguments(buf.data(), n); }))
    return err;
  if (Error err = field("read the working folder", out.workingFolder,
                        [&] { return link->GetWorkingDirectory(buf.data(), n); }))
    return err;
  if (Error err = field("read the icon", out.iconPath,
                        [&] { return link->GetIconLocation(buf.data(), n, &out.iconIndex); }))
    return err;
  if (Error err = field("read the description", out.description, [&] { return link->GetDescription(buf.data(), n); }))
    return err;
  return {};
}

}  // namespace ost::shortcuts
