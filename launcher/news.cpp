// Patch notes and website links: News fetches the latest notes for the page,
// OpenWebsite opens one of the website's fixed pages in the browser.
#include "launcher/news.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

#include "launcher/app.h"
#include "patcher/api/json_util.h"
#include "platform/http.h"

namespace ost::launcher {

namespace {

using patcher::Json;
using patcher::JsonWriter;

// Used when the send itself fails, before there is a status; a reply that arrives but does not
// decode gets the text below.
constexpr const char* kNotReachable = "Patch notes are not reachable right now.";
constexpr const char* kNotReadable = "Patch notes could not be read.";

// Kept as a plain count, which newsTimeout turns back into milliseconds: 8000 is 8 seconds.
// Atomic, so it can be changed while another thread reads it.
std::atomic<std::chrono::milliseconds::rep> newsTimeoutMs{8000};

void putStrings(JsonWriter& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

// The key names are those decodeNote reads, so a note leaves in the shape it came in. A field the
// website left out is written as an empty string or list.
void putNote(JsonWriter& w, const NewsNote& n) {
  w.beginObject();
  w.key("version").string(n.Version);
  w.key("date").string(n.Date);
  w.key("title").string(n.Title);
  w.key("summary").string(n.Summary);
  w.key("intro");
  putStrings(w, n.Intro);
  w.key("sections").beginArray();
  for (const NewsSection& s : n.Sections) {
    w.beginObject();
    w.key("title").string(s.Title);
    w.key("items");
    putStrings(w, s.Items);
    w.endObject();
  }
  w.endArray();
  w.key("url").string(n.URL);
  w.endObject();
}

// Only the keys present are assigned, so the caller passes a fresh element.
Error decodeSection(const Json& j, NewsSection& out) {
  return patcher::readObject(j, "NewsSection", [&](std::string_view k, const Json& v) -> Error {
    if (patcher::keyIs(k, "title")) return patcher::readString(v, "NewsSection.title", out.Title);
    if (patcher::keyIs(k, "items")) return patcher::readStrings(v, "NewsSection.items", out.Items);
    return {};
  });
}

Error decodeNote(const Json& j, NewsNote& out) {
  return patcher::readObject(j, "NewsNote", [&](std::string_view k, const Json& v) -> Error {
    using patcher::keyIs;
    using patcher::readString;
    if (keyIs(k, "version")) return readString(v, "NewsNote.version", out.Version);
    if (keyIs(k, "date")) return readString(v, "NewsNote.date", out.Date);
    if (keyIs(k, "title")) return readString(v, "NewsNote.title", out.Title);
    if (keyIs(k, "summary")) return readString(v, "NewsNote.summary", out.Summary);
    if (keyIs(k, "intro")) return patcher::readStrings(v, "NewsNote.intro", out.Intro);
    if (keyIs(k, "url")) return readString(v, "NewsNote.url", out.URL);
    if (keyIs(k, "sections")) {
      // Cleared first so that a repeated key replaces the earlier list instead of adding to it,
      // and null leaves it empty.
      out.Sections.clear();
      if (v.is_null()) return {};
      if (!v.is_array()) return patcher::typeError(v, "NewsNote.sections", "[]NewsSection");
      for (const Json& e : v) {
        // Decoded in place: the reference from back() is done with before the next emplace_back
        // can move the elements. On an error the half-read section stays, and News clears all the
        // notes.
        out.Sections.emplace_back();
        if (Error err = decodeSection(e, out.Sections.back())) return err;
      }
    }
    return {};
  });
}

bool isDigits(std::string_view s) {
  // all_of is true for an empty range, so without the first test "1..2" would pass as a version.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Three groups of ASCII digits separated by dots, as in 1.4.2.
bool isVersion(std::string_view s) {
  for (int group = 0; group < 3; group++) {
    size_t dot = group < 2 ? s.find('.') : s.size();
    if (dot == std::string_view::npos || !isDigits(s.substr(0, dot))) return false;
    s.remove_prefix(group < 2 ? dot + 1 : dot);
  }
  return true;
}

}  // namespace

std::string encode(const News& n) {
  JsonWriter w;
  w.beginObject();
  w.key("website").string(n.Website);
  w.key("notes").beginArray();
  for (const NewsNote& note : n.Notes) putNote(w, note);
  w.endArray();
  if (!n.Error.empty()) w.key("error").string(n.Error);
  w.endObject();
  return w.take();
}

Error decodeNewsReply(std::string_view body, std::vector<NewsNote>& notes) {
  notes.clear();
  Json j;
  if (Error err = patcher::parseJson(body, j, true)) return err;
  return patcher::readObject(j, "newsReply", [&](std::string_view k, const Json& v) -> Error {
    if (!patcher::keyIs(k, "notes")) return {};
    notes.clear();
    if (v.is_null()) return {};
    if (!v.is_array()) return patcher::typeError(v, "newsReply.notes", "[]NewsNote");
    for (const Json& e : v) {
      notes.emplace_back();
      if (Error err = decodeNote(e, notes.back())) return err;
    }
    return {};
  });
}

std::string website() {
  const char* v = std::getenv("OSTREVAN_WEBSITE_URL");
  if (v && *v) return v;
  return buildConfig().websiteURL;
}

bool allowedWebsitePath(std::string_view path) {
  // The size must equal the number of entries: a larger one would add empty views at the end, and
  // an empty path would then match.
  static constexpr std::array<std::string_view, 12> kFixed = {
      "/",           "/patch-notes", "/download", "/download/install-guide", "/beta",           "/beta-nda",
      "/terms",      "/eula",        "/account",  "/account/create",         "/account/forgot", "/account/test",
  };
  if (std::find(kFixed.begin(), kFixed.end(), path) != kFixed.end()) return true;
  constexpr std::string_view kNote = "/patch-notes/";
  // The rest must be a version and nothing more: "/patch-notes/1.4.2" passes, while a query, a
  // further slash or a ".." after the prefix fails.
  return path.starts_with(kNote) && isVersion(path.substr(kNote.size()));
}

std::chrono::milliseconds newsTimeout() { return std::chrono::milliseconds(newsTimeoutMs.load()); }

void setNewsTimeoutForTests(std::chrono::milliseconds timeout) { newsTimeoutMs.store(timeout.count()); }

News App::News() {
  // Qualified because inside this method the plain name means the method, not the struct.
  launcher::News out;
  std::string base = website();
  // With no address configured the page gets neither notes nor an error.
  if (base.empty()) return out;
  out.Website = base;
  if (!http::isHTTPS(base)) {
    out.Error = "The website address must start with https://: " + http::oneLine(base);
    return out;
  }

  // The update server's client: it trusts the CA built into the launcher,
  // which may have signed the website's certificate too.
  std::shared_ptr<http::Client> client = patcher().HTTP ? patcher().HTTP : http::DefaultClient();
  http::Request req;
  req.url = base + "/api/patch-notes.json?limit=4";

  Context ctx = context().WithTimeout(newsTimeout());
  std::unique_ptr<http::Response> resp;
  std::string body;
  if (client->send(ctx, req, resp)) {
    out.Error = kNotReachable;
  } else if (resp->status() != 200) {
    // The status is tested before the body is read, so an error page is not parsed as notes.
    out.Error = "Patch notes are not available (" + http::oneLine(resp->statusText()) + ").";
  } else if (Error err = http::readAll(*resp, body, kNewsMaxBody); is(err, http::ErrTooLarge)) {
    out.Error = "Patch notes are larger than " + http::sizeText(kNewsMaxBody) + ".";
  } else if (decodeNewsReply(body, out.Notes)) {
    // A body cut short by a read error does not decode either.
    out.Notes.clear();
    out.Error = kNotReadable;
  }
  // Reached whatever the outcome of the send, because the branches above set the error text
  // instead of returning.
  resp.reset();
  ctx.cancel();
  return out;
}

void App::OpenWebsite(const std::string& path) {
  std::string base = website();
  // Checked on each call, and a refusal is silent. The path is appended to the base as it stands,
  // so it has to pass the list first.
  if (base.empty() || !http::isHTTPS(base) || !allowedWebsitePath(path)) return;
  if (Shell* s = shell()) s->openURL(base + path);
}

}  // namespace ost::launcher
