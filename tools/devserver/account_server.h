// The development account service's routes: password sign-in with e-mail
// codes (written to "outbox.txt" in the data folder instead of being mailed),
// remembered sessions, channel lists with patch tokens, one-time launch codes,
// and external sign-in through a development provider whose browser page
// signs in as any identity the developer types.
//
// Every reply is JSON with an "error" key holding an error code, empty on
// success. The HTTP status follows the code (401 for a missing, unknown or
// expired session and for wrong credentials), though clients go by the code.
//
// External sign-in, as the launcher drives it:
//   POST /v1/oauth/PROVIDER/begin  -> browser_url, poll_token, poll_interval_ms
//   the browser page at browser_url -> the developer picks an identity (oauth_page.h)
//   POST /v1/oauth/poll {poll_token, remember}
//       "AUTH_ERROR_PENDING" until the page was sent; then, for an identity
//       linked to an account, that account's sign-in (or "AUTH_ERROR_VERIFY_EMAIL"),
//       else "AUTH_ERROR_CHOICE_NEEDED" with provider, identity_name,
//       suggested_username and email_needed
//   POST /v1/oauth/finish {poll_token, create, username, password, email, remember}
//       create: a new account named username, linked to the identity; the
//         identity's own e-mail counts as confirmed, one the player typed must
//         be confirmed with a code first ("AUTH_ERROR_VERIFY_EMAIL").
//       not create, with username and password: links to that account.
//       not create, both empty, with "Authorization: Bearer SESSION": links to
//         the session's account and signs in on that same session, so the reply's
//         session_token is the proving one (the launcher keeps it and logs
//         nothing out).
// A poll token lives 10 minutes; a poll or finish that signs in (or asks for
// the e-mail code) uses it up. Refused finish requests leave the choice open.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/devserver/account_store.h"

namespace ost::devserver {

struct AccountOptions {
  bool registrationOpen = true;  // accounts may be made through an external sign-in
  // The external providers offered and accepted ("google", "steam").
  std::vector<std::string> providers = {"google", "steam"};
  std::string newAccountChannels = "live";  // of accounts made through an external sign-in
  // Failed sign-ins per account name within the window before "AUTH_ERROR_RATE_LIMITED".
  int maxFailedSignIns = 5;
  std::chrono::seconds failureWindow{60};
  std::chrono::seconds sessionLife{24 * 3600};
  std::chrono::seconds rememberLife{30 * 24 * 3600};
  std::chrono::seconds codeLife{15 * 60};
  std::chrono::seconds launchCodeLife{2 * 60};
  std::chrono::seconds pollLife{10 * 60};
  // The service's clock; null is the system clock. Tests move it forward.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class AccountServer {
 public:
  // `origin` begins the browser addresses handed out ("https://127.0.0.1:PORT");
  // codes go to DATA_DIR/outbox.txt.
  AccountServer(AccountStore& store, std::string dataDir, std::string origin, AccountOptions opts);

  void install(httplib::Server& http);

  // For the update server: whether a patch token opens a channel now.
  bool patchAllows(const std::string& token, const std::string& channel);

 private:
  // One external sign-in, kept in memory only.
  struct Flow {
    std::string provider;
    std::string stateDigest;  // of the browser page's "state"
    std::int64_t expires = 0;
    bool identified = false;  // the page was sent: the fields below are set
    bool busy = false;        // a request is finishing it
    bool used = false;        // it ended in a sign-in or an e-mail code
    std::string subject, name, email;  // the identity chosen on the page
  };

  std::int64_t now() const;
  bool rateLimited(const std::string& name);
  void failed(const std::string& name);
  void succeeded(const std::string& name);
  // The account of a name and password; an error code when refused.
  std::string checkCredentials(const std::string& name, const std::string& password, Account& out);
  // The session of the request's bearer token; an error code when refused.
  std::string bearerSession(const httplib::Request& req, std::string& token, TokenInfo& info, Account& account);
  // Signs an account in (a new session unless `session` is given), or
  // answers why not: banned, or the e-mail code it must confirm first.
  void signIn(httplib::Response& res, const Account& a, bool remember, const std::string& session = "");
  Error mailCode(const Account& a);

  // Flow bookkeeping by poll token. findFlow copies it out; claimFlow marks
  // it busy for one request, which then either uses it up or releases it.
  // Both return an error code, empty on success.
  std::string findFlow(const std::string& pollToken, Flow& out);
  std::string claimFlow(const std::string& pollToken);
  void endFlow(const std::string& pollToken, bool used);
  // The flow of a browser page's state, when it may still be signed in.
  bool pageFlow(const std::string& provider, const std::string& state, Flow& out);

  void login(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void resume(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void verifyEmail(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void resendCode(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void logout(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void channels(const httplib::Request& req, httplib::Response& res);
  void launchCode(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void redeem(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void regions(const httplib::Request& req, httplib::Response& res);
  void oauthBegin(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void oauthPoll(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void oauthFinish(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void oauthPage(const httplib::Request& req, httplib::Response& res);
  void oauthPageSent(const httplib::Request& req, httplib::Response& res, const std::string& body);

  AccountStore& store_;
  std::string outbox_;
  std::string origin_;
  AccountOptions opts_;
  std::string dummyHash_;  // checked for unknown names, so they cost what known ones do

  std::mutex mu_;  // guards the members below
  std::map<std::string, std::deque<std::int64_t>> failures_;  // by lower-case name: times of failures
  std::map<std::string, Flow> flows_;                          // by digest of the poll token
  std::map<std::string, std::string> flowByState_;             // digest of the page's state -> of the poll token
  std::mutex outboxMu_;
};

}  // namespace ost::devserver
