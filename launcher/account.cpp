// The account service client: the address rule, `call`, one operation per
// endpoint, the reply codecs and the sentences for the service's error codes.
#include "launcher/account.h"

#include <algorithm>
#include <optional>

#include "patcher/api/json_util.h"

namespace ost::launcher {

namespace {

using patcher::Json;
using patcher::keyIs;
using patcher::readBool;
using patcher::readInt;
using patcher::readObject;
using patcher::readString;
using patcher::readStrings;

// At most this much of a reply body is read.
constexpr size_t kMaxReply = 1 << 20;

// The service's texts reach the player in a one-line message.
constexpr size_t kLineLength = 200;

// White space as the address rule's pattern counts it: \s of RE2, [\t\n\f\r ].
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Stops at s.size() when nothing but white space is left, so callers test the bound before they
// index. Line feeds count as white space here too, which lets a match run over several lines.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isPatternSpace(s[i])) i++;
  return i;
}

// Matches ^\s*url\s*=\s*"([^"]+)" at `i`; the value between the quotes, or nullopt.
std::optional<std::string_view> urlLineAt(std::string_view s, size_t i) {
  // `i` never passes s.size() from here on. That matters for the substr call, which throws for a
  // start beyond the end but gives an empty view for a start right at it.
  i = skipSpace(s, i);
  // Only the first three characters are compared. A longer key such as "urls" gets past this test
  // and is refused at the equals sign, where an "s" stands instead.
  if (s.substr(i, 3) != "url") return std::nullopt;
  i = skipSpace(s, i + 3);
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  i = skipSpace(s, i + 1);
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  size_t close = s.find('"', i + 1);
  // Two adjacent quotes are an empty value, which the pattern's + refuses, just like a quote that
  // is never closed.
  if (close == std::string_view::npos || close == i + 1) return std::nullopt;
  // Both quotes stay outside the view. For url="ab" the opening quote is at 4 and the closing one
  // at 7, so this takes 7 - 4 - 1 = 2 characters from index 5. The view points into `s` and lives
  // no longer than its text.
  return s.substr(i + 1, close - i - 1);
}

// Turns the request's keys into one JSON object. Keys come out in the map's sorted order, not in
// the order the caller listed them, and an empty map gives an object without members.
std::string encodeValue(const accounts::Value& value) {
  patcher::JsonWriter w;
  w.beginObject();
  for (const auto& [key, v] : value) {
    w.key(key);
    // The variant holds a string or a bool and nothing else, so the std::get below cannot throw. A
    // third alternative in Value would need its own branch here.
    if (const bool* b = std::get_if<bool>(&v)) {
      w.boolean(*b);
    } else {
      w.string(std::get<std::string>(v));
    }
  }
  w.endObject();
  return w.take();
}

// Parses a whole reply body into `j`.
Error parseReply(std::string_view text, Json& j) {
  Error err = patcher::parseJson(text, j, true);
  // Only the end-of-input error gets words of its own, as call passes a decoder's error on to the
  // player's message. Other syntax errors keep the parser's text.
  if (is(err, ErrEOF)) return Error::New("unexpected end of JSON input");
  return err;
}

// For texts that are displayed and never sent back or compared. Codes and tokens must be read with
// readString instead, because cutting them would change their meaning.
Error readLine(const Json& v, const char* field, std::string& out) {
  if (Error err = readString(v, field, out)) return err;
  out = http::oneLine(out, kLineLength);
  return {};
}

// A sign-in answer is a session or an error code; anything else would fail
// the sign-in without a word.
Error sessionOrCode(Error err, const authReply& r) {
  // A refusal is not an Error here: with a code in r.Error this returns success, so callers must
  // look at r.Error before they use the session. A transport or decoding error goes first and is
  // passed on unchanged.
  if (err || !r.Error.empty() || !r.SessionToken.empty()) return err;
  return Error::New("the account service answered with neither a session nor an error code");
}

// Fills only the fields whose keys are present. Unknown keys are ignored, so the service can add
// some without breaking this launcher, and absent ones keep what `out` held, which is why the
// operations clear it first.
Error decodeAuth(std::string_view text, authReply& out) {
  Json j;
  if (Error err = parseReply(text, j)) return err;
  return readObject(j, "authReply", [&](std::string_view k, const Json& v) -> Error {
    // Kept whole, since friendly and the application compare the code with exact strings.
    if (keyIs(k, "error")) return readString(v, "authReply.error", out.Error);
    if (keyIs(k, "session_token")) return readString(v, "authReply.session_token", out.SessionToken);
    if (keyIs(k, "username")) return readString(v, "authReply.username", out.Username);
    if (keyIs(k, "remember_token")) return readString(v, "authReply.remember_token", out.RememberToken);
    if (keyIs(k, "ban_reason")) return readString(v, "authReply.ban_reason", out.BanReason);
    if (keyIs(k, "provider")) return readString(v, "authReply.provider", out.Provider);
    // The texts only shown to the player are cut to a line.
    if (keyIs(k, "identity_name")) return readLine(v, "authReply.identity_name", out.IdentityName);
    if (keyIs(k, "suggested_username"))
      return readLine(v, "authReply.suggested_username", out.SuggestedUsername);
    if (keyIs(k, "email_hint")) return readLine(v, "authReply.email_hint", out.EmailHint);
    if (keyIs(k, "email_needed")) return readBool(v, "authReply.email_needed", out.EmailNeeded);
    return {};
  });
}

Error decodeChannels(std::string_view text, channelsReply& out) {
  Json j;
  if (Error err = parseReply(text, j)) return err;
  return readObject(j, "channelsReply", [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "error")) return readString(v, "channelsReply.error", out.Error);
    if (keyIs(k, "username")) return readString(v, "channelsReply.username", out.Username);
    // Names are taken as they come. App::applyChannels drops those that could not serve as a plain
    // folder name.
    if (keyIs(k, "channels")) return readStrings(v, "channelsReply.channels", out.Channels);
    if (keyIs(k, "patch_token")) return readString(v, "channelsReply.patch_token", out.PatchToken);
    if (keyIs(k, "test_access")) return readBool(v, "channelsReply.test_access", out.TestAccess);
    if (keyIs(k, "dev_access")) return readBool(v, "channelsReply.dev_access", out.DevAccess);
    return {};
  });
}

Error decodeLaunch(std::string_view text, launchReply& out) {
  Json j;
  if (Error err = parseReply(text, j)) return err;
  return readObject(j, "launchReply", [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "error")) return readString(v, "launchReply.error", out.Error);
    if (keyIs(k, "code")) return readString(v, "launchReply.code", out.Code);
    return {};
  });
}

Error decodeOAuthBegin(std::string_view text, oauthBeginReply& out) {
  Json j;
  if (Error err = parseReply(text, j)) return err;
  return readObject(j, "oauthBegin", [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "error")) return readString(v, "oauthBegin.error", out.Error);
    if (keyIs(k, "browser_url")) return readString(v, "oauthBegin.browser_url", out.BrowserURL);
    if (keyIs(k, "poll_token")) return readString(v, "oauthBegin.poll_token", out.PollToken);
    if (keyIs(k, "poll_interval_ms")) return readInt(v, "oauthBegin.poll_interval_ms", out.PollMs);
    return {};
  });
}

// No "error" key is read, so a refusal decodes as a reply without providers rather than as a
// failure.
Error decodeRegions(std::string_view text, regionList& out) {
  Json j;
  if (Error err = parseReply(text, j)) return err;
  return readObject(j, "regionList", [&](std::string_view k, const Json& v) -> Error {
    if (keyIs(k, "sign_in_providers")) return readStrings(v, "regionList.sign_in_providers", out.SignInProviders);
    return {};
  });
}

}  // namespace

std::string accountsURL(std::string_view text) {
  size_t start = text.find("[accounts]");
  if (start == std::string_view::npos) return "";
  // The section ends before the first line that opens another one.
  size_t end = text.find("\n[", start + 1);
  // The view stops before the line feed that precedes the next section, so a url line of a later
  // section can never be taken for this one's.
  std::string_view section = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  // A line starts at the section's beginning or after a line feed (^ in multi-line mode).
  for (size_t i = 0; i <= section.size(); i++) {
    // Only line starts are tried. In [accounts] followed by a line url = "x", index 0 fails on the
    // bracket, 1 to 10 are skipped, and 11, just after the line feed, matches.
    if (i > 0 && section[i - 1] != '\n') continue;
    // The first match wins and later url lines are ignored. A line that starts with another
    // character, such as a # before the key, does not match. The value is copied, so the result
    // does not depend on the configuration text.
    if (auto value = urlLineAt(section, i)) return std::string(*value);
  }
  return "";
}

// Codes are matched exactly and banReason is used for the ban code alone. An empty code gives an
// empty sentence, so a caller that needs a message has to rule that case out first, as launchCode
// does.
std::string friendly(const std::string& code, const std::string& banReason) {
  if (code.empty()) return "";
  if (code == "AUTH_ERROR_BANNED")
    return banReason.empty() ? "This account is banned."
                             : "This account is banned: " + http::oneLine(banReason, kLineLength);
  if (code == "AUTH_ERROR_EXPIRED" || code == "AUTH_ERROR_UNAUTHORIZED") return "Please sign in again.";
  if (code == "AUTH_ERROR_EMAIL_TAKEN")
    return "A Ostrevan account already uses this e-mail: sign in to it to link this login.";
  if (code == "AUTH_ERROR_VERIFY_EMAIL") return "Confirm your e-mail with the code we sent.";
  if (code == "AUTH_ERROR_CODE_INVALID") return "That code is wrong or expired. Ask for a new one.";
  if (code == "AUTH_ERROR_RATE_LIMITED") return "Too many attempts. Wait a minute and try again.";
  if (code == "AUTH_ERROR_INVALID_EMAIL") return "Enter an e-mail address like name@example.com.";
  if (code == "AUTH_ERROR_USERNAME_TAKEN") return "That account name is taken.";
  if (code == "AUTH_ERROR_INVALID_USERNAME") return "Account names: 3-20 letters, digits or underscores.";
  if (code == "AUTH_ERROR_INVALID_CREDENTIALS") return "Wrong account name or password.";
  if (code == "AUTH_ERROR_REGISTRATION_CLOSED") return "New accounts cannot be made here.";
  if (code == "AUTH_ERROR_PROVIDER_UNAVAILABLE") return "That sign-in is not set up on this server.";
  // A code this launcher does not know yet still reads as words.
  std::string_view rest = code;
  // AUTH_ERROR_TOO_OLD loses its prefix and reads "too old" after the loop. A code without the
  // prefix is converted whole.
  if (rest.starts_with("AUTH_ERROR_")) rest.remove_prefix(std::string_view("AUTH_ERROR_").size());
  std::string out(rest);
  for (char& c : out) {
    if (c == '_') c = ' ';
    else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  // The code is the service's own text and may be long or hold line breaks, so it is cut like the
  // other texts for the player.
  return http::oneLine(out, kLineLength);
}

// Returns an Error for a bad address, a failed connection or a reply that cannot be read as JSON.
// A refusal by the service is a success here, with its code left in the record that `decode`
// fills.
Error accounts::call(const Context& ctx, const std::string& method, const std::string& path,
                     const std::string& session, const Value* body,
                     const std::function<Error(std::string_view json)>& decode) const {
  std::string payload;
  if (body) payload = encodeValue(*body);

  std::string_view root = base;
  // Paths start with a slash, so one at the end of the base is dropped: a base ending in "/" plus
  // "/v1/regions" still has a single slash between them.
  if (!root.empty() && root.back() == '/') root.remove_suffix(1);
  http::Request req;
  req.method = method;
  req.url = std::string(root) + path;
  if (Error err = http::checkRequest(req.method, req.url)) return err;
  // Passwords and tokens never travel in clear text.
  if (!http::isHTTPS(base))
    return Error::New("the account service address must start with https://: " + http::oneLine(base, kLineLength));
  if (body) {
    // Kept in memory, so a 307/308 redirect can send it again.
    req.bodyReplayable = true;
    req.bodyBytes = payload;
    req.contentLength = std::int64_t(payload.size());
    req.headers.push_back({"Content-Type", "application/json"});
  }
  req.headers.push_back({"Accept", "application/json"});
  // An empty session means an anonymous request, without the header.
  if (!session.empty()) req.headers.push_back({"Authorization", "Bearer " + session});

  std::unique_ptr<http::Response> resp;
  if (Error err = http->send(ctx, req, resp)) return Errorf("the account service cannot be reached: %w", err);
  std::string text;
  // A read error ends the reply like its end: what arrived is used.
  Error readErr = http::readAll(*resp, text, kMaxReply);
  // Type and status are copied before the response is released below, since neither can be asked
  // for afterwards.
  std::string type = resp->header("Content-Type");
  std::string status = resp->statusText();
  resp.reset();
  // Must come before decoding: the text is then only the beginning of a reply, and its parse error
  // would hide the real cause.
  if (is(readErr, http::ErrTooLarge))
    return Error::New("the account service sent a reply larger than " + http::sizeText(kMaxReply));

  // The status is not looked at: a refusal comes as JSON with an "error" key.
  if (type.starts_with("application/json")) {
    // Decoding is tried even after a read error. If the JSON had already arrived whole, the reply
    // counts and the read error is dropped.
    Error err = decode(text);
    // A reply that broke off (a stall, a reset) is named by what broke it.
    if (err && readErr) return Errorf("the account service's reply broke off: %w", readErr);
    return err;
  }
  // Reached by answers that are not JSON, for instance an HTML page from a proxy. The status goes
  // first so that it survives the cut to one line.
  return Error::New("the account service answered " + http::oneLine(status + ": " + trimSpace(text), kLineLength));
}

Error accounts::login(const Context& ctx, const std::string& name, const std::string& password, bool remember,
                      authReply& out) const {
  // A record used for an earlier attempt must not lend its session or error code to this one, as
  // the decoder leaves fields without a key alone.
  out = {};
  Value v{{"username", name}, {"password", password}, {"remember", remember}};
  // `out` is passed by reference and call has finished before sessionOrCode runs, so the check
  // sees the filled record although both stand in one expression.
  return sessionOrCode(
      call(ctx, "POST", "/v1/auth/login", "", &v, [&](std::string_view t) { return decodeAuth(t, out); }), out);
}

Error accounts::resume(const Context& ctx, const std::string& rememberToken, authReply& out) const {
  out = {};
  Value v{{"remember_token", rememberToken}};
  return sessionOrCode(
      call(ctx, "POST", "/v1/auth/resume", "", &v, [&](std::string_view t) { return decodeAuth(t, out); }), out);
}

Error accounts::verifyEmail(const Context& ctx, const std::string& name, const std::string& code,
                            authReply& out) const {
  out = {};
  Value v{{"username", name}, {"code", code}, {"remember", true}};
  return sessionOrCode(
      call(ctx, "POST", "/v1/auth/verify-email", "", &v, [&](std::string_view t) { return decodeAuth(t, out); }), out);
}

// Not checked by sessionOrCode: a successful answer brings no session, and the check would turn it
// into an error.
Error accounts::resendCode(const Context& ctx, const std::string& name, authReply& out) const {
  out = {};
  Value v{{"username", name}};
  return call(ctx, "POST", "/v1/auth/resend-code", "", &v, [&](std::string_view t) { return decodeAuth(t, out); });
}

Error accounts::logout(const Context& ctx, const std::string& session, authReply& out) const {
  out = {};
  // An empty map still sends a body, an empty JSON object. A null pointer would send none and
  // leave out the Content-Type header as well.
  Value v;
  return call(ctx, "POST", "/v1/auth/logout", session, &v, [&](std::string_view t) { return decodeAuth(t, out); });
}

// A refused session shows in out.Error, not in the returned Error. App::applyChannels relies on
// the difference: it signs the player out on a code but keeps the current session when the request
// itself fails.
Error accounts::channels(const Context& ctx, const std::string& session, channelsReply& out) const {
  out = {};
  return call(ctx, "GET", "/v1/launcher/channels", session, nullptr,
              [&](std::string_view t) { return decodeChannels(t, out); });
}

// Unlike the operations that hand out a reply record, this one turns the service's error code into
// an Error, so success means `code` is filled. It is cleared first and stays empty on every
// failure.
Error accounts::launchCode(const Context& ctx, const std::string& session, std::string& code) const {
  code.clear();
  launchReply reply;
  Value v;
  if (Error err = call(ctx, "POST", "/v1/auth/launch-code", session, &v,
                       [&](std::string_view t) { return decodeLaunch(t, reply); }))
    return err;
  // A code that comes together with an error is not used; the error wins.
  if (reply.Error.empty() && !reply.Code.empty()) {
    code = reply.Code;
    return {};
  }
  if (reply.Error.empty())
    return Error::New("the account service answered with neither a launch code nor an error code");
  return Error::New(friendly(reply.Error, ""));
}

std::vector<std::string> accounts::providers(const Context& ctx) const {
  regionList reply;
  // Without the list the page simply offers no external sign-in.
  (void)call(ctx, "GET", "/v1/regions", "", nullptr, [&](std::string_view t) { return decodeRegions(t, reply); });
  return reply.SignInProviders;
}

Error accounts::oauthBegin(const Context& ctx, const std::string& provider, oauthBeginReply& out) const {
  out = {};
  Value v;
  Error err = call(ctx, "POST", "/v1/oauth/" + provider + "/begin", "", &v,
                   [&](std::string_view t) { return decodeOAuthBegin(t, out); });
  // A missing page is caught here because the caller has nothing to open without it. Whether the
  // address is https is checked by App::OAuthBegin.
  if (!err && out.Error.empty() && out.BrowserURL.empty())
    return Error::New("the account service answered with neither a sign-in page nor an error code");
  return err;
}

// While the player is still busy in the browser the answer carries a pending code. That passes
// sessionOrCode as a success, so the caller can tell "ask again" from a failed request.
Error accounts::oauthPoll(const Context& ctx, const std::string& pollToken, authReply& out) const {
  out = {};
  Value v{{"poll_token", pollToken}, {"remember", true}};
  return sessionOrCode(
      call(ctx, "POST", "/v1/oauth/poll", "", &v, [&](std::string_view t) { return decodeAuth(t, out); }), out);
}

// Same endpoint as oauthPoll but without the "remember" key. App::OAuthLinkPoll uses it for a
// login that only proves who the player is, and passes the session it yields to oauthFinishAs.
Error accounts::oauthPollOnce(const Context& ctx, const std::string& pollToken, authReply& out) const {
  out = {};
  Value v{{"poll_token", pollToken}};
  return sessionOrCode(
      call(ctx, "POST", "/v1/oauth/poll", "", &v, [&](std::string_view t) { return decodeAuth(t, out); }), out);
}

// Finishes an external sign-in by making an account or linking to an existing one. With a session
// the request is sent as that signed-in player, which is how OAuthLinkPoll links without a name or
// password.
Error accounts::oauthFinishAs(const Context& ctx, const std::string& pollToken, bool create,
                              const std::string& name, const std::string& password, const std::string& email,
                              const std::string& session, authReply& out) const {
  out = {};
  // All keys are sent even when their values are empty, as they are when a session takes the place
  // of name and password.
  Value v{{"poll_token", pollToken}, {"create", create},   {"username", name},
          {"password", password},    {"email", email},     {"remember", true}};
  return sessionOrCode(
      call(ctx, "POST", "/v1/oauth/finish", session, &v, [&](std::string_view t) { return decodeAuth(t, out); }), out);
}

Error accounts::oauthFinish(const Context& ctx, const std::string& pollToken, bool create, const std::string& name,
                            const std::string& password, const std::string& email, authReply& out) const {
  // The empty session leaves out the Authorization header, so the name and password in the body
  // have to speak for the player.
  return oauthFinishAs(ctx, pollToken, create, name, password, email, "", out);
}

}  // namespace ost::launcher
