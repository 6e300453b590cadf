// The update server's routes: the reading side the launcher uses (channels,
// manifests, blobs with Range) and the publishing side under "/v1/admin/",
// guarded by a bearer token. A channel other than "live" is answered only to
// a request whose patch token allows it, or that carries the admin token (403
// otherwise); a manifest likewise only when a channel so answered points at
// it. Errors are answered as {"error":"..."}. With a mirror of the blobs, a
// request for a stored blob is redirected there (307), except the
// publisher's, which is how an export fills the mirror from here.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "tools/devserver/store.h"

namespace ost::devserver {

// What the update server takes from the account side.
struct ChannelPolicy {
  // Whether a patch token ("X-Patch-Token") opens a channel other than
  // "live", which is open to all; null: every channel and build is open.
  std::function<bool(const std::string& channel, const std::string& patchToken)> allows;
  // The account service named by the server configuration generated for a
  // channel set without one; empty: nothing is generated.
  std::string accountsOrigin;
  // The CA certificate (PEM) given to a channel set without one; may be empty.
  std::string caCert;
};

// The server configuration generated for a channel: its "[accounts]" section
// names the account service, its "[game]" section the channel.
std::string defaultServerConfig(const std::string& accountsOrigin, const std::string& channel);

class UpdateServer {
 public:
  // `blobsUrl`: the mirror blob requests are redirected to; empty: none.
  UpdateServer(Store& store, std::string adminToken, ChannelPolicy policy = {}, std::string blobsUrl = {});

  // Adds the routes to `http`.
  void install(httplib::Server& http);

 private:
  // What can be refused before a publishing request's body is read: the
  // token, and for a blob upload its name and declared length. Fills `res`
  // and returns false when refused. Requests outside "/v1/admin/" pass.
  bool precheck(const httplib::Request& req, httplib::Response& res) const;
  bool authorized(const httplib::Request& req) const;

  void getChannel(const httplib::Request& req, httplib::Response& res);
  void getManifest(const httplib::Request& req, httplib::Response& res);
  void getBlob(const httplib::Request& req, httplib::Response& res);

  void postMissing(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void putBlob(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void putManifest(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void putChannel(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void putLauncher(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void getStatus(const httplib::Request& req, httplib::Response& res);
  void postGC(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);

  // Checks the request before its JSON body is read, then reads it; false
  // (with `res` filled) when refused.
  bool admitJson(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body,
                 std::string& out);

  Store& store_;
  std::string tokenDigest_;  // SHA-256 of the admin token
  ChannelPolicy policy_;
  std::string blobsUrl_;  // without a trailing "/"
};

// Sets a JSON error reply {"error": text}.
void replyError(httplib::Response& res, int status, const std::string& text);

}  // namespace ost::devserver
