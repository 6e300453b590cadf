/*
 * Turns HTTP requests into calls on the account store and answers them as JSON, or as HTML on the
 * browser pages. A POST body is read up to a limit, parsed, checked, and handed to the shared
 * steps; password, remembered, code and external sign-ins all end in signIn, which alone hands out
 * session tokens. An external sign-in lives in memory as a flow: begin creates it, the browser
 * page fills in the identity, and poll or finish claims it and then uses it up or releases it.
 * Failure counts and flows share one mutex, and an Error that tests true means failure throughout.
 */
#include "tools/devserver/account_server.h"
#include "tools/devserver/request_body.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "patcher/api/json_util.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tools/devserver/oauth_page.h"
#include "tools/devserver/password.h"
#include "tools/devserver/store.h"

namespace ost::devserver {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;
using patcher::Json;
using patcher::JsonWriter;

namespace {

// 65536 bytes; readBody answers 413 to a longer body, and the route's handler is not run.
constexpr size_t kMaxBody = 64 * 1024;
// Random bytes behind both the poll token and the browser page's state, before they are encoded.
constexpr size_t kPollTokenBytes = 32;
// Told to the client by oauthBegin as the pause between polls; oauthPoll itself does not enforce
// it.
constexpr int kPollIntervalMs = 1500;

// These strings go to clients word for word in the "error" key, so changing one changes the
// protocol. A new code also needs a row in statusOf, or it is sent with status 400.
constexpr const char* kBadRequest = "AUTH_ERROR_BAD_REQUEST";
constexpr const char* kBanned = "AUTH_ERROR_BANNED";
constexpr const char* kChoiceNeeded = "AUTH_ERROR_CHOICE_NEEDED";
constexpr const char* kCodeInvalid = "AUTH_ERROR_CODE_INVALID";
constexpr const char* kEmailTaken = "AUTH_ERROR_EMAIL_TAKEN";
constexpr const char* kExpired = "AUTH_ERROR_EXPIRED";
constexpr const char* kIdentityLinked = "AUTH_ERROR_IDENTITY_LINKED";
constexpr const char* kInternal = "AUTH_ERROR_INTERNAL";
constexpr const char* kInvalidCredentials = "AUTH_ERROR_INVALID_CREDENTIALS";
constexpr const char* kInvalidEmail = "AUTH_ERROR_INVALID_EMAIL";
constexpr const char* kInvalidUsername = "AUTH_ERROR_INVALID_USERNAME";
constexpr const char* kPending = "AUTH_ERROR_PENDING";
constexpr const char* kProviderUnavailable = "AUTH_ERROR_PROVIDER_UNAVAILABLE";
constexpr const char* kRateLimited = "AUTH_ERROR_RATE_LIMITED";
constexpr const char* kRegistrationClosed = "AUTH_ERROR_REGISTRATION_CLOSED";
constexpr const char* kUnauthorized = "AUTH_ERROR_UNAUTHORIZED";
constexpr const char* kUsernameTaken = "AUTH_ERROR_USERNAME_TAKEN";
constexpr const char* kVerifyEmail = "AUTH_ERROR_VERIFY_EMAIL";

// Maps an error code to its HTTP status. Two codes that are steps of an external sign-in and not
// refusals get success statuses: a needed choice is 200 and a pending one 202.
int statusOf(const std::string& code) {
  static const std::map<std::string, int> statuses = {
      {"", 200},
      {kBadRequest, 400},
      {kBanned, 403},
      {kChoiceNeeded, 200},
      {kCodeInvalid, 400},
      {kEmailTaken, 409},
      {kExpired, 401},
      {kIdentityLinked, 409},
      {kInternal, 500},
      {kInvalidCredentials, 401},
      {kInvalidEmail, 400},
      {kInvalidUsername, 400},
      {kPending, 202},
      {kProviderUnavailable, 404},
      {kRateLimited, 429},
      {kRegistrationClosed, 403},
      {kUnauthorized, 401},
      {kUsernameTaken, 409},
      {kVerifyEmail, 403},
  };
  auto it = statuses.find(code);
  return it == statuses.end() ? 400 : it->second;
}

// A JSON reply: "error" first, then the keys in the order they are added.
class Reply {
 public:
  // Opens the JSON object that send closes, so a Reply is built in one go: constructor, any
  // further keys, then send once at the end.
  explicit Reply(const std::string& code) : code_(code) { w_.beginObject().key("error").string(code); }
  Reply& str(const char* key, const std::string& value) {
    w_.key(key).string(value);
    return *this;
  }
  Reply& flag(const char* key, bool value) {
    w_.key(key).boolean(value);
    return *this;
  }
  Reply& integer(const char* key, std::int64_t value) {
    w_.key(key).integer(value);
    return *this;
  }
  Reply& list(const char* key, const std::vector<std::string>& values) {
    w_.key(key).beginArray();
    for (const std::string& v : values) w_.string(v);
    w_.endArray();
    return *this;
  }
  void send(Response& res) {
    w_.endObject();
    res.status = statusOf(code_);
    // HTTP asks for this header on every 401, which here covers wrong passwords as well as missing
    // or expired sessions.
    if (res.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    res.set_content(w_.take(), "application/json");
  }

 private:
  std::string code_;
  JsonWriter w_;
};

void refuse(Response& res, const std::string& code) { Reply(code).send(res); }

void refuseBanned(Response& res, const Account& a) { Reply(kBanned).str("ban_reason", a.banReason).send(res); }

// Lowers ASCII letters only and leaves other bytes alone, whatever the locale. It makes the keys
// of failures_, so "Bob" and "bob" share one count.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// A request's JSON object; keys that are absent or null read as empty.
class Body {
 public:
  bool parse(const std::string& text) {
    if (text.empty()) return true;  // no body at all: every key absent
    // Valid JSON that is not an object, such as [1], is refused too.
    return !patcher::parseJson(text, j_, true) && j_.is_object();
  }
  // False when the key holds another type.
  bool str(const char* key, std::string& out) const {
    // Clearing first means an absent key never leaves the caller's earlier value in place. A
    // number under the key, as in {"username": 5}, gives false, which the routes answer as a bad
    // request.
    out.clear();
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  }
  // Works like str, with false for an absent key. The string "true" is another type and is
  // refused, not converted.
  bool flag(const char* key, bool& out) const {
    out = false;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  }

 private:
  Json j_ = Json::object();
};

// The token of an "Authorization: Bearer TOKEN" header; empty without one.
std::string bearer(const Request& req) {
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  // The scheme is compared without regard to case, so "bearer abc" gives "abc". A header no longer
  // than the 7 characters of the scheme holds no token and gives the empty string.
  if (h.size() <= scheme.size() || strncasecmp(h.data(), scheme.data(), scheme.size()) != 0) return "";
  return h.substr(scheme.size());
}

// Reads a small request body; false (with `res` filled) when it is too large
// or cannot be read.
bool readBody(const Request& req, Response& res, const ContentReader& reader, std::string& out) {
  BodyRead r = readSmallBody(req, reader, kMaxBody, out);
  if (r == BodyRead::Ok) return true;
  res.status = r == BodyRead::TooLarge ? 413 : 400;
  res.set_content(R"({"error":"AUTH_ERROR_BAD_REQUEST"})", "application/json");
  return false;
}

// Forbids caching because the same page address answers differently as the flow moves on: first
// the form, later a message that the sign-in is done or no longer valid.
void htmlReply(Response& res, int status, std::string html) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(html), "text/html; charset=utf-8");
}

// Refuses control characters, line breaks among them. The cast matters where char is signed: the
// UTF-8 byte 0xC3 would read as -61, fall below 0x20 and be refused, so accented names would fail.
bool printable(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

}  // namespace

AccountServer::AccountServer(AccountStore& store, std::string dataDir, std::string origin, AccountOptions opts)
    : store_(store), outbox_(dataDir + "/outbox.txt"), origin_(std::move(origin)), opts_(std::move(opts)) {
  // A password nobody knows: names without an account are checked against it.
  std::string secret;
  // Its only use is to cost what a real check costs, so that unknown names
  // are answered no sooner than known ones; which password it is matters not.
  if (randomBytes(16, secret)) secret = "no account has this password";
  (void)hashPassword(secret, dummyHash_);  // fails only without memory for scrypt: then nothing would work
}

// Whole seconds since the Unix epoch. Expiry times are computed and compared in this unit and on
// this clock, so a test that moves opts_.clock moves tokens, codes, flows and the failure window
// together.
std::int64_t AccountServer::now() const {
  auto t = opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Registers the routes. The handlers keep a pointer to this object, so it must outlive the HTTP
// server's use of them.
void AccountServer::install(httplib::Server& http) {
  using Handler = void (AccountServer::*)(const Request&, Response&, const std::string&);
  auto post = [&](const char* pattern, Handler fn) {
    // Taking a ContentReader lets readBody apply its limit while the body arrives. The inner
    // lambda copies fn because it is called long after install has returned.
    http.Post(pattern, [this, fn](const Request& q, Response& r, const ContentReader& reader) {
      std::string body;
      if (readBody(q, r, reader, body)) (this->*fn)(q, r, body);
    });
  };
  post("/v1/auth/login", &AccountServer::login);
  post("/v1/auth/resume", &AccountServer::resume);
  post("/v1/auth/verify-email", &AccountServer::verifyEmail);
  post("/v1/auth/resend-code", &AccountServer::resendCode);
  post("/v1/auth/logout", &AccountServer::logout);
  post("/v1/auth/launch-code", &AccountServer::launchCode);
  post("/v1/launcher/redeem", &AccountServer::redeem);
  post("/v1/oauth/poll", &AccountServer::oauthPoll);
  post("/v1/oauth/finish", &AccountServer::oauthFinish);
  // The bracketed part matches one path segment, which the handlers read back as req.matches[1],
  // the provider's name.
  post(R"(/v1/oauth/([^/]+)/begin)", &AccountServer::oauthBegin);
  post(R"(/dev/oauth/([^/]+))", &AccountServer::oauthPageSent);
  http.Get("/v1/launcher/channels", [this](const Request& q, Response& r) { channels(q, r); });
  http.Get("/v1/regions", [this](const Request& q, Response& r) { regions(q, r); });
  http.Get(R"(/dev/oauth/([^/]+))", [this](const Request& q, Response& r) { oauthPage(q, r); });
}

// Passes this service's own clock to the store, so a patch token is judged by the same time that
// set its expiry.
bool AccountServer::patchAllows(const std::string& token, const std::string& channel) {
  return store_.patchAllows(token, channel, now());
}

// ---- shared steps --------------------------------------------------------------------------

bool AccountServer::rateLimited(const std::string& name) {
  // Zero or a negative number turns the limit off. Past this point the number is positive, which
  // the cast to size_t below relies on.
  if (opts_.maxFailedSignIns <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = failures_.find(lower(name));
  if (it == failures_.end()) return false;
  // Failures at or before this second no longer count. With the 60 second window and a time of
  // 1000 this is 940: a failure at 940 is dropped, one at 941 still counts.
  const std::int64_t since = now() - opts_.failureWindow.count();
  auto& times = it->second;
  while (!times.empty() && times.front() <= since) times.pop_front();
  // An entry is removed as soon as its list is empty. The sweep in failed() calls back() on each
  // list, which is undefined on an empty one.
  if (times.empty()) {
    failures_.erase(it);
    return false;
  }
  // With a limit of 5, the fifth failure inside the window makes the next attempt refused, until
  // the oldest of them leaves the window.
  return times.size() >= size_t(opts_.maxFailedSignIns);
}

// Records one failure for a name, whether or not an account has it. Both wrong passwords and wrong
// e-mail codes land here, so they draw on the same allowance.
void AccountServer::failed(const std::string& name) {
  std::lock_guard lock(mu_);
  const std::int64_t t = now();
  // Names tried once and never again would pile up; drop those out of the window.
  if (failures_.size() > 10000) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      // Times are appended in order, so the last one is the newest; once it is out of the window,
      // the whole entry is. erase returns the next element, which keeps the iterator usable.
      it = it->second.back() <= t - opts_.failureWindow.count() ? failures_.erase(it) : std::next(it);
    }
  }
  failures_[lower(name)].push_back(t);
}

void AccountServer::succeeded(const std::string& name) {
  std::lock_guard lock(mu_);
  failures_.erase(lower(name));
}

// Checks the limit before any hashing, so a refused attempt costs no scrypt run and adds no
// failure of its own. It does not look at bans or at whether the e-mail is verified; signIn does
// that for login, and oauthFinish checks the ban before linking.
std::string AccountServer::checkCredentials(const std::string& name, const std::string& password, Account& out) {
  if (rateLimited(name)) return kRateLimited;
  Error err = store_.account(name, out);
  // An unknown name is not answered here. It goes on to the dummy hash and gets the same code as a
  // wrong password.
  if (err && !is(err, ErrUnknown)) return kInternal;
  const bool known = !err && !out.passwordHash.empty();
  // An unknown name, or an account without password, costs one hash as well.
  const bool match = checkPassword(password, known ? out.passwordHash : dummyHash_);
  // Testing known as well means that a match against the dummy hash can never sign anyone in.
  if (!known || !match) {
    failed(name);
    return kInvalidCredentials;
  }
  succeeded(name);
  return "";
}

// Looks the token up as a session, then loads its account. A session whose account is gone counts
// as unauthorized. Bans are left to the caller: channels and launchCode refuse a banned account,
// while logout still lets it end its session.
std::string AccountServer::bearerSession(const Request& req, std::string& token, TokenInfo& info, Account& account) {
  token = bearer(req);
  if (token.empty()) return kUnauthorized;
  Error err = store_.lookup(TokenKind::Session, token, now(), info);
  if (is(err, ErrExpired)) return kExpired;
  if (is(err, ErrUnknown)) return kUnauthorized;
  if (err) return kInternal;
  if (Error aerr = store_.account(info.account, account)) return is(aerr, ErrUnknown) ? kUnauthorized : kInternal;
  return "";
}

// Has the store make a fresh code first, then appends one line with time, name, address and code.
// An Error can therefore mean that a code exists but was not written out.
Error AccountServer::mailCode(const Account& a) {
  std::string code;
  if (Error err = store_.newCode(a.id, now() + opts_.codeLife.count(), code)) return err;
  patcher::Time t;
  t.unix = now();
  const std::string line = format("%s %s %s %s\n", t.format(), a.name, a.email, code);
  // A mutex of its own keeps the file writing from holding up work on failures and flows under
  // mu_.
  std::lock_guard lock(outboxMu_);
  // The file holds usable codes, so only its owner may read it. Append mode keeps earlier lines.
  int fd = ::open(outbox_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return files::pathError("open", outbox_, errno);
  ::fchmod(fd, 0600);  // also when it was made otherwise
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved at once because close may overwrite errno.
  int e = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != ssize_t(line.size())) return files::pathError("write", outbox_, n < 0 ? e : EIO);
  return {};
}

// The common end of every sign-in; callers must have proved the identity first. The order matters:
// a banned account is refused before any code is sent, and an unverified one gets a code and no
// token.
void AccountServer::signIn(Response& res, const Account& a, bool remember, const std::string& session) {
  if (a.banned) return refuseBanned(res, a);
  if (!a.verified) {
    // Without an address there is nothing to send; the hint stays empty.
    if (!a.email.empty() && mailCode(a)) return refuse(res, kInternal);
    return Reply(kVerifyEmail).str("username", a.name).str("email_hint", emailHint(a.email)).send(res);
  }
  const std::int64_t t = now();
  std::string token = session, rememberToken;
  // A session passed in skips the issue call, so the reply repeats that same token. Otherwise a
  // new one is issued, which lasts a day by default.
  if (token.empty() && store_.issue(TokenKind::Session, a.id, "", t + opts_.sessionLife.count(), t, token)) {
    return refuse(res, kInternal);
  }
  // Comes after the session because it is issued with the digest of the session token, as patch
  // tokens and launch codes are.
  if (remember &&
      store_.issue(TokenKind::Remember, a.id, sha256Hex(token), t + opts_.rememberLife.count(), t, rememberToken)) {
    return refuse(res, kInternal);
  }
  Reply r("");
  r.str("session_token", token).str("username", a.name);
  // The key is left out, not sent empty, when the client did not ask to be remembered.
  if (!rememberToken.empty()) r.str("remember_token", rememberToken);
  r.send(res);
}

// ---- password sign-in and sessions ---------------------------------------------------------

void AccountServer::login(const Request&, Response& res, const std::string& text) {
  Body body;
  std::string name, password;
  bool remember = false;
  // Absent keys pass as empty strings and are then refused as wrong credentials; only broken JSON
  // or a key of the wrong type is a bad request.
  if (!body.parse(text) || !body.str("username", name) || !body.str("password", password) ||
      !body.flag("remember", remember)) {
    return refuse(res, kBadRequest);
  }
  Account a;
  if (std::string code = checkCredentials(name, password, a); !code.empty()) return refuse(res, code);
  signIn(res, a, remember);
}

void AccountServer::resume(const Request&, Response& res, const std::string& text) {
  Body body;
  std::string token;
  if (!body.parse(text) || !body.str("remember_token", token)) return refuse(res, kBadRequest);
  // Taking the token uses it up: the sign-in below hands out its successor.
  TokenInfo info;
  Error err = store_.take(TokenKind::Remember, token, now(), info);
  if (is(err, ErrExpired)) return refuse(res, kExpired);
  if (is(err, ErrUnknown)) return refuse(res, kUnauthorized);
  if (err) return refuse(res, kInternal);
  Account a;
  if (Error aerr = store_.account(info.account, a)) return refuse(res, is(aerr, ErrUnknown) ? kUnauthorized : kInternal);
  // Always asks for a new remember token, since the one just presented is spent.
  signIn(res, a, true);
}

void AccountServer::verifyEmail(const Request&, Response& res, const std::string& text) {
  Body body;
  std::string name, code;
  bool remember = false;
  if (!body.parse(text) || !body.str("username", name) || !body.str("code", code) ||
      !body.flag("remember", remember)) {
    return refuse(res, kBadRequest);
  }
  // Six digits are few: wrong codes count as failed sign-ins.
  if (rateLimited(name)) return refuse(res, kRateLimited);
  Account a;
  Error err = store_.account(name, a);
  // Runs only when the account was found. An unknown name, a wrong code and an expired one all end
  // in the same answer below, so the reply does not tell them apart.
  if (!err) err = store_.verifyCode(a.id, code, now());
  if (err && !is(err, ErrUnknown) && !is(err, ErrExpired)) return refuse(res, kInternal);
  if (err) {
    failed(name);
    return refuse(res, kCodeInvalid);
  }
  succeeded(name);
  // Read again because signIn goes by a.verified, and this copy dates from before the code was
  // accepted; with the old value the player would be asked for another code.
  if (store_.account(a.id, a)) return refuse(res, kInternal);
  signIn(res, a, remember);
}

void AccountServer::resendCode(const Request&, Response& res, const std::string& text) {
  Body body;
  std::string name;
  if (!body.parse(text) || !body.str("username", name)) return refuse(res, kBadRequest);
  // The same answer whether or not a code went out, so names cannot be probed.
  Account a;
  // The chain stops at the first condition that fails, so a code is sent only to a known,
  // unverified account that has an address and is not banned. The whole is true only when sending
  // was tried and failed.
  if (!store_.account(name, a) && !a.verified && !a.email.empty() && !a.banned && mailCode(a)) {
    return refuse(res, kInternal);
  }
  Reply("").send(res);
}

void AccountServer::logout(const Request& req, Response& res, const std::string&) {
  std::string token;
  TokenInfo info;
  Account a;
  if (std::string code = bearerSession(req, token, info, a); !code.empty()) return refuse(res, code);
  if (store_.endSession(token)) return refuse(res, kInternal);
  Reply("").send(res);
}

void AccountServer::channels(const Request& req, Response& res) {
  std::string token;
  TokenInfo info;
  Account a;
  if (std::string code = bearerSession(req, token, info, a); !code.empty()) return refuse(res, code);
  if (a.banned) return refuseBanned(res, a);
  // The patch token lives as long as the session and ends with it.
  std::string patch;
  if (store_.issue(TokenKind::Patch, a.id, sha256Hex(token), info.expires, now(), patch)) {
    return refuse(res, kInternal);
  }
  // Both access flags are read from the list that is sent along, so they cannot disagree with it.
  auto has = [&](const char* c) { return std::find(a.channels.begin(), a.channels.end(), c) != a.channels.end(); };
  Reply("")
      .str("username", a.name)
      .list("channels", a.channels)
      .str("patch_token", patch)
      .flag("test_access", has("test"))
      .flag("dev_access", has("dev"))
      .send(res);
}

void AccountServer::launchCode(const Request& req, Response& res, const std::string&) {
  std::string token;
  TokenInfo info;
  Account a;
  if (std::string code = bearerSession(req, token, info, a); !code.empty()) return refuse(res, code);
  if (a.banned) return refuseBanned(res, a);
  const std::int64_t t = now();
  std::string code;
  // The code lives for 2 minutes by default, counted from the same moment that is passed as the
  // time of issue.
  if (store_.issue(TokenKind::Launch, a.id, sha256Hex(token), t + opts_.launchCodeLife.count(), t, code)) {
    return refuse(res, kInternal);
  }
  Reply("").str("code", code).send(res);
}

// Needs no session, as the code itself names the account. The ban is checked again because it may
// have come after launchCode gave the code out. The reply carries only the name and no token.
void AccountServer::redeem(const Request&, Response& res, const std::string& text) {
  Body body;
  std::string code;
  if (!body.parse(text) || !body.str("code", code)) return refuse(res, kBadRequest);
  TokenInfo info;
  Error err = store_.take(TokenKind::Launch, code, now(), info);
  if (is(err, ErrExpired)) return refuse(res, kExpired);
  if (is(err, ErrUnknown)) return refuse(res, kCodeInvalid);
  if (err) return refuse(res, kInternal);
  Account a;
  if (Error aerr = store_.account(info.account, a)) return refuse(res, is(aerr, ErrUnknown) ? kCodeInvalid : kInternal);
  if (a.banned) return refuseBanned(res, a);
  Reply("").str("username", a.name).send(res);
}

// Written without Reply, so this answer has no "error" key. It lists one region, at this server's
// own origin, and the providers that oauthBegin accepts.
void AccountServer::regions(const Request&, Response& res) {
  JsonWriter w;
  w.beginObject().key("regions").beginArray();
  w.beginObject().key("name").string("local").key("url").string(origin_).endObject();
  w.endArray().key("sign_in_providers").beginArray();
  for (const std::string& p : opts_.providers) w.string(p);
  w.endArray().endObject();
  res.set_content(w.take(), "application/json");
}

// ---- external sign-in ----------------------------------------------------------------------

std::string AccountServer::findFlow(const std::string& pollToken, Flow& out) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(sha256Hex(pollToken));
  if (pollToken.empty() || it == flows_.end() || it->second.used) return kUnauthorized;
  if (it->second.expires <= now()) return kExpired;
  out = it->second;
  return "";
}

// Of several requests with one poll token, only one gets past this point. The others hear
// "pending" while it works, and "unauthorized" once the flow is used. Each successful claim must
// be followed by endFlow, or the flow stays busy.
std::string AccountServer::claimFlow(const std::string& pollToken) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(sha256Hex(pollToken));
  if (it == flows_.end() || it->second.used) return kUnauthorized;
  if (it->second.expires <= now()) return kExpired;
  if (it->second.busy) return kPending;  // another request is finishing it
  it->second.busy = true;
  return "";
}

void AccountServer::endFlow(const std::string& pollToken, bool used) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(sha256Hex(pollToken));
  if (it == flows_.end()) return;
  it->second.busy = false;
  // Once set, used stays set, so a later release cannot reopen a finished flow.
  it->second.used = it->second.used || used;
}

// Goes from the state's digest to the poll token's digest to the flow, and the provider in the
// address must be the flow's own. A flow already identified is still returned, so that the page
// can say it is done.
bool AccountServer::pageFlow(const std::string& provider, const std::string& state, Flow& out) {
  std::lock_guard lock(mu_);
  auto s = flowByState_.find(sha256Hex(state));
  if (state.empty() || s == flowByState_.end()) return false;
  auto it = flows_.find(s->second);
  if (it == flows_.end() || it->second.provider != provider || it->second.used || it->second.expires <= now()) {
    return false;
  }
  out = it->second;
  return true;
}

void AccountServer::oauthBegin(const Request& req, Response& res, const std::string&) {
  const std::string provider = req.matches[1].str();
  if (std::find(opts_.providers.begin(), opts_.providers.end(), provider) == opts_.providers.end()) {
    return refuse(res, kProviderUnavailable);
  }
  std::string pollBytes, stateBytes;
  if (randomBytes(kPollTokenBytes, pollBytes) || randomBytes(kPollTokenBytes, stateBytes)) {
    return refuse(res, kInternal);
  }
  // Two independent tokens: the browser only sees the state and the launcher only needs the poll
  // token, so neither side's token does the other's job. The maps hold only their digests.
  const std::string poll = base64URLEncode(pollBytes), state = base64URLEncode(stateBytes);
  Flow f;
  f.provider = provider;
  f.stateDigest = sha256Hex(state);
  f.expires = now() + opts_.pollLife.count();
  {
    std::lock_guard lock(mu_);
    // Flows are dropped one lifetime after they ended, so late polls still
    // read "expired" for a while.
    for (auto it = flows_.begin(); it != flows_.end();) {
      // With the default of 600 seconds, a flow begun at 1000 expires at 1600 and is dropped by
      // the first begin from 2200 on.
      if (it->second.expires + opts_.pollLife.count() <= now()) {
        // Must come before the flow is erased, since the key is read from it.
        flowByState_.erase(it->second.stateDigest);
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
    // Both maps change under the same lock, so a state always leads to a flow that is there.
    flowByState_[f.stateDigest] = sha256Hex(poll);
    flows_[sha256Hex(poll)] = f;
  }
  Reply("")
      .str("browser_url", origin_ + "/dev/oauth/" + provider + "?state=" + state)
      .str("poll_token", poll)
      .integer("poll_interval_ms", kPollIntervalMs)
      .send(res);
}

void AccountServer::oauthPoll(const Request&, Response& res, const std::string& text) {
  Body body;
  std::string poll;
  bool remember = false;
  if (!body.parse(text) || !body.str("poll_token", poll) || !body.flag("remember", remember)) {
    return refuse(res, kBadRequest);
  }
  Flow f;
  if (std::string code = findFlow(poll, f); !code.empty()) return refuse(res, code);
  if (!f.identified) return refuse(res, kPending);
  Account a;
  Error err = store_.linkedAccount(f.provider, f.subject, a);
  if (is(err, ErrUnknown)) {
    // A name made from the display name, offered when it is valid and free.
    std::string suggested;
    // Separators become underscores and other characters, including all non-ASCII bytes, are
    // dropped: "Mary-Ann O'Neil" gives "Mary_Ann_ONeil".
    for (char c : f.name) {
      if (c == ' ' || c == '-' || c == '.') c = '_';
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') suggested += c;
    }
    // Only ASCII is left by now, so cutting at 20 bytes cannot split a character.
    suggested = suggested.substr(0, 20);
    Account taken;
    // Only a clear "unknown" from the store counts as free; a store failure also leaves the
    // suggestion empty.
    if (!validUsername(suggested) || !is(store_.account(suggested, taken), ErrUnknown)) suggested.clear();
    // The flow is not claimed here, so the client can poll again or go on to finish.
    return Reply(kChoiceNeeded)
        .str("provider", f.provider)
        .str("identity_name", f.name)
        .str("suggested_username", suggested)
        .flag("email_needed", f.email.empty())
        .send(res);
  }
  if (err) return refuse(res, kInternal);
  // The snapshot may be out of date, so the flow is claimed before signing in; two polls at once
  // cannot both get a session.
  if (std::string code = claimFlow(poll); !code.empty()) return refuse(res, code);
  endFlow(poll, true);
  signIn(res, a, remember);
}

void AccountServer::oauthFinish(const Request& req, Response& res, const std::string& text) {
  Body body;
  std::string poll, name, password, email;
  bool create = false, remember = false;
  if (!body.parse(text) || !body.str("poll_token", poll) || !body.flag("create", create) ||
      !body.str("username", name) || !body.str("password", password) || !body.str("email", email) ||
      !body.flag("remember", remember)) {
    return refuse(res, kBadRequest);
  }
  Flow f;
  if (std::string code = findFlow(poll, f); !code.empty()) return refuse(res, code);
  if (!f.identified) return refuse(res, kPending);
  if (std::string code = claimFlow(poll); !code.empty()) return refuse(res, code);
  // From here the flow is ended on every way out: used by a sign-in, or
  // released so the player can choose again.
  auto refuseOpen = [&](const std::string& code) {
    // Released before the answer goes out, so a client that retries at once does not find the flow
    // still busy.
    endFlow(poll, false);
    refuse(res, code);
  };

  Account a;
  Error err = store_.linkedAccount(f.provider, f.subject, a);
  if (!err) {  // linked meanwhile: sign in as a poll would
    endFlow(poll, true);
    return signIn(res, a, remember);
  }
  if (!is(err, ErrUnknown)) return refuseOpen(kInternal);

  // Stays empty, which makes signIn issue a new session, unless the bearer path below fills it.
  std::string session;
  if (create) {
    if (!opts_.registrationOpen) return refuseOpen(kRegistrationClosed);
    if (!validUsername(name)) return refuseOpen(kInvalidUsername);
    // The provider's address counts as confirmed; a typed one must be confirmed.
    NewAccount n;
    n.name = name;
    n.password = password;
    n.email = f.email.empty() ? email : f.email;
    // Decides what signIn does at the end: an address from the provider leads straight to a
    // session, a typed one to a mailed code.
    n.verified = !f.email.empty();
    n.channels = opts_.newAccountChannels;
    n.provider = f.provider;
    n.subject = f.subject;
    if (!validEmail(n.email)) return refuseOpen(kInvalidEmail);
    // The store has the last word on names, addresses and identities, so two requests after the
    // same name are settled here and not by an earlier look.
    err = store_.addAccount(n, now(), a);
    if (is(err, ErrNameTaken)) return refuseOpen(kUsernameTaken);
    if (is(err, ErrEmailTaken)) return refuseOpen(kEmailTaken);
    if (is(err, ErrIdentityLinked)) return refuseOpen(kIdentityLinked);
    if (err) return refuseOpen(kInternal);
  } else {
    // One filled field is enough to choose the password path, so a name without a password fails
    // there and does not fall back to the session.
    if (!name.empty() || !password.empty()) {
      if (std::string code = checkCredentials(name, password, a); !code.empty()) return refuseOpen(code);
    } else {
      // The link through a second provider: the proving sign-in's session.
      TokenInfo info;
      if (bearer(req).empty()) return refuseOpen(kInvalidCredentials);
      if (std::string code = bearerSession(req, session, info, a); !code.empty()) return refuseOpen(code);
    }
    // Checked before link, so a banned account gains no identity. refuseOpen is not used because
    // this reply also carries the ban reason.
    if (a.banned) {
      endFlow(poll, false);
      return refuseBanned(res, a);
    }
    err = store_.link(f.provider, f.subject, a.id);
    if (is(err, ErrIdentityLinked)) return refuseOpen(kIdentityLinked);
    if (err) return refuseOpen(kInternal);
  }
  // Used up before the reply is written, so the client cannot receive its session while the flow
  // is still open.
  endFlow(poll, true);
  signIn(res, a, remember, session);
}

void AccountServer::oauthPage(const Request& req, Response& res) {
  const std::string provider = req.matches[1].str();
  if (std::find(opts_.providers.begin(), opts_.providers.end(), provider) == opts_.providers.end()) {
    return htmlReply(res, 404, oauthMessagePage(provider, "This sign-in is not set up on this server."));
  }
  const std::string state = req.get_param_value("state");
  Flow f;
  if (!pageFlow(provider, state, f)) {
    return htmlReply(res, 400, oauthMessagePage(provider, "This sign-in link is no longer valid. Start again in the launcher."));
  }
  // Seen when the page is reloaded after the form was sent; offering the form again would be no
  // use, as the identity can be set only once.
  if (f.identified) {
    return htmlReply(res, 200, oauthMessagePage(provider, "Signed in as " + f.name + ". Return to the launcher."));
  }
  htmlReply(res, 200, oauthFormPage(provider, state, ""));
}

void AccountServer::oauthPageSent(const Request& req, Response& res, const std::string& text) {
  const std::string provider = req.matches[1].str();
  if (std::find(opts_.providers.begin(), opts_.providers.end(), provider) == opts_.providers.end()) {
    return htmlReply(res, 404, oauthMessagePage(provider, "This sign-in is not set up on this server."));
  }
  auto form = parseForm(text);
  const std::string state = form["state"], id = form["id"], email = form["email"];
  // A display name left blank falls back to the id, so later messages and the suggested username
  // have something to work with.
  const std::string name = form["name"].empty() ? id : form["name"];
  Flow f;
  if (!pageFlow(provider, state, f)) {
    return htmlReply(res, 400, oauthMessagePage(provider, "This sign-in link is no longer valid. Start again in the launcher."));
  }
  std::string problem;
  if (id.empty() || id.size() > 128 || !printable(id)) {
    problem = "Enter an identity id of 1 to 128 characters.";
  } else if (name.size() > 64 || !printable(name)) {
    problem = "Enter a display name of at most 64 characters.";
  } else if (!email.empty() && !validEmail(email)) {
    problem = "Enter an e-mail address like name@example.com, or none.";
  }
  // Shows the form again with the same state. The flow has not been touched, so the developer can
  // correct the entry and send it again.
  if (!problem.empty()) return htmlReply(res, 400, oauthFormPage(provider, state, problem));

  {
    std::lock_guard lock(mu_);
    // Looked up anew because pageFlow's copy was taken under an earlier lock. If two forms arrive
    // together, the first sets the identity and the second gets 409, so an identity that a poll
    // has seen never changes.
    auto s = flowByState_.find(sha256Hex(state));
    auto it = s == flowByState_.end() ? flows_.end() : flows_.find(s->second);
    if (it == flows_.end() || it->second.identified) {
      return htmlReply(res, 409, oauthMessagePage(provider, "This sign-in was completed already. Return to the launcher."));
    }
    // Set together with the fields below under one lock, so a poll that sees identified also sees
    // the complete identity.
    it->second.identified = true;
    it->second.subject = id;
    it->second.name = name;
    it->second.email = email;
  }
  htmlReply(res, 200, oauthMessagePage(provider, "Signed in to " + providerTitle(provider) + " as " + name +
                                                     ". Return to the launcher."));
}

}  // namespace ost::devserver
