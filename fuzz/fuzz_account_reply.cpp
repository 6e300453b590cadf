// The account service's replies, read through the client's own request
// primitive over an in-process HTTP client that answers with the fuzzer's
// bytes. A reply that is taken reads the same when written back; the texts
// shown to the player are one line; a sign-in that succeeds holds a session
// or an error code; and what the client sends is one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "launcher/account.h"
#include "patcher/api/json_util.h"
#include "platform/http.h"

using namespace ost;
using namespace ost::launcher;
using patcher::Json;
using patcher::JsonWriter;

namespace {

class CannedResponse : public http::Response {
 public:
  CannedResponse(std::string body, std::string type, size_t breakAt) : body_(std::move(body)), breakAt_(breakAt) {
    status_ = 200;
    statusText_ = "200 OK";
    headers_.push_back({"Content-Type", std::move(type)});
  }
  http::ReadResult read(char* buf, size_t n) override {
    // Handed out in small pieces, and broken off with an error when asked to.
    const size_t end = std::min(body_.size(), breakAt_);
    if (pos_ >= end) return {0, pos_ < body_.size() ? Error::New("connection reset") : ErrEOF};
    size_t k = std::min({n, end - pos_, size_t(7)});
    std::memcpy(buf, body_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }

 private:
  std::string body_;
  size_t breakAt_;
  size_t pos_ = 0;
};

class CannedClient : public http::Client {
 public:
  std::string body, type = "application/json";
  size_t breakAt = SIZE_MAX;

  Error send(const Context&, const http::Request& req, std::unique_ptr<http::Response>& out) override {
    FUZZ_CHECK(req.url.starts_with("https://accounts.test/v1/"), req.url);
    if (req.contentLength >= 0) {
      // The request body: exactly its declared length, one JSON object of strings and booleans.
      FUZZ_CHECK(std::int64_t(req.bodyBytes.size()) == req.contentLength, std::string(req.bodyBytes));
      Json j;
      FUZZ_CHECK(!patcher::parseJson(req.bodyBytes, j, true) && j.is_object(), std::string(req.bodyBytes));
      for (const auto& [k, v] : j.items()) FUZZ_CHECK(v.is_string() || v.is_boolean(), std::string(req.bodyBytes));
    }
    out = std::make_unique<CannedResponse>(body, type, breakAt);
    return {};
  }
};

void strings(JsonWriter& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

std::string written(const authReply& r) {
  JsonWriter w;
  w.beginObject();
  w.key("error").string(r.Error);
  w.key("session_token").string(r.SessionToken);
  w.key("username").string(r.Username);
  w.key("remember_token").string(r.RememberToken);
  w.key("ban_reason").string(r.BanReason);
  w.key("provider").string(r.Provider);
  w.key("identity_name").string(r.IdentityName);
  w.key("suggested_username").string(r.SuggestedUsername);
  w.key("email_hint").string(r.EmailHint);
  w.key("email_needed").boolean(r.EmailNeeded);
  w.endObject();
  return w.take();
}

std::string written(const channelsReply& r) {
  JsonWriter w;
  w.beginObject();
  w.key("error").string(r.Error);
  w.key("username").string(r.Username);
  w.key("channels");
  strings(w, r.Channels);
  w.key("patch_token").string(r.PatchToken);
  w.key("test_access").boolean(r.TestAccess);
  w.key("dev_access").boolean(r.DevAccess);
  w.endObject();
  return w.take();
}

std::string written(const oauthBeginReply& r) {
  JsonWriter w;
  w.beginObject();
  w.key("error").string(r.Error);
  w.key("browser_url").string(r.BrowserURL);
  w.key("poll_token").string(r.PollToken);
  w.key("poll_interval_ms").integer(r.PollMs);
  w.endObject();
  return w.take();
}

std::string writtenProviders(const std::vector<std::string>& list) {
  JsonWriter w;
  w.beginObject();
  w.key("sign_in_providers");
  strings(w, list);
  w.endObject();
  return w.take();
}

std::string writtenCode(const std::string& code) {
  JsonWriter w;
  w.beginObject().key("error").string("").key("code").string(code).endObject();
  return w.take();
}

// One line for people: no control character, at most 200 characters and the ellipsis.
void oneLine(const std::string& s, const char* field) {
  size_t chars = 0;
  for (unsigned char c : s) {
    FUZZ_CHECK(c >= 0x20 && c != 0x7F, format("%s %q", field, s));
    if ((c & 0xC0) != 0x80) chars++;
  }
  FUZZ_CHECK(chars <= 201, format("%s of %d characters", field, chars));
}

constexpr int kOperations = 12;

// Runs one operation against the canned reply; its result as text (the
// record written back), empty when it failed.
std::string run(int op, const accounts& acc, std::string* shownToPlayer) {
  const Context ctx = Context::Background();
  authReply auth;
  Error err;
  switch (op) {
    case 0: err = acc.login(ctx, "name", "password", true, auth); break;
    case 1: err = acc.resume(ctx, "remember", auth); break;
    case 2: err = acc.verifyEmail(ctx, "name", "code", auth); break;
    case 3: err = acc.resendCode(ctx, "name", auth); break;
    case 4: err = acc.logout(ctx, "session", auth); break;
    case 5: {
      channelsReply ch;
      if (acc.channels(ctx, "session", ch)) return "";
      return written(ch);
    }
    case 6: {
      std::string code;
      Error e = acc.launchCode(ctx, "session", code);
      if (e) {
        // A refusal's sentence, or why the reply could not be read: no control character either way.
        for (unsigned char c : e.text()) FUZZ_CHECK(c >= 0x20 && c != 0x7F, e.text());
        return "";
      }
      FUZZ_CHECK(!code.empty(), "a launch code taken without an error is empty");
      return writtenCode(code);
    }
    case 7:
      return writtenProviders(acc.providers(ctx));
    case 8: {
      oauthBeginReply r;
      if (acc.oauthBegin(ctx, "google", r)) return "";
      FUZZ_CHECK(!r.Error.empty() || !r.BrowserURL.empty(), written(r));
      return written(r);
    }
    case 9: err = acc.oauthPoll(ctx, "poll", auth); break;
    case 10: err = acc.oauthPollOnce(ctx, "poll", auth); break;
    default: err = acc.oauthFinish(ctx, "poll", true, "name", "password", "e@example.com", auth); break;
  }
  if (err) return "";
  oneLine(auth.IdentityName, "identity_name");
  oneLine(auth.SuggestedUsername, "suggested_username");
  oneLine(auth.EmailHint, "email_hint");
  *shownToPlayer = friendly(auth.Error, auth.BanReason);
  // Every sign-in but the code's resend and the sign-out hands over a session or a code.
  if (op != 3 && op != 4)
    FUZZ_CHECK(!auth.Error.empty() || !auth.SessionToken.empty(), written(auth));
  return written(auth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int op = in.byte() % kOperations;
  const std::uint8_t flags = in.byte();
  auto client = std::make_shared<CannedClient>();
  client->body = std::string(in.rest());
  static const char* kTypes[] = {"application/json", "application/json; charset=utf-8", "text/plain"};
  client->type = kTypes[(flags & 3) % 3];
  if (flags & 4) client->breakAt = client->body.size() / 2;
  const accounts acc("https://accounts.test/", client);

  std::string shown;
  const std::string first = run(op, acc, &shown);
  oneLine(shown, "the sentence shown");
  if (first.empty()) return 0;

  // What was taken, written back as the service would send it, is taken the same.
  client->body = first;
  client->type = "application/json";
  client->breakAt = SIZE_MAX;
  std::string again = run(op, acc, &shown);
  FUZZ_CHECK(again == first, format("operation %d\nreply     %q\ntaken as  %s\nread back %s", op,
                                    std::string_view(reinterpret_cast<const char*>(data), size), first, again));
  return 0;
}
