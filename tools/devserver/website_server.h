// The game website's development stand-in: the patch-notes feed the launcher
// reads, and plain pages at the addresses the launcher opens in the browser.
//
//   GET /api/patch-notes.json[?limit=N]
//       {"notes":[...]} newest first, at most N notes (N a whole number up to
//       1000; 10 when not given); a bad limit is answered 400.
//   GET /, /patch-notes, /patch-notes/X.Y.Z, /download, /download/install-guide,
//       /beta, /beta-nda, /terms, /eula, /account, /account/create,
//       /account/forgot, /account/test
//       HTML pages; a note's page is 404 when no note has that version.
//
// The notes come from "patch-notes.json" in the data folder when that file
// exists (read at every request, so it can be edited while the server runs;
// the same shape as the feed's reply), else from built-in samples. A file
// that cannot be read or is not of that shape is answered 500 with the reason.
#pragma once

#include <httplib.h>

#include <string>

#include "patcher/api/json_util.h"
#include "platform/error.h"

namespace ost::devserver {

// The name of the notes file in the data folder.
inline constexpr const char* kPatchNotesFile = "patch-notes.json";

// The built-in notes, newest first, for a website at `origin` (their "url"s).
patcher::Json sampleNotes(const std::string& origin);

class WebsiteServer {
 public:
  WebsiteServer(std::string dataDir, std::string origin);

  // Adds the routes to `http`.
  void install(httplib::Server& http);

 private:
  // The notes, newest first: the data folder's file when present, else the samples.
  Error notes(patcher::Json& out) const;

  void feed(const httplib::Request& req, httplib::Response& res) const;
  void allNotes(const httplib::Request& req, httplib::Response& res) const;
  void onePage(const httplib::Request& req, httplib::Response& res) const;
  void note(const httplib::Request& req, httplib::Response& res) const;

  std::string dataDir_;
  std::string origin_;
};

}  // namespace ost::devserver
