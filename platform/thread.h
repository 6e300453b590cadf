// A thread that nobody waits for.
#pragma once

#include <functional>

#include "platform/error.h"

namespace ost::thread {

// Runs `work` on a new thread of its own that is never joined; the error when
// no thread can be made (`work` has not run then). On Windows the thread is
// the system's own rather than a std::thread: mingw-w64's winpthreads, under
// std::thread, can hand the record of a detached thread that ends at once to
// two later threads (its detach races with the thread's end), which corrupts
// the heap.
Error runDetached(std::function<void()> work);

}  // namespace ost::thread
