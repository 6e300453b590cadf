// The account service client: the address rule, the one request primitive
// `call`, one operation per endpoint, and the sentences for its error codes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace ost::launcher {

// Reply of the sign-in endpoints.
struct authReply {
  std::string Error;
  std::string SessionToken;
  std::string Username;
  std::string RememberToken;
  std::string BanReason;
  std::string Provider;
  std::string IdentityName;
  std::string SuggestedUsername;
  std::string EmailHint;
  bool EmailNeeded = false;
};

// Reply of the channel list.
struct channelsReply {
  std::string Error;
  std::string Username;
  std::vector<std::string> Channels;
  std::string PatchToken;
  bool TestAccess = false;
  bool DevAccess = false;
};

// Reply of the launch code request.
struct launchReply {
  std::string Error;
  std::string Code;
};

// Reply that starts an external sign-in (the record named like its operation).
struct oauthBeginReply {
  std::string Error;
  std::string BrowserURL;
  std::string PollToken;
  std::int64_t PollMs = 0;
};

// Reply of the region request; only the providers are read.
struct regionList {
  std::vector<std::string> SignInProviders;
};

// The account service's base address named by the "[accounts]" section of a
// server configuration text; empty when there is none.
std::string accountsURL(std::string_view serverConfig);

// The player's sentence for an error code (empty for an empty code).
std::string friendly(const std::string& code, const std::string& banReason);

class accounts {
 public:
  // A request value: keys to strings or booleans (sent as one JSON object).
  using Value = std::map<std::string, std::variant<std::string, bool>>;

  accounts(std::string base, std::shared_ptr<http::Client> http) : base(std::move(base)), http(std::move(http)) {}

  const std::string base;
  const std::shared_ptr<http::Client> http;

  // The request primitive; `body` null means no body. `decode` fills the reply
  // record from the JSON text read.
  Error call(const Context& ctx, const std::string& method, const std::string& path, const std::string& session,
             const Value* body, const std::function<Error(std::string_view json)>& decode) const;

  Error login(const Context& ctx, const std::string& name, const std::string& password, bool remember,
              authReply& out) const;
  Error resume(const Context& ctx, const std::string& rememberToken, authReply& out) const;
  Error verifyEmail(const Context& ctx, const std::string& name, const std::string& code, authReply& out) const;
  Error resendCode(const Context& ctx, const std::string& name, authReply& out) const;
  Error logout(const Context& ctx, const std::string& session, authReply& out) const;
  Error channels(const Context& ctx, const std::string& session, channelsReply& out) const;
  // The one-time launch code, or an error (a refusal's text is its sentence).
  Error launchCode(const Context& ctx, const std::string& session, std::string& code) const;
  // The external sign-in providers; failures give an empty list.
  std::vector<std::string> providers(const Context& ctx) const;
  Error oauthBegin(const Context& ctx, const std::string& provider, oauthBeginReply& out) const;
  Error oauthPoll(const Context& ctx, const std::string& pollToken, authReply& out) const;
  Error oauthPollOnce(const Context& ctx, const std::string& pollToken, authReply& out) const;
  Error oauthFinishAs(const Context& ctx, const std::string& pollToken, bool create, const std::string& name,
                      const std::string& password, const std::string& email, const std::string& session,
                      authReply& out) const;
  Error oauthFinish(const Context& ctx, const std::string& pollToken, bool create, const std::string& name,
                    const std::string& password, const std::string& email, authReply& out) const;
};

}  // namespace ost::launcher
