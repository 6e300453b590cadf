// The page's side of the App: the table of bound methods, their arguments
// decoded from a JSON array and their results encoded as JSON. It knows no
// window; a shell hands it a method name with the arguments' text and carries
// the answer back to the page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/app.h"

namespace ost::launcher {

// The answer to one call: a result, or a rejection with its reason.
struct Answer {
  bool ok = false;
  std::string result;  // when ok: the result as JSON text ("null" for a method without one)
  std::string reason;  // otherwise: the reason, plain text (an error's text)
};

// JSON text made safe to place into a page or a script: "<", ">", "&" and
// U+2028/U+2029 become \u escapes. Valid JSON holds these only inside strings,
// so the value read back is unchanged.
std::string pageSafeJson(std::string json);
// A plain text as a page-safe JSON string (for results and rejection reasons).
std::string jsonString(std::string_view text);

class Bridge {
 public:
  // `app` must outlive the Bridge.
  explicit Bridge(App& app);
  // Waits for every call still running.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The names of all bound methods, in table order.
  std::vector<std::string> methods() const;

  // Runs one call on the calling thread. `argsJson` is a JSON array of the
  // arguments in order. Never throws.
  Answer invoke(std::string_view method, std::string_view argsJson);

  // Runs one call on a thread of its own and hands the answer to `done` on
  // that thread (on the calling thread when no thread can be started, with a
  // rejection). Every call is answered exactly once; the destructor waits
  // for `done` to return, so `done` must not wait for the destroying thread.
  void call(std::string method, std::string argsJson, std::function<void(Answer)> done);

 private:
  struct Running;
  App& app_;
  std::shared_ptr<Running> running_;
};

}  // namespace ost::launcher
