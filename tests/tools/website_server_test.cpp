// The development server's website side over real HTTPS on 127.0.0.1: the
// patch-notes feed with its limit, notes taken from the data folder, and the
// pages at the addresses the launcher opens.
#include "tools/devserver/website_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/files.h"
#include "tests/testing/tempdir.h"
#include "tools/certs/certs.h"
#include "tools/devserver/devserver.h"

namespace ost::devserver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WebsiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These calls report failure as a true value, hence ASSERT_FALSE. A fatal failure here makes
    // gtest skip the test body, so no test runs against a half-made server.
    certs::KeyPair ca, cert;
    ASSERT_FALSE(certs::makeCA("Ostrevan test CA", ca));
    ASSERT_FALSE(certs::makeServerCert(ca, cert));
    ASSERT_FALSE(files::writeFile(dir.path() + "/ca.pem", ca.certPem));
    ASSERT_FALSE(files::writeFile(dir.path() + "/server.pem", cert.certPem));
    // The private key is readable by its owner only.
    ASSERT_FALSE(files::writeFile(dir.path() + "/server-key.pem", cert.keyPem, 0600));
    Options opts;
    opts.dataDir = dataDir();
    opts.tlsCertFile = dir.path() + "/server.pem";
    opts.tlsKeyFile = dir.path() + "/server-key.pem";
    opts.adminToken = "admin";
    server = std::make_unique<DevServer>(opts);
    // start() fills in port, which is 0 until then.
    Error err = server->start(&port);
    ASSERT_FALSE(err) << err.text();
  }

  std::string dataDir() const { return dir.path() + "/data"; }
  std::string notesFile() const { return dataDir() + "/" + kPatchNotesFile; }

  // The result holds no response when the connection or the certificate check fails, so callers
  // test it before they read the status.
  httplib::Result get(const std::string& path) {
    httplib::SSLClient c("127.0.0.1", port);
    c.set_ca_cert_path((dir.path() + "/ca.pem").c_str());
    c.enable_server_certificate_verification(true);
    return c.Get(path.c_str());
  }

  // The feed's notes, expecting 200 and a JSON object.
  json feed(const std::string& query = "") {
    // The query is appended as it stands, so it must bring its own "?".
    auto r = get("/api/patch-notes.json" + query);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
    // EXPECT does not stop the function, so this return keeps a missing response from being
    // dereferenced. The caller then gets a null value, whose size is 0.
    if (!r || r->status != 200) return json();
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, and is_object() then fails.
    json j = json::parse(r->body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["notes"].is_array()) << r->body;
    return j.is_object() ? j["notes"] : json();
  }

  // Members are destroyed in reverse order, so the server goes before the folder it works in.
  testing::TempDir dir;
  std::unique_ptr<DevServer> server;
  int port = 0;
};

TEST_F(WebsiteTest, FeedServesSamplesNewestFirstUpToTheLimit) {
  json all = feed("?limit=1000");
  // Going through text makes both sides plain json values, where the order of keys does not
  // matter. 1000 is the highest limit accepted; 1001 is refused below.
  EXPECT_EQ(all, json::parse(sampleNotes(server->origin()).dump()));
  // At least five, so that a limit of 4 really cuts something off.
  ASSERT_GE(all.size(), 5u);

  // Every note has what the launcher shows, and its own page's address.
  const std::regex version(R"([0-9]+\.[0-9]+\.[0-9]+)");
  std::vector<int> order;
  for (const json& n : all) {
    std::string v = n["version"];
    SCOPED_TRACE(v);
    EXPECT_TRUE(std::regex_match(v, version));
    EXPECT_FALSE(n["title"].get<std::string>().empty());
    EXPECT_FALSE(n["date"].get<std::string>().empty());
    ASSERT_FALSE(n["sections"].empty());
    for (const json& s : n["sections"]) EXPECT_FALSE(s["items"].empty());
    EXPECT_EQ(n["url"], server->origin() + "/patch-notes/" + v);
    int a = 0, b = 0, c = 0;
    std::sscanf(v.c_str(), "%d.%d.%d", &a, &b, &c);
    // Packs a version into one number: 1.12.3 gives 1012003, above 1.9.9 with 1009009, where
    // comparing text would put it below. This holds while the last two parts stay under 1000.
    order.push_back(a * 1000000 + b * 1000 + c);
  }
  // Read backwards the numbers must rise; equal neighbours would pass too.
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << "newest first";

  for (const auto& [query, count] : std::vector<std::pair<std::string, size_t>>{
           {"?limit=4", 4}, {"?limit=1", 1}, {"?limit=0", 0}, {"", std::min<size_t>(all.size(), 10)}}) {
    SCOPED_TRACE(query);
    json some = feed(query);
    ASSERT_EQ(some.size(), count);
    // A limit keeps the newest notes, in the same order as the full list.
    for (size_t i = 0; i < count; i++) EXPECT_EQ(some[i], all[i]);
  }

  // 1001 is one past the highest limit, and the last value does not fit in 32 bits.
  for (const char* bad : {"?limit=x", "?limit=-1", "?limit=", "?limit=2.5", "?limit=1001", "?limit=99999999999"}) {
    SCOPED_TRACE(bad);
    auto r = get(std::string("/api/patch-notes.json") + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("error")) << r->body;
  }
}

TEST_F(WebsiteTest, FeedTakesTheNotesFileWhileItIsThere) {
  // The notes differ in shape on purpose: an unknown "badge", a missing date, missing sections.
  // The feed must pass them on unchanged.
  const json mine = json::parse(R"([
      {"version":"2.0.1","date":"today","title":"Mine","sections":[],"badge":"new"},
      {"version":"2.0.0","date":"yesterday","title":"Also mine"},
      {"version":"1.9.9","title":"Old"}])");
  ASSERT_FALSE(files::writeFile(notesFile(), json({{"notes", mine}, {"generated", "now"}}).dump()));
  EXPECT_EQ(feed("?limit=2"), json({mine[0], mine[1]}));
  EXPECT_EQ(feed(), mine);

  // Read at every request: an edit shows at once.
  ASSERT_FALSE(files::writeFile(notesFile(), R"({"notes":[]})"));
  // An empty list is a valid answer and does not bring the samples back.
  EXPECT_EQ(feed(), json::array());

  // A file of the wrong shape is the server's fault, with the reason.
  for (const char* broken : {"not json", R"({"notes":{}})", R"([{"version":"1.0.0"}])", ""}) {
    SCOPED_TRACE(broken);
    ASSERT_FALSE(files::writeFile(notesFile(), broken));
    auto r = get("/api/patch-notes.json?limit=4");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find(kPatchNotesFile), std::string::npos) << r->body;
  }

  // Removing the file restores the samples without a restart.
  fs::remove(notesFile());
  EXPECT_EQ(feed("?limit=1000"), json::parse(sampleNotes(server->origin()).dump()));
}

TEST_F(WebsiteTest, PagesAtTheLaunchersAddresses) {
  std::vector<std::string> paths = {"/",      "/patch-notes", "/download", "/download/install-guide",
                                    "/beta",  "/beta-nda",    "/terms",    "/eula",
                                    "/account", "/account/create", "/account/forgot", "/account/test"};
  json notes = feed("?limit=1000");
  // Taken from the feed, so a newly added sample has its page checked as well.
  for (const json& n : notes) paths.push_back("/patch-notes/" + n["version"].get<std::string>());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto r = get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->body.find("<h1>"), std::string::npos);
  }

  // The list names every note; a note's page holds its changes.
  auto list = get("/patch-notes");
  ASSERT_TRUE(list);
  for (const json& n : notes) EXPECT_NE(list->body.find(n["version"].get<std::string>()), std::string::npos);
  const json& latest = notes[0];
  auto one = get("/patch-notes/" + latest["version"].get<std::string>());
  ASSERT_TRUE(one);
  // This looks for the raw text in the HTML, so an item with characters the page escapes would not
  // be found.
  EXPECT_NE(one->body.find(latest["sections"][0]["items"][0].get<std::string>()), std::string::npos);

  // Addresses match exactly: a trailing slash, another case or a shortened version is not found.
  for (const char* missing : {"/patch-notes/9.9.9", "/terms/", "/Terms", "/patch-notes/1.4", "/account/delete"}) {
    SCOPED_TRACE(missing);
    auto r = get(missing);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }

  // Text from the notes file is shown as text.
  ASSERT_FALSE(files::writeFile(
      notesFile(), R"({"notes":[{"version":"3.0.0","title":"<script>alert(1)</script>","sections":[]}]})"));
  for (const char* path : {"/patch-notes", "/patch-notes/3.0.0"}) {
    SCOPED_TRACE(path);
    auto r = get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find("<script>"), std::string::npos);
    // Finding the escaped form shows that the title is displayed, not merely dropped.
    EXPECT_NE(r->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  }
}

}  // namespace
}  // namespace ost::devserver
