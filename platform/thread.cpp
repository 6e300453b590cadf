#include "platform/thread.h"

#include <memory>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <thread>
#endif

namespace ost::thread {

#ifdef _WIN32

namespace {
unsigned __stdcall runWork(void* arg) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  return 0;
}
}  // namespace

Error runDetached(std::function<void()> work) {
  auto* owned = new std::function<void()>(std::move(work));
  // _beginthreadex, not CreateThread: the C runtime sets itself up for the thread.
  const std::uintptr_t h = ::_beginthreadex(nullptr, 0, runWork, owned, 0, nullptr);
  if (h == 0) {
    const int e = errno;
    delete owned;
    return Error::New(std::generic_category().message(e));
  }
  ::CloseHandle(reinterpret_cast<HANDLE>(h));
  return Error();
}

#else

Error runDetached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return Error::New(e.what());
  }
  return Error();
}

#endif

}  // namespace ost::thread
