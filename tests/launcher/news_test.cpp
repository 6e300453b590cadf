// Patch notes and website links: News against in-test websites that answer
// well and badly, the website address, the pages OpenWebsite opens and those
// it ignores, and both against a running ostrevan-devserver.
#include "launcher/news.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "launcher/app.h"
#include "launcher/bridge.h"
#include "platform/files.h"
#include "platform/http.h"
#include "tests/launcher/launcher_env.h"
#include "tests/launcher/recording_shell.h"
#include "tests/tools/tool_runner.h"

namespace ost::launcher {
namespace {

using nlohmann::json;

constexpr const char* kNotReachable = "Patch notes are not reachable right now.";
constexpr const char* kNotReadable = "Patch notes could not be read.";

// A reply of exactly `size` bytes holding one note whose summary pads it out.
const std::string kPadHead = R"({"notes":[{"version":"1.4.2","summary":")";
const std::string kPadTail = R"("}]})";
std::string replyOfSize(size_t size) {
  return kPadHead + std::string(size - kPadHead.size() - kPadTail.size(), 'x') + kPadTail;
}

// News waits this long while a test runs, put back afterwards.
class ShortNewsTimeout {
 public:
  explicit ShortNewsTimeout(std::chrono::milliseconds t) : saved_(newsTimeout()) { setNewsTimeoutForTests(t); }
  ~ShortNewsTimeout() { setNewsTimeoutForTests(saved_); }

 private:
  std::chrono::milliseconds saved_;
};

class NewsTest : public testing::LauncherEnv {
 protected:
  void SetUp() override {
    LauncherEnv::SetUp();
    site.http().Get("/api/patch-notes.json", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mu_);
      targets_.push_back(q.target);
      lastHeaders_ = q.headers;
      r.status = status_;
      r.set_content(body_, "application/json");
    });
    site.start();
    set("OSTREVAN_WEBSITE_URL", site.base());
    app = newApp();
    app->startup(&shell, Context::Background());
  }

  // How the in-test website answers the feed from now on.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  httplib::Headers lastHeaders() {
    std::lock_guard lock(mu_);
    return lastHeaders_;
  }

  // News as the page receives it, through the bridge.
  std::string newsText() {
    Bridge bridge(*app);
    Answer a = bridge.invoke("News", "[]");
    EXPECT_TRUE(a.ok) << a.reason;
    return a.result;
  }
  json news() { return json::parse(newsText(), nullptr, false); }

  // What News answers when the website cannot give notes: the address, no
  // notes and the message.
  void expectFailure(const json& n, const std::string& website, const std::string& error) {
    EXPECT_EQ(n, json({{"website", website}, {"notes", json::array()}, {"error", error}})) << n.dump();
  }

  testing::TestServer site;
  testing::RecordingShell shell;
  std::unique_ptr<App> app;

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"notes":[]})";
  std::vector<std::string> targets_;
  httplib::Headers lastHeaders_;
};

TEST_F(NewsTest, PassesTheNotesThroughInTheirOwnShape) {
  // Unknown keys anywhere are dropped, keys match without regard to case, and
  // what a note leaves out arrives empty.
  answer(200, R"({"generated":"now","notes":[
      {"version":"1.4.2","date":"June 12, 2025","title":"Moonrise","summary":"Night falls.",
       "intro":["Hello."],"author":"someone",
       "sections":[{"title":"New","items":["A crag.","Lanterns."],"icon":"star"},{"title":"Fixes","items":[]}],
       "url":"https://www.example.com/patch-notes/1.4.2"},
      {"Version":"1.4.1","TITLE":"Winter Gate fixes","date":"May 28, 2025","sections":null}]})");
  app->patcher().setPatchToken("patch-token");

  EXPECT_EQ(newsText(),
            R"({"website":")" + site.base() +
                R"(","notes":[{"version":"1.4.2","date":"June 12, 2025","title":"Moonrise","summary":"Night falls.",)"
                R"("intro":["Hello."],"sections":[{"title":"New","items":["A crag.","Lanterns."]},)"
                R"({"title":"Fixes","items":[]}],"url":"https://www.example.com/patch-notes/1.4.2"},)"
                R"({"version":"1.4.1","date":"May 28, 2025","title":"Winter Gate fixes","summary":"","intro":[],)"
                R"("sections":[],"url":""}]})");

  // Four notes at most are asked for, and the update server's tokens stay with it.
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/patch-notes.json?limit=4"});
  httplib::Headers h = lastHeaders();
  EXPECT_EQ(h.count("Authorization"), 0u);
  EXPECT_EQ(h.count("X-Patch-Token"), 0u);
}

TEST_F(NewsTest, ReportsWhatTheWebsiteAnswered) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for none: an empty list of notes is no failure
  };
  const std::string oneNote = R"({"notes":[{"version":"1.4.2"}]})";
  const Case cases[] = {
      {503, "", "Patch notes are not available (503 Service Unavailable)."},
      {404, "", "Patch notes are not available (404 Not Found)."},
      {500, oneNote, "Patch notes are not available (500 Internal Server Error)."},
      {204, "", "Patch notes are not available (204 No Content)."},
      {200, R"({"notes":[]})", ""},
      {200, R"({"notes":null})", ""},
      {200, R"({"news":[{"version":"1.4.2"}]})", ""},
      {200, "", kNotReadable},
      {200, "<html>Patch notes</html>", kNotReadable},
      {200, R"({"notes":[{"version":"1.4.2"},)", kNotReadable},
      {200, R"([{"version":"1.4.2"}])", kNotReadable},
      {200, R"({"notes":{"version":"1.4.2"}})", kNotReadable},
      {200, R"({"notes":[{"version":142}]})", kNotReadable},
      {200, R"({"notes":[{"sections":[{"items":"x"}]}]})", kNotReadable},
      {200, R"({"notes":[{"intro":[1]}]})", kNotReadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer(c.status, c.body);
    json n = news();
    if (c.error.empty()) {
      EXPECT_EQ(n, json({{"website", site.base()}, {"notes", json::array()}})) << n.dump();
    } else {
      expectFailure(n, site.base(), c.error);
    }
  }
}

TEST_F(NewsTest, ReadsAtMostOneMebibyte) {
  answer(200, replyOfSize(kNewsMaxBody));
  json n = news();
  ASSERT_EQ(n["notes"].size(), 1u) << n.dump().substr(0, 200);
  EXPECT_EQ(n["notes"][0]["summary"].get<std::string>().size(), kNewsMaxBody - kPadHead.size() - kPadTail.size());
  EXPECT_FALSE(n.contains("error"));

  for (size_t size : {kNewsMaxBody + 1, 3 * kNewsMaxBody}) {
    SCOPED_TRACE(size);
    answer(200, replyOfSize(size));
    expectFailure(news(), site.base(), "Patch notes are larger than 1 MiB.");
  }
}

TEST_F(NewsTest, ReportsAWebsiteThatCannotBeReached) {
  // Nothing listens any more.
  testing::TestServer gone;
  gone.start();
  std::string closed = gone.base();
  gone.stop();

  // A certificate from a CA that the update server's client does not trust.
#ifdef _WIN32
  // Test servers here all stand behind the front with the test CA: the
  // devserver's own CA is another, and it serves the feed.
  testing::DevServerProcess untrusted;
  ASSERT_EQ(untrusted.failure(), "");
#else
  certs::KeyPair otherCA, otherServer;
  ASSERT_FALSE(certs::makeCA("Another CA", otherCA));
  ASSERT_FALSE(certs::makeServerCert(otherCA, otherServer));
  testing::TestServer untrusted(otherServer);
  untrusted.http().Get("/api/patch-notes.json",
                       [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
  untrusted.start();
#endif

  // Headers, then the connection ends 990 bytes short of the body: what
  // arrived cannot be read.
  testing::RawServer cut([](testing::RawConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"notes\":[");
    c.close();
  });

  for (const auto& [base, error] : std::vector<std::pair<std::string, std::string>>{
           {closed, kNotReachable}, {untrusted.base(), kNotReachable}, {cut.base(), kNotReadable}}) {
    SCOPED_TRACE(base);
    set("OSTREVAN_WEBSITE_URL", base);
    expectFailure(news(), base, error);
  }
}

TEST_F(NewsTest, GivesUpOnAWebsiteThatDoesNotAnswer) {
  testing::RawServer silent([](testing::RawConn& c) {
    c.readHead();
    c.waitClosed();
  });
  set("OSTREVAN_WEBSITE_URL", silent.base());

  // Either deadline ends the wait long before the HTTP client's own time-out
  // or News's full one would.
  auto within = [&](auto&& f) {
    auto started = std::chrono::steady_clock::now();
    f();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  };
  // News's own deadline, shortened for the test.
  within([&] {
    ShortNewsTimeout shorter(std::chrono::milliseconds(300));
    expectFailure(news(), silent.base(), kNotReachable);
  });
  // With the full deadline, the shell's context still ends the wait.
  app->startup(&shell, Context::Background().WithTimeout(std::chrono::milliseconds(300)));
  within([&] { expectFailure(news(), silent.base(), kNotReachable); });
}

TEST_F(NewsTest, OnlyAnHTTPSWebsiteIsAskedOrOpened) {
  // A plain http server where the https one stands would answer the feed.
  httplib::Server plain;
  std::atomic<int> hits{0};
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& r) {
    hits++;
    r.set_content(R"({"notes":[]})", "application/json");
  });
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { plain.listen_after_bind(); });
  while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  set("OSTREVAN_WEBSITE_URL", base);

  expectFailure(news(), base, "The website address must start with https://: " + base);
  app->OpenWebsite("/terms");
  plain.stop();
  serving.join();
  EXPECT_EQ(hits.load(), 0);
  EXPECT_TRUE(shell.urls().empty());
}

TEST_F(NewsTest, TheEnvironmentNamesTheWebsite) {
  set("OSTREVAN_WEBSITE_URL", "https://www.example.com");
  EXPECT_EQ(website(), "https://www.example.com");
  // Empty counts as not set.
  set("OSTREVAN_WEBSITE_URL", "");
  EXPECT_EQ(website(), buildConfig().websiteURL);
  unset("OSTREVAN_WEBSITE_URL");
  EXPECT_EQ(website(), buildConfig().websiteURL);

  if (!buildConfig().websiteURL.empty()) GTEST_SKIP() << "this build names a website";
  // No website at all: an empty record, no request, no page opened.
  EXPECT_EQ(newsText(), R"({"website":"","notes":[]})");
  app->OpenWebsite("/");
  app->OpenWebsite("/terms");
  EXPECT_TRUE(targets().empty());
  EXPECT_TRUE(shell.urls().empty());
}

TEST_F(NewsTest, OpensOnlyTheAllowedPages) {
  const std::string base = site.base();
  const std::vector<std::string> allowed = {
      "/",
      "/patch-notes",
      "/patch-notes/1.4.2",
      "/patch-notes/0.0.0",
      "/patch-notes/10.200.3000",
      "/download",
      "/download/install-guide",
      "/beta",
      "/beta-nda",
      "/terms",
      "/eula",
      "/account",
      "/account/create",
      "/account/forgot",
      "/account/test",
  };
  const std::vector<std::string> ignored = {
      "",
      "terms",
      "/Terms",
      "/TERMS",
      "/terms/",
      "//terms",
      "/terms?x=1",
      "/terms#top",
      "/terms ",
      " /terms",
      "/terms\n",
      std::string("/terms\0x", 8),
      "/terms%20",
      "/terms/../eula",
      "/../terms",
      "/\\terms",
      "/patch-notes/",
      "/patch-notes/1.4",
      "/patch-notes/1.4.2.87",
      "/patch-notes/1.4.2/",
      "/patch-notes/1.4.",
      "/patch-notes/.4.2",
      "/patch-notes/1..2",
      "/patch-notes/1.4.x",
      "/patch-notes/v1.4.2",
      "/patch-notes/1.4.2?x=1",
      "/patch-notes//1.4.2",
      "/patch-notes/\xd9\xa1.\xd9\xa4.\xd9\xa2",  // Arabic-Indic digits
      "/patch-notes-old",
      "/patch-notes/latest",
      "/download/",
      "/download/Install-guide",
      "/install-guide",
      "/beta/",
      "/account/create/",
      "/account/delete",
      "/account/test/x",
      "/eulas",
      "https://evil.example/terms",
      base + "/terms",
      "//evil.example/terms",
      "javascript:alert(1)",
      "file:///etc/passwd",
  };

  for (const std::string& path : ignored) app->OpenWebsite(path);
  EXPECT_TRUE(shell.urls().empty()) << shell.urls()[0];

  for (const std::string& path : allowed) app->OpenWebsite(path);
  std::vector<std::string> want;
  for (const std::string& path : allowed) want.push_back(base + path);
  EXPECT_EQ(shell.urls(), want);

  // Through the bridge: nothing comes back either way.
  Bridge bridge(*app);
  for (const char* path : {"/eula", "/Eula"}) {
    Answer a = bridge.invoke("OpenWebsite", json::array({path}).dump());
    EXPECT_TRUE(a.ok) << a.reason;
    EXPECT_EQ(a.result, "null");
  }
  EXPECT_EQ(shell.urls().back(), base + "/eula");
  EXPECT_EQ(shell.urls().size(), want.size() + 1);

  // Before the window exists nothing can be opened, and nothing fails.
  std::unique_ptr<App> early = newApp();
  early->OpenWebsite("/terms");
  EXPECT_EQ(shell.urls().size(), want.size() + 1);
}

// ---- against ostrevan-devserver --------------------------------------------------------------------

TEST_F(NewsTest, ReadsTheDevserversNotesAndItsPagesOpen) {
  testing::DevServerProcess dev;
  ASSERT_EQ(dev.failure(), "");
  std::string ca;
  ASSERT_FALSE(files::readFile(dev.caFile(), ca));
  set("OSTREVAN_WEBSITE_URL", dev.base());
  app = newApp({}, &ca);
  app->startup(&shell, Context::Background());

  json n = news();
  EXPECT_EQ(n["website"], dev.base());
  EXPECT_FALSE(n.contains("error")) << n.dump();
  ASSERT_EQ(n["notes"].size(), 4u) << n.dump();
  const json& latest = n["notes"][0];
  EXPECT_FALSE(latest["version"].get<std::string>().empty());
  EXPECT_FALSE(latest["title"].get<std::string>().empty());
  EXPECT_FALSE(latest["date"].get<std::string>().empty());
  ASSERT_FALSE(latest["sections"].empty());
  EXPECT_FALSE(latest["sections"][0]["items"].empty());

  // Every link the page offers, and every note's own page, leads somewhere.
  std::vector<std::string> paths = {"/", "/patch-notes", "/terms", "/eula", "/beta-nda", "/account/create",
                                    "/account/forgot"};
  for (const json& note : n["notes"]) paths.push_back("/patch-notes/" + note["version"].get<std::string>());
  for (const std::string& path : paths) app->OpenWebsite(path);
  std::vector<std::string> opened = shell.urls();
  ASSERT_EQ(opened.size(), paths.size());

  auto client = http::NewHTTPClient(ca);
  for (const std::string& url : opened) {
    SCOPED_TRACE(url);
    http::Request req;
    req.url = url;
    std::unique_ptr<http::Response> resp;
    ASSERT_FALSE(client->send(Context::Background(), req, resp));
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(resp->header("Content-Type").rfind("text/html", 0), 0u);
  }
}

}  // namespace
}  // namespace ost::launcher
