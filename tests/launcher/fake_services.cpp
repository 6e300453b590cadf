/*
 * Answers HTTPS requests from three tables that a test fills, and logs what arrived. Handlers run
 * on server threads while the test changes replies or reads the log, so one mutex guards the
 * tables and the log. A reply set later replaces the earlier one for the same key and applies from
 * the next request on.
 */
#include "tests/launcher/fake_services.h"

namespace ost::testing {

FakeServices::FakeServices() {
  srv_.http().Get("/v1/channels/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // record() takes mu_ itself and the mutex is not recursive, so it must run before the lock
    // below.
    record(req);
    std::lock_guard l(mu_);
    auto it = channels_.find(req.matches[1]);
    if (it == channels_.end()) {
      res.status = 404;
      res.set_content(R"({"error":"no such channel"})", "application/json");
      return;
    }
    res.status = it->second.first;
    res.set_content(it->second.second, "application/json");
  });
  auto account = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard l(mu_);
    auto it = replies_.find(req.path);
    // An unset path still answers with status 200; only the body carries the error.
    res.set_content(it == replies_.end() ? R"({"error":"AUTH_ERROR_UNAUTHORIZED"})" : it->second,
                    "application/json");
  };
  srv_.http().Post(".*", account);
  srv_.http().Get("/v1/launcher/channels", account);
  srv_.http().Get("/v1/regions", account);
  // Handlers are tried in registration order, so this catch-all must stay last. The two GET paths
  // above take their answers from reply(), not get().
  srv_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard l(mu_);
    auto it = gets_.find(req.path);
    if (it == gets_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.first;
    res.set_content(it->second.second, "application/octet-stream");
  });
  srv_.start();
  channel("live", 200, liveRecord());
}

std::string FakeServices::liveRecord(const std::string& version) const {
  // In the raw string \n and \" stay as JSON escapes; parsing the record turns them into line
  // breaks and quotes.
  return R"({"channel":"live","version":")" + version + R"(","server_config":"[game]\nname = \"x\"\n[accounts]\nurl = \")" +
         base() + R"(/\"\n"})";
}

void FakeServices::channel(const std::string& name, int status, const std::string& body) {
  std::lock_guard l(mu_);
  channels_[name] = {status, body};
}

void FakeServices::get(const std::string& path, int status, const std::string& body) {
  std::lock_guard l(mu_);
  gets_[path] = {status, body};
}

void FakeServices::reply(const std::string& path, const std::string& json) {
  std::lock_guard l(mu_);
  replies_[path] = json;
}

std::vector<SeenRequest> FakeServices::seen(const std::string& path) const {
  std::lock_guard l(mu_);
  std::vector<SeenRequest> out;
  for (const SeenRequest& r : seen_) {
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}

void FakeServices::record(const httplib::Request& req) {
  std::lock_guard l(mu_);
  seen_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                   req.get_header_value("X-Patch-Token"), req.get_header_value("Content-Type")});
}

}  // namespace ost::testing
