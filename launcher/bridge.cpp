#include "launcher/bridge.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "patcher/api/json_util.h"

namespace ost::launcher {

namespace {

using patcher::Json;

enum class Kind { String, Bool };

// The decoded arguments of one call; their kinds are checked before a method runs.
class Args {
 public:
  explicit Args(const Json& a) : a_(a) {}
  const std::string& str(size_t i) const { return a_[i].get_ref<const std::string&>(); }
  bool flag(size_t i) const { return a_[i].get<bool>(); }

 private:
  const Json& a_;
};

Answer resolve(std::string json) { return {true, pageSafeJson(std::move(json)), {}}; }
Answer reject(std::string reason) { return {false, {}, std::move(reason)}; }

Answer result(const View& v) { return resolve(encode(v)); }
Answer result(const OAuthResult& r) { return resolve(encode(r)); }
Answer result(const std::string& s) { return resolve(jsonString(s)); }
Answer none() { return resolve("null"); }

// A method bound to the page. `run` is empty while the App lacks the method.
struct Method {
  std::string_view name;
  std::vector<Kind> args;
  Answer (*run)(App&, const Args&);
};

constexpr auto S = Kind::String;
constexpr auto B = Kind::Bool;

// The whole bridge: every method the page may call, with its arguments.
const std::vector<Method>& table() {
  static const std::vector<Method> methods = {
      {"Start", {}, [](App& app, const Args&) { return result(app.Start()); }},
      {"State", {}, [](App& app, const Args&) { return result(app.State()); }},
      {"SetChannel", {S}, [](App& app, const Args& a) { return result(app.SetChannel(a.str(0))); }},
      {"Root", {}, [](App& app, const Args&) { return result(app.Root()); }},
      {"GameDir", {S}, [](App& app, const Args& a) { return result(app.GameDir(a.str(0))); }},
      {"SignIn", {S, S, B},
       [](App& app, const Args& a) { return result(app.SignIn(a.str(0), a.str(1), a.flag(2))); }},
      {"VerifyEmail", {S, S},
       [](App& app, const Args& a) { return result(app.VerifyEmail(a.str(0), a.str(1))); }},
      {"ResendCode", {S},
       [](App& app, const Args& a) {
         app.ResendCode(a.str(0));
         return none();
       }},
      {"SignOut", {}, [](App& app, const Args&) { return result(app.SignOut()); }},
      {"OAuthBegin", {S},
       [](App& app, const Args& a) {
         std::string pollToken;
         if (Error err = app.OAuthBegin(a.str(0), pollToken)) return reject(err.text());
         return result(pollToken);
       }},
      {"OAuthPoll", {S}, [](App& app, const Args& a) { return result(app.OAuthPoll(a.str(0))); }},
      {"OAuthFinish", {S, B, S, S, S},
       [](App& app, const Args& a) {
         return result(app.OAuthFinish(a.str(0), a.flag(1), a.str(2), a.str(3), a.str(4)));
       }},
      {"OAuthLinkPoll", {S, S, S},
       [](App& app, const Args& a) { return result(app.OAuthLinkPoll(a.str(0), a.str(1), a.str(2))); }},
      {"PlanUpdate", {B},
       [](App& app, const Args& a) {
         Plan plan;
         if (Error err = app.PlanUpdate(a.flag(0), plan)) return reject(err.text());
         return resolve(encode(plan));
       }},
      {"Update", {B},
       [](App& app, const Args& a) {
         View v;
         if (Error err = app.Update(a.flag(0), v)) return reject(err.text());
         return result(v);
       }},
      {"Play", {},
       [](App& app, const Args&) {
         if (Error err = app.Play()) return reject(err.text());
         return none();
       }},
      {"ChooseFolder", {},
       [](App& app, const Args&) {
         View v;
         if (Error err = app.ChooseFolder(v)) return reject(err.text());
         return result(v);
       }},
      {"OpenFolder", {},
       [](App& app, const Args&) {
         app.OpenFolder();
         return none();
       }},
      {"Install", {S, B},
       [](App& app, const Args& a) {
         if (Error err = app.Install(a.str(0), a.flag(1))) return reject(err.text());
         return none();
       }},
      {"ChooseInstallFolder", {}, [](App& app, const Args&) { return result(app.ChooseInstallFolder()); }},
      {"OpenInstalled", {S},
       [](App& app, const Args& a) {
         if (Error err = app.OpenInstalled(a.str(0))) return reject(err.text());
         return none();
       }},
      {"SelfUpdateAvailable", {},
       [](App& app, const Args&) { return resolve(app.SelfUpdateAvailable() ? "true" : "false"); }},
      {"UpdateSelf", {},
       [](App& app, const Args&) {
         if (Error err = app.UpdateSelf()) return reject(err.text());
         return none();
       }},
      {"News", {}, [](App& app, const Args&) { return resolve(encode(app.News())); }},
      {"OpenWebsite", {S},
       [](App& app, const Args& a) {
         app.OpenWebsite(a.str(0));
         return none();
       }},
  };
  return methods;
}

const Method* find(std::string_view name) {
  for (const Method& m : table()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::string countText(size_t n) {
  if (n == 0) return "no arguments";
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

// The reason to refuse `args` for `m`, or "" when they fit.
std::string checkArgs(const Method& m, std::string_view argsJson, Json& args) {
  std::string name(m.name);
  if (Error err = patcher::parseJson(argsJson, args, true)) {
    std::string why = is(err, ErrEOF) ? "no text" : err.text();
    return name + ": the arguments are not valid JSON: " + why;
  }
  if (!args.is_array()) return name + ": the arguments must be a JSON array";
  if (args.size() != m.args.size()) {
    return name + ": expects " + countText(m.args.size()) + ", got " + std::to_string(args.size());
  }
  for (size_t i = 0; i < m.args.size(); i++) {
    bool fits = m.args[i] == Kind::String ? args[i].is_string() : args[i].is_boolean();
    if (!fits) {
      return name + ": argument " + std::to_string(i + 1) + " must be " +
             (m.args[i] == Kind::String ? "a string" : "a boolean");
    }
  }
  return "";
}

}  // namespace

std::string pageSafeJson(std::string json) {
  size_t i = 0;
  for (; i < json.size(); i++) {
    char c = json[i];
    if (c == '<' || c == '>' || c == '&' || c == '\xE2') break;
  }
  if (i == json.size()) return json;
  std::string out(json, 0, i);
  out.reserve(json.size() + 16);
  for (; i < json.size(); i++) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line inside older scripts' string literals.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out;
  patcher::appendJsonString(out, text);
  return pageSafeJson(std::move(out));
}

// Calls still running, shared with their threads so that the last one can
// report its end after the Bridge has started to wait. Every call's thread
// is joined, never detached: on Windows std::thread is mingw-w64's
// winpthreads, whose pthread_detach races with the thread's own end (both
// may recycle the thread's record, which two later threads then share with
// their thread-local keys and spin locks). Under wine that corrupted the heap
// or hung a few runs in twenty of the overlapping calls' test; joined
// threads never take that path.
struct Bridge::Running {
  std::mutex mu;
  std::condition_variable idle;
  int count = 0;
  std::map<std::thread::id, std::thread> threads;  // started and not yet joined
  std::vector<std::thread::id> ended;              // of those, the ones whose call is over

  // Joins the threads whose call is over (they are at their very end).
  void reap() {
    std::vector<std::thread> over;
    {
      std::lock_guard lock(mu);
      for (const std::thread::id& id : ended) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        over.push_back(std::move(it->second));
        threads.erase(it);
      }
      ended.clear();
    }
    for (std::thread& t : over) t.join();
  }
};

Bridge::Bridge(App& app) : app_(app), running_(std::make_shared<Running>()) {}

Bridge::~Bridge() {
  std::map<std::thread::id, std::thread> rest;
  {
    std::unique_lock lock(running_->mu);
    running_->idle.wait(lock, [&] { return running_->count == 0; });
    rest.swap(running_->threads);
    running_->ended.clear();
  }
  for (auto& [id, t] : rest) t.join();
}

std::vector<std::string> Bridge::methods() const {
  std::vector<std::string> names;
  for (const Method& m : table()) names.emplace_back(m.name);
  return names;
}

Answer Bridge::invoke(std::string_view method, std::string_view argsJson) {
  const Method* m = find(method);
  if (!m) return reject("unknown method " + quote(method));
  std::string name(m->name);
  try {
    Json args;
    if (std::string why = checkArgs(*m, argsJson, args); !why.empty()) return reject(why);
    return m->run(app_, Args(args));
  } catch (const std::exception& e) {
    return reject(name + ": " + e.what());
  } catch (...) {
    return reject(name + ": unexpected failure");
  }
}

void Bridge::call(std::string method, std::string argsJson, std::function<void(Answer)> done) {
  struct Job {
    std::string method, args;
    std::function<void(Answer)> done;
  };
  auto job = std::make_shared<Job>(Job{std::move(method), std::move(argsJson), std::move(done)});
  std::shared_ptr<Running> running = running_;
  running->reap();
  auto finished = [running] {
    std::lock_guard lock(running->mu);
    running->ended.push_back(std::this_thread::get_id());
    if (--running->count == 0) running->idle.notify_all();
  };
  try {
    // Listed before the thread can report its end: that takes the same lock.
    std::lock_guard lock(running->mu);
    std::thread t([this, job, finished] {
      job->done(invoke(job->method, job->args));
      finished();
    });
    running->count++;
    running->threads.emplace(t.get_id(), std::move(t));
  } catch (const std::system_error& e) {
    // No thread to run it on: answer at once rather than lose the call.
    job->done(reject(job->method + ": " + e.what()));
  }
}

}  // namespace ost::launcher
