/*
 * Serves a small website from text that is compiled in or read from the data folder, as JSON for
 * the launcher and as HTML for a browser. install() binds the routes to the handlers; feed(),
 * allNotes() and note() fetch the list afresh through notes(), while onePage() answers from the
 * table in pages(). The HTML answers go through replyHtml(), which adds the common frame, and text
 * from a note is escaped on its way into the markup. The handlers are const and share only
 * constant tables and the two strings set by the constructor, so an edited notes file needs no
 * reload.
 */
#include "tools/devserver/website_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "tools/devserver/oauth_page.h"
#include "tools/devserver/update_server.h"

namespace ost::devserver {

namespace {

using httplib::Request;
using httplib::Response;
using patcher::Json;

// Applies when the request has no "limit" at all; an empty one is refused instead.
constexpr std::size_t kDefaultLimit = 10;
// Has four digits, which feed() relies on when it refuses longer values by their length; a larger
// maximum needs that check widened too.
constexpr std::size_t kMaxLimit = 1000;

// Holds pointers to string literals, so neither this nor Sample owns or frees its text.
struct Section {
  const char* title;
  std::vector<const char*> items;
};

struct Sample {
  const char* version;
  const char* date;
  const char* title;
  const char* summary;
  std::vector<const char*> intro;
  std::vector<Section> sections;
};

// Built on the first call and kept until the program ends. The entries stand newest first because
// feed() cuts from the end of the list and nothing sorts by version or date.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> notes = {
      {"1.4.2", "June 12, 2025", "Moonrise over the Crag",
       "The northern crag opens at night, lanterns light the castle stairs, and the archers' volleys land where "
       "they are aimed again.",
       {"Thank you for the reports from the test realm; most of this update comes from them."},
       {{"New", {"The Moonlit Crag: a night-only area above the castle.", "Lanterns can be carried and hung."}},
        {"Changes", {"Volley arrows follow the target's last position.", "Stamina refills 10% faster at rest."}},
        {"Fixes", {"The drawbridge no longer traps players when it closes.", "Fixed a crash when leaving a party."}}}},
      {"1.4.1", "May 28, 2025", "Winter Gate fixes",
       "A small update for the Winter Gate event.",
       {},
       {{"Fixes", {"Event rewards arrive when the gate falls.", "The gatekeeper no longer walks through walls."}}}},
      {"1.4.0", "May 14, 2025", "The Winter Gate",
       "A new event, a new banner and a reworked crafting bench.",
       {"The Winter Gate event runs for three weeks."},
       {{"New", {"The Winter Gate event.", "Banners for every guild."}},
        {"Changes", {"The crafting bench shows what is missing."}}}},
      {"1.3.7", "April 30, 2025", "Balance and bridges", "",
       {},
       {{"Changes", {"Spear reach reduced by half a step."}}, {"Fixes", {"Rope bridges hold two riders."}}}},
      {"1.3.6", "April 16, 2025", "Spring cleaning", "Many small fixes.",
       {},
       {{"Fixes", {"The map remembers its zoom.", "Chat keeps the last 200 lines."}}}},
  };
  return notes;
}

// Starts from an explicit array so that an empty list comes out as [] and not as null; several
// samples have no intro.
Json strings(const std::vector<const char*>& list) {
  Json a = Json::array();
  for (const char* s : list) a.push_back(s);
  return a;
}

// Escapes `title` in both places but inserts `content` as it is: callers pass finished markup and
// must have escaped any text within it, as paragraph() and link() do.
void replyHtml(Response& res, int status, const std::string& title, const std::string& content) {
  res.status = status;
  res.set_content("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
                      " - Ostrevan</title><style>body{font-family:sans-serif;max-width:40em;margin:3em auto;"
                      "padding:0 1em;line-height:1.4}nav a{margin-right:1em}.date{color:#666}</style></head>\n"
                      "<body>\n<nav><a href=\"/\">Ostrevan</a><a href=\"/patch-notes\">Patch notes</a>"
                      "<a href=\"/download\">Download</a><a href=\"/account\">Account</a></nav>\n<h1>" +
                      htmlEscape(title) + "</h1>\n" + content + "</body></html>\n",
                  "text/html; charset=utf-8");
}

// Takes plain text, not markup; links and lists are joined on outside it, as in pages().
std::string paragraph(const std::string& text) { return "<p>" + htmlEscape(text) + "</p>\n"; }

std::string link(const std::string& path, const std::string& text) {
  return "<a href=\"" + htmlEscape(path) + "\">" + htmlEscape(text) + "</a>";
}

// A string member of a note; "" when missing or not a string.
std::string text(const Json& j, const char* key) {
  // The type test comes before get<>(), which would throw on a number or null, so a note with a
  // wrong field loses that field and not the whole page.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A list member of a note or section; empty when missing or not a list.
const Json& list(const Json& j, const char* key) {
  // The result is a reference, into `j` or to this one shared empty array, so `j` must outlive its
  // use. Callers can loop over it without a null case.
  static const Json empty = Json::array();
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : empty;
}

// One note as HTML; `full` adds its intro.
std::string noteHtml(const Json& n, bool full) {
  // The version also forms the link, so it has to be three dotted numbers, such as 1.4.2, for the
  // link to match the route of note().
  std::string version = text(n, "version");
  std::string out = "<h2>" + link("/patch-notes/" + version, version + " " + text(n, "title")) + "</h2>\n";
  out += "<p class=\"date\">" + htmlEscape(text(n, "date")) + "</p>\n";
  // An empty summary, as in sample 1.3.7, leaves no empty paragraph behind.
  if (std::string s = text(n, "summary"); !s.empty()) out += paragraph(s);
  if (full) {
    for (const Json& p : list(n, "intro")) {
      if (p.is_string()) out += paragraph(p.get<std::string>());
    }
  }
  for (const Json& s : list(n, "sections")) {
    // A malformed section or item is skipped by itself and the rest of the note is still shown.
    if (!s.is_object()) continue;
    out += "<h3>" + htmlEscape(text(s, "title")) + "</h3>\n<ul>\n";
    for (const Json& item : list(s, "items")) {
      if (item.is_string()) out += "<li>" + htmlEscape(item.get<std::string>()) + "</li>\n";
    }
    out += "</ul>\n";
  }
  return out;
}

// The fixed pages: path, title and body.
struct Page {
  // Compared whole with the request's path in onePage() and also given to http.Get(), which reads
  // it as a pattern, so it must hold no characters special in regular expressions.
  const char* path;
  const char* title;
  // Finished HTML, put into the page without further escaping.
  std::string body;
};

// One entry here is enough for a new page: install() makes a route of it and the home page links
// to it.
const std::vector<Page>& pages() {
  static const std::vector<Page> list = {
      {"/download", "Download Ostrevan",
       paragraph("The launcher installs the game and keeps every version you play up to date.") + "<p>" +
           link("/download/install-guide", "Install guide") + "</p>\n"},
      {"/download/install-guide", "Install guide",
       "<ol>\n<li>Start the launcher you downloaded.</li>\n<li>Choose where the game goes.</li>\n"
       "<li>Sign in and press PLAY once the download is done.</li>\n</ol>\n"},
      {"/beta", "The Ostrevan beta",
       paragraph("Beta builds are published on the test channel for accounts with beta access.") + "<p>" +
           link("/beta-nda", "Beta agreement") + "</p>\n"},
      {"/beta-nda", "Beta agreement",
       paragraph("Beta builds are unfinished and confidential. Do not share what you see in them.") +
           paragraph("This is a development stand-in for the real agreement.")},
      {"/terms", "Terms of Use",
       paragraph("Play fair, be kind to other players, and do not share your account.") +
           paragraph("This is a development stand-in for the real terms.")},
      {"/eula", "End User License Agreement",
       paragraph("You may install and play the game on your own computers.") +
           paragraph("This is a development stand-in for the real license.")},
      {"/account", "Your account",
       "<ul>\n<li>" + link("/account/create", "Create an account") + "</li>\n<li>" +
           link("/account/forgot", "Forgot password?") + "</li>\n<li>" + link("/account/test", "Test access") +
           "</li>\n</ul>\n"},
      {"/account/create", "Create an account",
       paragraph("On the development server accounts are made from the command line:") +
           "<pre>ostrevan-devserver add-account --data DIR NAME PASSWORD EMAIL</pre>\n"},
      {"/account/forgot", "Forgot your password?",
       paragraph("The development server sends no mail and resets no passwords; make a new account with "
                 "add-account instead.")},
      {"/account/test", "Test access",
       paragraph("Accounts made with add-account --channels live,test may play the test channel.")},
  };
  return list;
}

}  // namespace

// Yields the same shape of list as the data folder's file, so the handlers need not know which
// source they got. `origin` is joined directly to "/patch-notes/", so it should end without a
// slash.
Json sampleNotes(const std::string& origin) {
  Json notes = Json::array();
  for (const Sample& s : samples()) {
    Json sections = Json::array();
    // A braced list of pairs that start with a string becomes a JSON object, so each section is
    // {"title":...,"items":[...]}.
    for (const Section& sec : s.sections) sections.push_back({{"title", sec.title}, {"items", strings(sec.items)}});
    notes.push_back({{"version", s.version},
                     {"date", s.date},
                     {"title", s.title},
                     {"summary", s.summary},
                     {"intro", strings(s.intro)},
                     {"sections", std::move(sections)},
                     {"url", origin + "/patch-notes/" + s.version}});
  }
  return notes;
}

// A data folder that does not exist is no error: notes() then falls back to the samples.
WebsiteServer::WebsiteServer(std::string dataDir, std::string origin)
    : dataDir_(std::move(dataDir)), origin_(std::move(origin)) {}

// The handlers capture `this`, so the object must stay alive and in place for as long as `http`
// serves requests.
void WebsiteServer::install(httplib::Server& http) {
  http.Get(R"(/api/patch-notes\.json)", [this](const Request& q, Response& r) { feed(q, r); });
  http.Get("/", [this](const Request& q, Response& r) { onePage(q, r); });
  http.Get("/patch-notes", [this](const Request& q, Response& r) { allNotes(q, r); });
  // The group becomes req.matches[1] in note(). A path such as /patch-notes/1.4 does not match and
  // never reaches that handler.
  http.Get(R"(/patch-notes/([0-9]+\.[0-9]+\.[0-9]+))", [this](const Request& q, Response& r) { note(q, r); });
  for (const Page& p : pages()) {
    http.Get(p.path, [this](const Request& q, Response& r) { onePage(q, r); });
  }
}

// `out` is written only on success, so a failing call leaves the caller's list as it was.
Error WebsiteServer::notes(Json& out) const {
  std::string path = dataDir_ + "/" + kPatchNotesFile;
  struct stat st {};
  // Only a file that does not exist selects the samples. Another failure, such as a folder that
  // may not be entered, goes on to readFile() and is reported, so a broken setup is not hidden
  // behind sample text.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    out = sampleNotes(origin_);
    return {};
  }
  std::string text;
  if (Error err = files::readFile(path, text)) return err;
  Json j;
  if (Error err = patcher::parseJson(text, j, true)) return Errorf("%s: %w", path, err);
  // Only an object is searched; for another JSON value `it` is end() at once, and the error below
  // covers both cases.
  auto it = j.is_object() ? j.find("notes") : j.end();
  if (it == j.end() || !it->is_array()) return Errorf("%s: not an object with a \"notes\" list", path);
  // Entries are neither checked nor sorted: the file's own order is what readers see.
  out = std::move(*it);
  return {};
}

void WebsiteServer::feed(const Request& req, Response& res) const {
  std::size_t limit = kDefaultLimit;
  if (req.has_param("limit")) {
    std::string v = req.get_param_value("limit");
    // The tests run from left to right: not empty, at most four characters, digits only. By then
    // std::stoul() can neither throw nor overflow. "0" passes and gives an empty list, "0010"
    // counts as 10, while "1001", "-1" and "00010" are refused.
    if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(v) > kMaxLimit) {
      return replyError(res, 400, format("the limit must be a whole number up to %d", kMaxLimit));
    }
    limit = std::stoul(v);
  }
  Json list;
  if (Error err = notes(list)) return replyError(res, 500, err.text());
  // With 12 notes and a limit of 10 this drops indexes 10 and 11, the last ones; the size test
  // keeps the iterator from passing the end of a shorter list.
  if (list.size() > limit) list.erase(list.begin() + std::ptrdiff_t(limit), list.end());
  Json reply = Json::object();
  // The entries go out unfiltered, including ones that are not objects, which the HTML pages skip.
  reply["notes"] = std::move(list);
  res.set_content(reply.dump(), "application/json");
}

void WebsiteServer::allNotes(const Request&, Response& res) const {
  Json list;
  if (Error err = notes(list)) return replyHtml(res, 500, "Patch notes", paragraph(err.text()));
  std::string content;
  for (const Json& n : list) {
    if (n.is_object()) content += noteHtml(n, false);
  }
  // Tests the markup and not the list, since a list of nothing but non-objects also yields no
  // notes.
  if (content.empty()) content = paragraph("No patch notes yet.");
  replyHtml(res, 200, "Patch notes", content);
}

void WebsiteServer::note(const Request& req, Response& res) const {
  std::string version = req.matches[1];
  Json list;
  if (Error err = notes(list)) return replyHtml(res, 500, "Patch notes", paragraph(err.text()));
  for (const Json& n : list) {
    // The first match wins when two notes carry the same version. The comparison is by text, so
    // "1.04.0" does not find 1.4.0.
    if (n.is_object() && text(n, "version") == version) {
      return replyHtml(res, 200, "Patch notes " + version, noteHtml(n, true));
    }
  }
  replyHtml(res, 404, "Patch notes " + version, paragraph("There are no patch notes for version " + version + "."));
}

void WebsiteServer::onePage(const Request& req, Response& res) const {
  // The home page is made here and not in pages(), because it lists the entries of that table.
  if (req.path == "/") {
    std::string content = paragraph("Welcome to Ostrevan. This is the development server's stand-in website.");
    content += "<ul>\n<li>" + link("/patch-notes", "Patch notes") + "</li>\n";
    for (const Page& p : pages()) content += "<li>" + link(p.path, p.title) + "</li>\n";
    content += "</ul>\n";
    return replyHtml(res, 200, "Ostrevan", content);
  }
  for (const Page& p : pages()) {
    if (req.path == p.path) return replyHtml(res, 200, p.title, p.body);
  }
  replyHtml(res, 404, "Not found", paragraph("There is no such page."));
}

}  // namespace ost::devserver
