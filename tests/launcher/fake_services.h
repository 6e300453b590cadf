// One HTTPS server on 127.0.0.1 that plays both the update server and the
// account service, answering what each test sets and recording what arrived.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/testing/server.h"

namespace ost::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;
  std::string patchToken;
  std::string contentType;
};

class FakeServices {
 public:
  FakeServices();

  std::string base() const { return srv_.base(); }
  // The reply of GET /v1/channels/NAME: status and JSON body.
  void channel(const std::string& name, int status, const std::string& body);
  // The reply of any other GET request, by path (404 with an empty body otherwise).
  void get(const std::string& path, int status, const std::string& body);
  // The JSON reply (status 200) of an account request, by path.
  void reply(const std::string& path, const std::string& json);
  // Requests seen so far, oldest first; optionally only those to `path`.
  std::vector<SeenRequest> seen(const std::string& path = "") const;
  // The default "live" record: version 1.0 and a server configuration naming this server.
  std::string liveRecord(const std::string& version = "1.0") const;

 private:
  void record(const httplib::Request& req);
  TestServer srv_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> channels_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, std::pair<int, std::string>> gets_;
  std::vector<SeenRequest> seen_;
};

}  // namespace ost::testing
