// ostrevan-sample-game: a stand-in for the game that tests and the demo
// publish as a build. It looks at what the launcher gave it, redeems the
// launch code at the account service its server configuration names, and
// reports what it found as JSON.
//
//   ostrevan-sample-game [--report FILE] [--exit N] [--sleep-ms N]
//
// The launcher starts the game without arguments and with its streams on the
// null device, so each option also comes from the environment:
//   OSTREVAN_SAMPLE_REPORT    write the report to this file instead of standard output
//   OSTREVAN_SAMPLE_EXIT      the exit code (default 0)
//   OSTREVAN_SAMPLE_SLEEP_MS  stay alive this long after the report is written
// It reads OSTREVAN_LAUNCHER, OSTREVAN_LAUNCH_CODE and "server_config.cfg"
// in its working folder (the "[accounts]" section's "url" and
// "tls_certificate").
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "patcher/api/json_util.h"
#include "platform/files.h"
#include "platform/http.h"
#ifdef _WIN32
#include "platform/text_windows.h"
#endif

namespace ost {
namespace {

constexpr const char* kProg = "ostrevan-sample-game";
constexpr const char* kUsage = "usage: ostrevan-sample-game [--report FILE] [--exit N] [--sleep-ms N]";
constexpr std::int64_t kMaxReply = 1 << 20;

std::optional<std::string> env(const char* name) {
#ifdef _WIN32
  // The wide environment: the ANSI one cannot hold every path.
  const wchar_t* v = ::_wgetenv(win::widen(name).c_str());
  if (!v) return std::nullopt;
  return win::narrow(v);
#else
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

long processId() {
#ifdef _WIN32
  return long(::GetCurrentProcessId());
#else
  return long(::getpid());
#endif
}

// The working folder, in UTF-8.
std::string workingFolder() {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::current_path(ec);
#ifdef _WIN32
  return win::narrow(p.wstring());
#else
  return p.string();
#endif
}

// Puts `from` in place of `to` in one step, whatever stands at `to`.
Error replaceFile(const std::string& from, const std::string& to) {
  // Not the C runtime's rename: on Windows it refuses an existing target.
  return files::renamePath(from, to);
}

bool parseInt(const std::string& s, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 10);
  return end && *end == '\0';
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

void appendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Reads a double-quoted value with backslash escapes at the start of `s`
// (the launcher writes the certificate's path that way); false when `s`
// does not start with one.
bool unquote(std::string_view s, std::string& out) {
  out.clear();
  if (s.empty() || s[0] != '"') return false;
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = s[i] == 'x' ? 2 : s[i] == 'u' ? 4 : 8;
        if (i + digits >= s.size()) return false;
        const std::string hex(s.substr(i + 1, digits));
        char* end = nullptr;
        unsigned cp = unsigned(std::strtoul(hex.c_str(), &end, 16));
        if (end != hex.c_str() + hex.size()) return false;
        if (s[i] == 'x') out += char(cp);
        else appendUTF8(out, cp);
        i += digits;
        break;
      }
      default: out += s[i];
    }
  }
  return false;
}

// What the game needs of its server configuration: the "[accounts]"
// section's address and the certificate the launcher named there.
struct AccountsSection {
  bool found = false;
  std::string url;
  std::string certificate;
};

AccountsSection readAccounts(const std::string& text) {
  AccountsSection out;
  size_t at = text.find("[accounts]");
  if (at == std::string::npos) return out;
  out.found = true;
  size_t end = text.find("\n[", at + 1);
  std::string_view section = std::string_view(text).substr(at, end == std::string::npos ? end : end - at);
  size_t pos = section.find('\n');
  while (pos != std::string_view::npos) {
    size_t next = section.find('\n', pos + 1);
    std::string_view line = section.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
    pos = next;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = trimSpace(line.substr(0, eq));
    std::string value = trimSpace(line.substr(eq + 1));
    std::string unquoted;
    if (key == "url" && out.url.empty() && value.size() > 2 && value.front() == '"' && value.back() == '"') {
      out.url = value.substr(1, value.size() - 2);
    } else if (key == "tls_certificate" && out.certificate.empty() && unquote(value, unquoted)) {
      out.certificate = unquoted;
    }
  }
  return out;
}

// Redeems the launch code; the account's name, or an error (a refusal's
// text is the service's code).
Error redeem(const std::string& url, const std::string& pem, const std::string& code, std::string& username) {
  std::string base = url;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string body = "{\"code\":";
  patcher::appendJsonString(body, code);
  body += "}";

  http::Request req;
  req.method = "POST";
  req.url = base + "/v1/launcher/redeem";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.bodyReplayable = true;
  req.bodyBytes = body;
  req.contentLength = std::int64_t(body.size());

  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  std::unique_ptr<http::Response> resp;
  Error err = http::NewHTTPClient(pem)->send(ctx, req, resp);
  std::string text;
  if (!err) err = http::readAll(*resp, text, kMaxReply);
  ctx.cancel();
  if (err) return Errorf("redeem the launch code: %w", err);

  patcher::Json j;
  if (patcher::parseJson(text, j, false) || !j.is_object())
    return Errorf("redeem the launch code: the service answered %s: %s", resp->statusText(), trimSpace(text));
  std::string refusal;
  if (j.contains("error") && j["error"].is_string()) refusal = j["error"].get<std::string>();
  if (!refusal.empty()) return Error::New(refusal);
  if (j.contains("username") && j["username"].is_string()) username = j["username"].get<std::string>();
  if (username.empty()) return Errorf("redeem the launch code: no account in the answer (%s)", resp->statusText());
  return {};
}

void putOptional(patcher::JsonWriter& w, const char* key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

int run(const std::vector<std::string>& args) {
  std::optional<std::string> reportFile = env("OSTREVAN_SAMPLE_REPORT");
  std::optional<std::string> exitText = env("OSTREVAN_SAMPLE_EXIT");
  std::optional<std::string> sleepText = env("OSTREVAN_SAMPLE_SLEEP_MS");
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if ((a == "--report" || a == "--exit" || a == "--sleep-ms") && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (a == "--report") reportFile = v;
      else if (a == "--exit") exitText = v;
      else sleepText = v;
    } else {
      std::fprintf(stderr, "%s: unexpected argument %s\n%s\n", kProg, a.c_str(), kUsage);
      return 2;
    }
  }
  long exitCode = 0, sleepMs = 0;
  if (exitText && !exitText->empty() && !parseInt(*exitText, exitCode)) {
    std::fprintf(stderr, "%s: the exit code %s is not a number\n", kProg, exitText->c_str());
    return 2;
  }
  if (sleepText && !sleepText->empty() && !parseInt(*sleepText, sleepMs)) {
    std::fprintf(stderr, "%s: the sleep %s is not a number\n", kProg, sleepText->c_str());
    return 2;
  }

  const std::string folder = workingFolder();
  const std::optional<std::string> launcher = env("OSTREVAN_LAUNCHER");
  const std::optional<std::string> code = env("OSTREVAN_LAUNCH_CODE");

  std::string configText, error, username;
  Error configErr = files::readFile("server_config.cfg", configText);
  AccountsSection accounts = readAccounts(configText);
  bool redeemed = false;
  std::string message;
  if (!code || code->empty()) {
    message = "no launch code: running without signing in (development channel)";
  } else if (configErr) {
    error = configErr.text();
  } else if (accounts.url.empty()) {
    error = "server_config.cfg names no account service";
  } else {
    std::string pem;
    Error err;
    if (!accounts.certificate.empty()) err = files::readFile(accounts.certificate, pem);
    if (!err) err = redeem(accounts.url, pem, *code, username);
    if (err) error = err.text();
    redeemed = !err;
  }
  if (message.empty()) message = redeemed ? "signed in as " + username : "not signed in: " + error;

  patcher::JsonWriter w(2);
  w.beginObject();
  w.key("pid").integer(processId());
  w.key("folder").string(folder);
  putOptional(w, "launcher", launcher);
  putOptional(w, "launch_code", code);
  w.key("server_config").boolean(!configErr);
  w.key("accounts_url").string(accounts.url);
  w.key("tls_certificate").string(accounts.certificate);
  w.key("redeemed").boolean(redeemed);
  w.key("username").string(username);
  w.key("error").string(error);
  w.endObject();
  std::string report = w.take() + "\n";

  // The people's line never shows the launch code.
  std::fprintf(stderr, "%s: in %s, %s\n", kProg, folder.c_str(), message.c_str());
  if (reportFile && !reportFile->empty()) {
    // Whole or not at all, for a test that looks for the file while the game runs.
    const std::string temp = *reportFile + ".tmp";
    Error err = files::writeFile(temp, report, 0644);
    if (!err) err = replaceFile(temp, *reportFile);
    if (err) {
      std::fprintf(stderr, "%s: %s\n", kProg, err.text().c_str());
      return 1;
    }
  } else {
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
  }
  if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  return int(exitCode);
}

}  // namespace
}  // namespace ost

#ifdef _WIN32
// The arguments in UTF-16, as the system holds them (linked with -municode).
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(ost::win::narrow(argv[i]));
  return ost::run(args);
}
#else
int main(int argc, char** argv) { return ost::run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
