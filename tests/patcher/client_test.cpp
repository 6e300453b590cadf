// The module against small HTTPS servers on 127.0.0.1 that answer exactly
// what each case needs, including the answers a real server rarely gives.
#include "patcher/api/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <random>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <mutex>

#include "patcher/api/chunker.h"
#include "patcher/api/delta.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/sha256_lanes.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/tempdir.h"
#include "tests/testing/server.h"

namespace ost::patcher {
namespace {

using testing::slurp;

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestServer;

std::shared_ptr<http::Client> trustingClient(std::chrono::milliseconds headerTimeout = std::chrono::seconds(30)) {
  http::Options o;
  o.headerTimeout = headerTimeout;
  return http::NewHTTPClient(testing::testCA().certPem, o);
}

// Records what arrived and answers with a fixed status and body.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<httplib::Headers> headers;
  std::vector<std::string> bodies;
  void add(const httplib::Request& req) {
    std::lock_guard l(mu);
    paths.push_back(req.path);
    headers.push_back(req.headers);
    bodies.push_back(req.body);
  }
};

TEST(Request, URLFromBaseAndPath) {
  TestServer srv;
  Recorder rec;
  srv.http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    rec.add(req);
    res.set_content(R"({"channel":"live","version":"3"})", "application/json");
  });
  srv.start();
  for (std::string suffix : {"", "/", "//"}) {
    Client c(srv.base() + suffix, trustingClient());
    patcher::Channel ch;
    ASSERT_FALSE(c.Channel(Context::Background(), "live", ch)) << suffix;
    EXPECT_EQ(ch.version, "3");
  }
  EXPECT_EQ(rec.paths, (std::vector<std::string>{"/v1/channels/live", "/v1/channels/live", "//v1/channels/live"}));
}

TEST(Request, HeadersOnlyWhenTokensAreSet) {
  TestServer srv;
  Recorder rec;
  srv.http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    rec.add(req);
    res.set_content("{}", "application/json");
  });
  srv.start();
  Client c(srv.base(), trustingClient());
  patcher::Manifest m;
  ASSERT_FALSE(c.Manifest(Context::Background(), "1.0", m));
  c.setToken("pub-token");
  c.setPatchToken("patch-token");
  ASSERT_FALSE(c.Manifest(Context::Background(), "1.0", m));
  ASSERT_EQ(rec.headers.size(), 2u);
  EXPECT_EQ(rec.headers[0].count("Authorization"), 0u);
  EXPECT_EQ(rec.headers[0].count("X-Patch-Token"), 0u);
  EXPECT_EQ(rec.headers[0].count("Content-Type"), 0u);
  EXPECT_EQ(rec.headers[0].count("Accept"), 0u);
  EXPECT_EQ(rec.headers[1].find("Authorization")->second, "Bearer pub-token");
  EXPECT_EQ(rec.headers[1].find("X-Patch-Token")->second, "patch-token");
  EXPECT_EQ(rec.paths[0], "/v1/manifests/1.0");
}

TEST(Request, StatusAndErrorRules) {
  const std::string big = "  \n" + std::string(1000, 'x') + std::string(3997, 'y') + "\n";
  TestServer srv;
  srv.http().Get("/v1/channels/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name == "nf") {
      res.status = 404;
      res.set_content(R"({"error":"no such channel"})", "application/json");
    } else if (name == "nocontent") {
      res.status = 204;
    } else if (name == "big") {
      res.status = 500;
      res.set_content(big, "text/plain");
    } else if (name == "empty503") {
      res.status = 503;
    } else if (name == "forbidden") {
      res.status = 403;
      res.set_content("  no access to this channel \n", "text/plain");
    } else if (name == "notjson") {
      res.set_content("<html>", "text/html");
    } else if (name == "trailing") {
      res.set_content(R"({"version":"5"} and more)", "application/json");
    }
  });
  srv.start();
  Client c(srv.base(), trustingClient());
  auto get = [&](const std::string& name) {
    patcher::Channel ch;
    return c.Channel(Context::Background(), name, ch);
  };

  Error nf = get("nf");
  EXPECT_TRUE(is(nf, ErrNotFound));
  EXPECT_EQ(nf.text(), "not found on the patcher");
  EXPECT_TRUE(nf.identical(ErrNotFound));

  EXPECT_EQ(get("nocontent").text(), "EOF");
  EXPECT_EQ(get("big").text(), "patcher GET /v1/channels/big: 500 Internal Server Error " +
                                   std::string(1000, 'x') + std::string(2048 - 1000 - 3, 'y'));
  EXPECT_EQ(get("empty503").text(), "patcher GET /v1/channels/empty503: 503 Service Unavailable ");
  EXPECT_EQ(get("forbidden").text(), "patcher GET /v1/channels/forbidden: 403 Forbidden no access to this channel");
  EXPECT_TRUE(is(get("forbidden"), ErrNoAccess));
  Error bad = get("notjson");
  EXPECT_TRUE(bad);
  EXPECT_FALSE(is(bad, ErrNotFound));
  patcher::Channel ch;
  EXPECT_FALSE(c.Channel(Context::Background(), "trailing", ch));
  EXPECT_EQ(ch.version, "5");
}

TEST(Request, TransportFailuresAreWrapped) {
  // Nothing listens on the port of a server that was stopped.
  int port;
  {
    TestServer gone;
    gone.start();
    port = gone.port();
  }
  Client closed("https://127.0.0.1:" + std::to_string(port), trustingClient());
  patcher::Channel ch;
  Error err = closed.Channel(Context::Background(), "live", ch);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("patcher GET /v1/channels/live: ", 0), 0u) << err.text();

  Client empty("", trustingClient());
  err = empty.Channel(Context::Background(), "live", ch);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("patcher GET /v1/channels/live: ", 0), 0u) << err.text();

  Client badMethod("https://127.0.0.1:1", trustingClient());
  err = badMethod.doRequest(Context::Background(), "BAD METHOD", "/x", nullptr, -1, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "net/http: invalid method \"BAD METHOD\"");
}

TEST(Request, NoAccessIsTheStatus403Alone) {
  TestServer srv;
  srv.http().Get("/v1/channels/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (name == "refused") {
      res.status = 403;
    } else if (name == "busy") {
      res.status = 500;
      res.set_content("request id 84031", "text/plain");
    } else if (name == "upstream") {
      res.status = 502;
      res.set_content("no answer from 127.0.0.1 port 4030", "text/plain");
    } else {
      res.status = 404;
    }
  });
  srv.start();
  // A port where nothing listens whose number holds "403".
  std::string refusedBase = "https://127.0.0.1:40300";

  struct Case {
    std::string base, channel;
    bool noAccess;
    std::string inText;
  } cases[] = {
      {srv.base(), "refused", true, "403 Forbidden"},
      {srv.base(), "busy", false, "500 Internal Server Error request id 84031"},
      {srv.base(), "upstream", false, "502 Bad Gateway no answer from 127.0.0.1 port 4030"},
      {srv.base(), "gone", false, "not found on the patcher"},
      {refusedBase, "live", false, "127.0.0.1:40300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.channel);
    Client client(c.base, trustingClient());
    patcher::Channel ch;
    Error err = client.Channel(Context::Background(), c.channel, ch);
    ASSERT_TRUE(err);
    EXPECT_EQ(is(err, ErrNoAccess), c.noAccess);
    EXPECT_NE(err.text().find(c.inText), std::string::npos) << err.text();
  }
}

TEST(Request, AddressMustBeHTTPS) {
  struct Sink : Writer {
    Error write(const char*, size_t) override { return {}; }
  } sink;
  for (std::string base : {"http://127.0.0.1:1", "ftp://127.0.0.1:1", "127.0.0.1:1"}) {
    SCOPED_TRACE(base);
    Client c(base, trustingClient());
    const std::string want = "the update server address must start with https://: " + base;
    patcher::Channel ch;
    EXPECT_EQ(c.Channel(Context::Background(), "live", ch).text(), want);
    EXPECT_EQ(c.Download(Context::Background(), std::string(64, 'a'), 1, sink).text(), want);
    double speed = 0;
    EXPECT_EQ(c.Probe(Context::Background(), std::string(64, 'a'), 1, speed).text(), want);
  }
}

// A JSON object of exactly `size` bytes (at least 14) with a "version" key.
std::string recordOfSize(size_t size) {
  const std::string head = R"({"version":"7","pad":")", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST(Request, RepliesHaveACap) {
  TestServer srv;
  std::mutex mu;
  std::string reply;
  auto answer = [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(mu);
    res.set_content(reply, "application/json");
  };
  srv.http().Get("/v1/channels/live", answer);
  srv.http().Get("/v1/manifests/1", answer);
  srv.start();
  Client c(srv.base(), trustingClient());
  struct Case {
    bool manifest;
    size_t size;
    std::string error;  // "" when the reply is read
  } cases[] = {
      {false, size_t(kSmallReplyCap), ""},
      {false, size_t(kSmallReplyCap) + 1, "patcher GET /v1/channels/live: the reply is larger than 1 MiB"},
      {true, size_t(kSmallReplyCap) + 1, ""},
      {true, size_t(kLargeReplyCap), ""},
      {true, size_t(kLargeReplyCap) + 1, "patcher GET /v1/manifests/1: the reply is larger than 64 MiB"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.manifest ? "manifest " : "channel ") + std::to_string(cs.size));
    {
      std::lock_guard l(mu);
      reply = recordOfSize(cs.size);
    }
    patcher::Channel ch;
    patcher::Manifest m;
    Error err = cs.manifest ? c.Manifest(Context::Background(), "1", m) : c.Channel(Context::Background(), "live", ch);
    EXPECT_EQ(err.text(), cs.error.empty() ? "<nil>" : cs.error);
    if (!cs.error.empty()) {
      EXPECT_TRUE(is(err, http::ErrTooLarge));
    } else {
      EXPECT_EQ(cs.manifest ? m.version : ch.version, "7");
    }
  }
}

// A server whose handler holds the reply until the test lets it go.
struct Stalled {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  void wait() {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
  }
  void let() {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
};

TEST(Request, HeaderTimeoutAndCancellation) {
  Stalled stall;
  TestServer srv;
  srv.http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    stall.wait();
    res.set_content("{}", "application/json");
  });
  srv.start();

  Client slow(srv.base(), trustingClient(std::chrono::milliseconds(300)));
  patcher::Channel ch;
  Error err = slow.Channel(Context::Background(), "live", ch);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("patcher GET /v1/channels/live: ", 0), 0u);
  EXPECT_NE(err.text().find("timeout awaiting response headers"), std::string::npos) << err.text();

  Client c(srv.base(), trustingClient());
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  err = c.Channel(ctx, "live", ch);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, ErrCanceled)) << err.text();
  EXPECT_EQ(err.text().rfind("patcher GET /v1/channels/live: ", 0), 0u);

  // Download and the probe fail the same way on a context cancelled up front.
  Context dead = Context::Background().WithCancel();
  dead.cancel();
  struct Sink : Writer {
    Error write(const char*, size_t) override { return {}; }
  } sink;
  err = c.Download(dead, std::string(64, 'a'), sink);
  EXPECT_TRUE(is(err, ErrCanceled));
  EXPECT_EQ(err.text().rfind("download aaaaaaaaaaaa: ", 0), 0u) << err.text();
  double speed = -1;
  EXPECT_TRUE(is(c.Probe(dead, std::string(64, 'a'), 10, speed), ErrCanceled));
  EXPECT_EQ(speed, 0);
  stall.let();
}

// ---- blobs ---------------------------------------------------------------------------------

struct StringWriter : Writer {
  std::string data;
  Error write(const char* d, size_t n) override {
    data.append(d, n);
    return {};
  }
};

// Serves blobs from memory; individual names can be damaged, cut short or refused.
struct BlobServer {
  TestServer srv;
  std::mutex mu;
  std::map<std::string, std::string> blobs;
  std::map<std::string, std::string> damaged;  // name -> bytes sent instead
  std::map<std::string, int> status;           // name -> status to answer
  std::set<std::string> cutShort;
  std::set<std::string> held;  // answered once `release` is set
  std::atomic<bool> release{false};
  std::vector<std::string> ranges;
  std::vector<httplib::Headers> headers;
  std::vector<std::string> asked;  // blob names in the order their requests arrived
  std::atomic<int> requests{0};

  BlobServer() {
    srv.http().Get("/v1/blobs/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      requests++;
      std::string name = req.matches[1];
      {
        std::unique_lock l(mu);
        const bool hold = held.count(name) > 0;
        l.unlock();
        while (hold && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::lock_guard l(mu);
      asked.push_back(name);
      headers.push_back(req.headers);
      ranges.push_back(req.get_header_value("Range"));
      if (status.count(name)) {
        res.status = status[name];
        if (res.status != 204) res.set_content(blobs.count(name) ? blobs[name] : "", "text/plain");
        return;
      }
      if (!blobs.count(name)) {
        res.status = 404;
        return;
      }
      std::string body = damaged.count(name) ? damaged[name] : blobs[name];
      if (cutShort.count(name)) {
        size_t full = body.size();
        res.set_content_provider(full, "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(body.data(), body.size() / 2);
                                   return false;
                                 });
        return;
      }
      res.set_content(body, "application/octet-stream");
    });
    srv.start();
  }
  std::string add(const std::string& content) {
    std::string name = sha256Hex(content);
    std::lock_guard l(mu);
    blobs[name] = content;
    return name;
  }
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 2654435761u + seed) >> 13);
  return s;
}

TEST(Download, VerifiesWhileStreaming) {
  BlobServer bs;
  Client c(bs.srv.base(), trustingClient());
  c.setToken("t");
  c.setPatchToken("p");
  const std::string content = pattern(200 * 1024 + 5, 1);
  const std::string name = bs.add(content);

  StringWriter w;
  std::int64_t counted = 0;
  std::int64_t biggest = 0;
  ASSERT_FALSE(c.Download(Context::Background(), name, w, [&](std::int64_t n) {
    counted += n;
    biggest = std::max(biggest, n);
  }));
  EXPECT_EQ(w.data, content);
  EXPECT_EQ(counted, std::int64_t(content.size()));
  EXPECT_LE(biggest, 32 * 1024);
  // Blob requests never carry the tokens.
  EXPECT_EQ(bs.headers.back().count("Authorization"), 0u);
  EXPECT_EQ(bs.headers.back().count("X-Patch-Token"), 0u);

  // One byte changed: damaged, and the writer still got everything.
  std::string bad = content;
  bad[1000] ^= 1;
  bs.damaged[name] = bad;
  StringWriter w2;
  Error err = c.Download(Context::Background(), name, w2);
  EXPECT_EQ(err.text(), "download " + name.substr(0, 12) + ": the file arrived damaged (checksum " +
                            sha256Hex(bad).substr(0, 12) + ")");
  EXPECT_EQ(w2.data, bad);
}

TEST(Download, StatusAndEmptyBlob) {
  BlobServer bs;
  Client c(bs.srv.base(), trustingClient());
  const std::string partial = bs.add("partial content");
  bs.status[partial] = 206;
  const std::string unknown = sha256Hex("nobody has this");
  const std::string empty = bs.add("");
  StringWriter w;

  Error err = c.Download(Context::Background(), partial, w);
  EXPECT_EQ(err.text(), "download " + partial.substr(0, 12) + ": 206 Partial Content");
  err = c.Download(Context::Background(), unknown, w);
  EXPECT_EQ(err.text(), "download " + unknown.substr(0, 12) + ": 404 Not Found");
  EXPECT_FALSE(is(err, ErrNotFound));

  int calls = 0;
  StringWriter ew;
  ASSERT_FALSE(c.Download(Context::Background(), empty, ew, [&](std::int64_t) { calls++; }));
  EXPECT_EQ(ew.data, "");
  EXPECT_EQ(calls, 0);

  // Upper-case names never match the lower-case digest.
  std::string upper = bs.add("case");
  std::string upperName = upper;
  for (char& ch : upperName) ch = char(std::toupper(ch));
  bs.blobs[upperName] = "case";
  err = c.Download(Context::Background(), upperName, w);
  EXPECT_NE(err.text().find("arrived damaged"), std::string::npos) << err.text();
}

TEST(Download, NeverMoreThanTheFilesSize) {
  const std::string content = pattern(100000, 9);
  const std::string name = sha256Hex(content);
  const std::int64_t size = std::int64_t(content.size());
  // How the blob is sent: its bytes (or others), with or without a length.
  std::mutex mu;
  std::string sent;
  std::optional<size_t> declared;
  TestServer srv;
  srv.http().Get("/v1/blobs/(.*)", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(mu);
    std::string body = sent;
    if (declared) {
      size_t n = *declared;
      res.set_content_provider(n, "application/octet-stream", [body, n](size_t off, size_t len, httplib::DataSink& sink) {
        // Whatever was asked for, from the repeated body.
        std::string piece;
        for (size_t i = off; i < std::min(n, off + len) && piece.size() < 65536; i++)
          piece += body[i % body.size()];
        sink.write(piece.data(), piece.size());
        return true;
      });
    } else {
      res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
    }
  });
  srv.start();
  Client c(srv.base(), trustingClient());
  const std::string prefix = "download " + name.substr(0, 12) + ": ";
  struct Case {
    const char* name;
    std::string body;
    std::optional<size_t> declared;
    std::string error;  // after the prefix; "" for success
    size_t written;     // bytes the writer got
  } cases[] = {
      {"exactly the file", content, std::nullopt, "", content.size()},
      {"one byte more, no length", content + "x", std::nullopt, "the server sent more than the file's 100000 bytes",
       content.size()},
      {"far more, no length", content + std::string(1 << 20, 'y'), std::nullopt,
       "the server sent more than the file's 100000 bytes", content.size()},
      {"one byte more announced", content + "x", content.size() + 1,
       "the server announced 100001 bytes for a file of 100000 bytes", 0},
      {"300 MiB announced", content, size_t(300) << 20, "the server announced 300 MiB for a file of 100000 bytes",
       0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    {
      std::lock_guard l(mu);
      sent = cs.body;
      declared = cs.declared;
    }
    StringWriter w;
    std::int64_t counted = 0;
    Error err = c.Download(Context::Background(), name, size, w, [&](std::int64_t n) { counted += n; });
    EXPECT_EQ(err.text(), cs.error.empty() ? "<nil>" : prefix + cs.error);
    EXPECT_EQ(w.data.size(), cs.written);
    EXPECT_EQ(w.data, content.substr(0, cs.written));
    EXPECT_EQ(counted, std::int64_t(cs.written));
  }
}

TEST(Download, BodyCutShortIsAnError) {
  BlobServer bs;
  Client c(bs.srv.base(), trustingClient());
  const std::string name = bs.add(pattern(100000, 2));
  bs.cutShort.insert(name);
  StringWriter w;
  Error err = c.Download(Context::Background(), name, w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("download " + name.substr(0, 12) + ": ", 0), 0u);
  EXPECT_EQ(err.text().find("damaged"), std::string::npos) << err.text();
}

TEST(Probe, RangesAndOddReplies) {
  BlobServer bs;
  Client c(bs.srv.base(), trustingClient());
  const std::string name = bs.add(pattern(64 * 1024, 3));
  double speed = 0;

  ASSERT_FALSE(c.Probe(Context::Background(), name, 1, speed));
  EXPECT_EQ(bs.ranges.back(), "bytes=0-0");
  EXPECT_GT(speed, 0);
  EXPECT_LE(speed, 1 / 0.001);  // one byte, at least a millisecond

  ASSERT_FALSE(c.Probe(Context::Background(), name, 4096, speed));
  EXPECT_EQ(bs.ranges.back(), "bytes=0-4095");
  EXPECT_LE(speed, 4096 / 0.001);

  // A server that ignores the range still yields at most n bytes measured.
  const std::string whole = bs.add(pattern(50000, 4));
  bs.status[whole] = 200;
  ASSERT_FALSE(c.Probe(Context::Background(), whole, 100, speed));
  EXPECT_LE(speed, 100 / 0.001);

  // An error page is measured too; an empty body is a failure.
  const std::string refused = bs.add("range not satisfiable");
  bs.status[refused] = 416;
  ASSERT_FALSE(c.Probe(Context::Background(), refused, 1 << 20, speed));
  EXPECT_LE(speed, 21 / 0.001);
  const std::string nothing = bs.add("x");
  bs.status[nothing] = 204;
  Error err = c.Probe(Context::Background(), nothing, 10, speed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("speed test: ", 0), 0u);
  EXPECT_EQ(speed, 0);
}

// ---- sync -----------------------------------------------------------------------------------

struct Build {
  Manifest m;
  std::map<std::string, std::string> content;
};

Build makeBuild(BlobServer& bs, const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& exe = "") {
  Build b;
  b.m.version = version;
  b.m.exe = exe;
  b.m.filesNull = false;
  Time::Parse("2026-06-01T12:00:00.25+02:00", b.m.created);
  for (const auto& [p, c] : files) {
    b.m.files.push_back(File{p, std::int64_t(c.size()), bs.add(c)});
    b.content[p] = c;
  }
  return b;
}

void expectFolderHolds(const std::string& dir, const Build& b) {
  for (const auto& [p, c] : b.content) EXPECT_EQ(slurp(dir + "/" + p), c) << p;
  auto inst = Installed(dir);
  ASSERT_TRUE(inst);
  EXPECT_EQ(slurp(dir + "/" + kMarkerName), encodeMarker(b.m));
}

TEST(Sync, FreshThenNothingThenStale) {
  BlobServer bs;
  Client c(bs.srv.base(), trustingClient());
  TempDir d;
  const std::string dir = d.path() + "/game/live";
  Build b1 = makeBuild(bs, "1", {{"bin/game", pattern(70000, 5)}, {"data/a", "aaaa"}, {"data/old", "old"}}, "bin/game");

  std::vector<Progress> reports;
  ASSERT_FALSE(c.Sync(Context::Background(), b1.m, dir, false, [&](const Progress& p) { reports.push_back(p); }));
  expectFolderHolds(dir, b1);
#ifndef _WIN32  // Windows files carry no execute bits
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/bin/game").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(::stat((dir + "/data/a").c_str(), &st) == 0 && (st.st_mode & S_IXUSR));
#endif

  // File starts at 0, 1, 2; Done never goes back; a final report with everything done.
  const std::int64_t total = b1.m.Size();
  std::vector<int> starts;
  std::int64_t last = 0;
  for (const Progress& p : reports) {
    EXPECT_GE(p.Done, last);
    last = p.Done;
    EXPECT_EQ(p.Total, total);
    EXPECT_EQ(p.Of, 3);
    if (!p.File.empty() && (starts.empty() || starts.back() != p.Files)) starts.push_back(p.Files);
  }
  EXPECT_EQ(starts, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(reports.front().Done, 0);
  const Progress& fin = reports.back();
  EXPECT_EQ(fin.File, "");
  EXPECT_EQ(fin.Done, total);
  EXPECT_EQ(fin.Files, 3);

  // Nothing to do: no request, only the final report. A marker that says
  // what a new one would is left as it stands; one that says less or other
  // is written anew.
  Manifest lessSure = b1.m;
  lessSure.files[1].sha256.clear();  // as a stopped sync leaves it: read again
  Manifest otherDate = b1.m;
  otherDate.created.nanos = 0;
  const struct {
    const char* what;
    std::string marker;
    bool kept;
  } markers[] = {
      {"the same, written otherwise", encodeMarker(b1.m) + " ", true},
      {"a hash missing", encodeMarker(lessSure), false},
      {"another date", encodeMarker(otherDate), false},
  };
  for (const auto& m : markers) {
    EXPECT_FALSE(files::writeFile(dir + "/" + kMarkerName, m.marker));
    int before = bs.requests;
    reports.clear();
    ASSERT_FALSE(c.Sync(Context::Background(), b1.m, dir, false, [&](const Progress& p) { reports.push_back(p); }))
        << m.what;
    EXPECT_EQ(bs.requests, before) << m.what;
    ASSERT_EQ(reports.size(), 1u) << m.what;
    EXPECT_EQ(reports[0].Of, 0);
    EXPECT_EQ(reports[0].Done, 0);
    EXPECT_EQ(slurp(dir + "/" + kMarkerName), m.kept ? m.marker : encodeMarker(b1.m)) << m.what;
  }

  // The next build drops "data/old": deleted, its folder stays.
  Build b2 = makeBuild(bs, "2", {{"bin/game", pattern(70000, 6)}, {"data/a", "aaaa"}}, "bin/game");
  ASSERT_FALSE(c.Sync(Context::Background(), b2.m, dir, false));
  expectFolderHolds(dir, b2);
  EXPECT_FALSE(fs::exists(dir + "/data/old"));
  EXPECT_TRUE(fs::is_directory(dir + "/data"));

  // Without a marker a file the build does not list stays.
  fs::remove(dir + "/" + kMarkerName);
  EXPECT_FALSE(files::writeFile(dir + "/data/extra", "mine"));
  ASSERT_FALSE(c.Sync(Context::Background(), b1.m, dir, false));
  EXPECT_TRUE(fs::exists(dir + "/data/extra"));
}

TEST(Sync, DamagedSecondFileLosesNothing) {
  BlobServer bs;
  Client c(bs.srv.base(), trustingClient());
  TempDir d;
  Build b1 = makeBuild(bs, "1", {{"a", "one-1"}, {"b", "two-1"}, {"c", "three-1"}});
  ASSERT_FALSE(c.Sync(Context::Background(), b1.m, d.path(), false));
  Build b2 = makeBuild(bs, "2", {{"a", "one-22"}, {"b", "two-22"}, {"c", "three-22"}});
  const std::string bName = b2.m.files[1].sha256;
  bs.damaged[bName] = "two-2X";

  Error err = c.Sync(Context::Background(), b2.m, d.path(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "b: download " + bName.substr(0, 12) + ": the file arrived damaged (checksum " +
                            sha256Hex("two-2X").substr(0, 12) + ")");
  EXPECT_EQ(slurp(d.path() + "/a"), "one-22");
  EXPECT_EQ(slurp(d.path() + "/b"), "two-1");
  EXPECT_FALSE(fs::exists(d.path() + "/b.download"));
  EXPECT_EQ(slurp(d.path() + "/c"), "three-1");
  EXPECT_EQ(Installed(d.path())->version, "1");

  // A body cut short behaves the same; once the server is mended the next sync fetches the rest.
  bs.damaged.erase(bName);
  bs.cutShort.insert(bName);
  err = c.Sync(Context::Background(), b2.m, d.path(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("b: download ", 0), 0u);
  EXPECT_EQ(slurp(d.path() + "/b"), "two-1");
  bs.cutShort.clear();
  // A request the failed sync sent ahead for "c" may reach the server only
  // now, so what is checked is which blobs were asked for, not how many times.
  size_t before = [&] { std::lock_guard l(bs.mu); return bs.asked.size(); }();
  ASSERT_FALSE(c.Sync(Context::Background(), b2.m, d.path(), false));
  std::set<std::string> asked;
  {
    std::lock_guard l(bs.mu);
    asked.insert(bs.asked.begin() + long(before), bs.asked.end());
  }
  EXPECT_EQ(asked, (std::set<std::string>{bName, b2.m.files[2].sha256}));  // "a" is in place
  expectFolderHolds(d.path(), b2);
}

// Later files are fetched while an earlier one is still arriving, yet the
// folder changes in the manifest's order: a damaged file stops the sync with
// the files before it new and those after it old, as with one connection.
TEST(Sync, FetchesAheadButPutsFilesInPlaceInOrder) {
  for (int connections : {1, 4}) {
    SCOPED_TRACE(connections);
    BlobServer bs;
    Client c(bs.srv.base(), trustingClient());
    c.Connections = connections;
    TempDir d;
    Build b1 = makeBuild(bs, "1", {{"a", "a-1"}, {"d/b", "b-1"}, {"d/e/c", "c-1"}, {"z", "z-1"}});
    ASSERT_FALSE(c.Sync(Context::Background(), b1.m, d.path(), false));
    Build b2 = makeBuild(bs, "2", {{"a", pattern(300000, 1)}, {"d/b", "b-2"}, {"d/e/c", "c-2"}, {"n/m/x", "x-2"},
                                   {"z", "z-2"}});
    const std::string cName = b2.m.files[2].sha256;
    bs.damaged[cName] = "c-X";
    // The first file is held until the server has seen requests for the
    // others (or for a while, when nothing is fetched ahead).
    bs.held.insert(b2.m.files[0].sha256);
    std::atomic<bool> sawAhead{false};
    const int before = bs.requests;
    std::thread releaser([&] {
      for (int i = 0; i < 200 && !sawAhead; i++) {
        sawAhead = bs.requests - before >= 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      bs.release = true;
    });
    std::vector<Progress> reports;
    Error err = c.Sync(Context::Background(), b2.m, d.path(), false, [&](const Progress& p) { reports.push_back(p); });
    releaser.join();
    EXPECT_EQ(sawAhead, connections > 1);

    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("d/e/c: download " + cName.substr(0, 12) + ": the file arrived damaged", 0), 0u)
        << err.text();
    EXPECT_EQ(slurp(d.path() + "/a"), b2.content["a"]);
    EXPECT_EQ(slurp(d.path() + "/d/b"), "b-2");
    EXPECT_EQ(slurp(d.path() + "/d/e/c"), "c-1");
    EXPECT_EQ(slurp(d.path() + "/z"), "z-1");
    EXPECT_FALSE(fs::exists(d.path() + "/n/m/x"));
    EXPECT_EQ(Installed(d.path())->version, "1");
    for (const auto& e : fs::recursive_directory_iterator(d.path()))
      EXPECT_FALSE(e.path().string().ends_with(".download")) << e.path();

    // Each report names the first file not yet in place; the bytes never go back.
    std::int64_t done = -1;
    int file = 0;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().Done, 0);
    for (const Progress& p : reports) {
      EXPECT_GE(p.Done, done);
      EXPECT_GE(p.Files, file);
      EXPECT_LE(p.Files, 2);
      EXPECT_EQ(p.File, b2.m.files[size_t(p.Files)].path);
      done = p.Done;
      file = p.Files;
    }

    // Mended, the next sync puts the rest in place; one final report.
    bs.damaged.clear();
    reports.clear();
    ASSERT_FALSE(c.Sync(Context::Background(), b2.m, d.path(), false, [&](const Progress& p) { reports.push_back(p); }));
    expectFolderHolds(d.path(), b2);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const Progress& p) { return p.File.empty(); }), 1);
    EXPECT_EQ(reports.back().Done, reports.back().Total);
    EXPECT_EQ(reports.back().Files, 3);
  }
}

// A build that failed part-way leaves a marker that no longer vouches for
// what it replaced: going back to the old build fetches the file whose
// content changed at the same size.
TEST(Sync, APartwayUpdateIsPlannedAgainByReading) {
  BlobServer bs;
  Client c(bs.srv.base(), trustingClient());
  TempDir d;
  Build b1 = makeBuild(bs, "1", {{"a", "one-1"}, {"b", "two-1"}});
  ASSERT_FALSE(c.Sync(Context::Background(), b1.m, d.path(), false));
  Build b2 = makeBuild(bs, "2", {{"a", "one-2"}, {"b", "two-22"}, {"new/c", "c"}});
  bs.damaged[b2.m.files[1].sha256] = "two-2X";
  ASSERT_TRUE(c.Sync(Context::Background(), b2.m, d.path(), false));
  ASSERT_EQ(slurp(d.path() + "/a"), "one-2");

  PlanResult back;
  ASSERT_FALSE(Plan(b1.m, d.path(), false, back));
  ASSERT_EQ(back.files.size(), 1u);
  EXPECT_EQ(back.files[0].path, "a");
  // The old build's files stay deletable as stale: "new/c" is gone after going back.
  bs.damaged.clear();
  ASSERT_FALSE(files::mkdirAll(d.path() + "/new"));
  ASSERT_FALSE(files::writeFile(d.path() + "/new/c", "c"));
  ASSERT_FALSE(c.Sync(Context::Background(), b1.m, d.path(), false));
  expectFolderHolds(d.path(), b1);
  EXPECT_FALSE(fs::exists(d.path() + "/new/c"));
}

// A path that is a file in one build and a folder in the next, and back.
TEST(Sync, FilesAndFoldersTradePlaces) {
  BlobServer bs;
  Client c(bs.srv.base(), trustingClient());
  TempDir d;
  Build folder = makeBuild(bs, "1", {{"x/y", "inner"}, {"x/z/w", "deeper"}, {"keep", "k"}});
  Build file = makeBuild(bs, "2", {{"x", "now a file"}, {"keep", "k"}});
  for (const Build* b : {&folder, &file, &folder, &file}) {
    SCOPED_TRACE(b->m.version);
    ASSERT_FALSE(c.Sync(Context::Background(), b->m, d.path(), false));
    expectFolderHolds(d.path(), *b);
  }
  // A folder holding something the old build never listed is not removed for a file.
  ASSERT_FALSE(c.Sync(Context::Background(), folder.m, d.path(), false));
  EXPECT_FALSE(files::writeFile(d.path() + "/x/mine", "player's"));
  Error err = c.Sync(Context::Background(), file.m, d.path(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("x: rename ", 0), 0u) << err.text();
  EXPECT_EQ(slurp(d.path() + "/x/mine"), "player's");
}

// A second sync of a folder whose sync is running (from another process just
// as well: the lock is the folder's) is refused; the first completes.
TEST(Sync, OneSyncPerFolderAtATime) {
  BlobServer bs;
  Client c(bs.srv.base(), trustingClient());
  TempDir d;
  Build b = makeBuild(bs, "1", {{"a", pattern(5000, 1)}, {"b", pattern(7000, 2)}});
  bs.held.insert(b.m.files[1].sha256);
  Error first;
  std::thread running([&] { first = c.Sync(Context::Background(), b.m, d.path(), false); });
  while (bs.requests < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  Client other(bs.srv.base(), trustingClient());
  Error second = other.Sync(Context::Background(), b.m, d.path(), true);
  bs.release = true;
  running.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second.text(), d.path() + " is being updated by another launcher");
  ASSERT_FALSE(first) << first.text();
  PlanResult verify;
  ASSERT_FALSE(Plan(b.m, d.path(), true, verify));
  EXPECT_TRUE(verify.files.empty());
  expectFolderHolds(d.path(), b);
}

TEST(Sync, ResetMidBodyKeepsTheOldFile) {
  TempDir d;
  EXPECT_FALSE(files::writeFile(d.path() + "/pak", "old content"));
  const std::string content = pattern(300000, 9);
  const std::string name = sha256Hex(content);
  testing::RawServer raw([&](testing::RawConn& conn) {
    if (conn.readHead().empty()) return;
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n");
    conn.write(content.substr(0, 100000));
    conn.reset();
  });
  Client c(raw.base(), trustingClient());
  Manifest m;
  m.version = "2";
  m.files = {File{"pak", std::int64_t(content.size()), name}};
  Error err = c.Sync(Context::Background(), m, d.path(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("pak: download " + name.substr(0, 12) + ": ", 0), 0u) << err.text();
  EXPECT_EQ(slurp(d.path() + "/pak"), "old content");
  EXPECT_FALSE(fs::exists(d.path() + "/pak.download"));
  EXPECT_FALSE(Installed(d.path()));
}

TEST(Sync, VerifyRepairsSameSizeDamage) {
  BlobServer bs;
  Client c(bs.srv.base(), trustingClient());
  TempDir d;
  Build b = makeBuild(bs, "1", {{"x/data.pak", pattern(50000, 7)}, {"y", "yy"}});
  ASSERT_FALSE(c.Sync(Context::Background(), b.m, d.path(), false));
  std::string broken = b.content["x/data.pak"];
  broken[49999] ^= 0x40;
  EXPECT_FALSE(files::writeFile(d.path() + "/x/data.pak", broken));
  PlanResult p;
  ASSERT_FALSE(Plan(b.m, d.path(), false, p));
  EXPECT_TRUE(p.files.empty());
  ASSERT_FALSE(c.Sync(Context::Background(), b.m, d.path(), true));
  expectFolderHolds(d.path(), b);
}

// On a CPU without SHA instructions every file is hashed in vector lanes,
// many downloads (and many verified files) side by side: the folder ends
// the same, a damaged blob is still caught, and a verify still repairs.
TEST(Sync, HashesInLanesWhereTheCpuHasNoShaInstructions) {
  if (lanes::widestSupported() == 0) GTEST_SKIP() << "this CPU has no AVX2";
  const int before = lanes::width();
  for (int w : {8, lanes::widestSupported()}) {
    SCOPED_TRACE(w);
    lanes::setWidth(w);
    BlobServer bs;
    Client c(bs.srv.base(), trustingClient());
    c.Connections = 4;  // streams enough for vector steps
    TempDir d;
    std::vector<std::pair<std::string, std::string>> files;
    for (unsigned i = 0; i < 40; i++)
      files.push_back({"f/" + std::to_string(i), pattern(i % 5 == 0 ? 300000 + i * 997 : i * 1301, i)});
    Build b = makeBuild(bs, "1", files);
    Error err = c.Sync(Context::Background(), b.m, d.path(), false);
    ASSERT_FALSE(err) << err.text();
    expectFolderHolds(d.path(), b);

    std::string broken = b.content["f/25"];
    broken[1000] ^= 1;
    EXPECT_FALSE(files::writeFile(d.path() + "/f/25", broken));
    ASSERT_FALSE(c.Sync(Context::Background(), b.m, d.path(), true));
    expectFolderHolds(d.path(), b);

    files[30].second = pattern(200000, 99);
    Build b2 = makeBuild(bs, "2", files);
    bs.damaged[b2.m.files[30].sha256] = pattern(200000, 98);
    err = c.Sync(Context::Background(), b2.m, d.path(), false);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("the file arrived damaged (checksum " + sha256Hex(pattern(200000, 98)).substr(0, 12)),
              std::string::npos)
        << err.text();
  }
  lanes::setWidth(before);
}

// ---- chunks -----------------------------------------------------------------------------------

// A build whose files over `above` bytes list their chunks, each chunk a
// blob of the server as the publisher uploads it.
Build makeChunkedBuild(BlobServer& bs, const std::string& version,
                       const std::vector<std::pair<std::string, std::string>>& files, size_t above = 1 << 20) {
  Build b = makeBuild(bs, version, files);
  for (File& f : b.m.files) {
    const std::string& content = b.content[f.path];
    if (content.size() <= above) continue;
    size_t pos = 0;
    for (size_t n : chunkLengths(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())) {
      const std::string piece = content.substr(pos, n);
      f.chunks.push_back(Chunk{std::int64_t(pos), std::int64_t(n), bs.add(piece)});
      pos += n;
    }
  }
  return b;
}

// The blobs asked for since `from`, and their bytes.
std::int64_t askedBytes(BlobServer& bs, size_t from) {
  std::lock_guard l(bs.mu);
  std::int64_t n = 0;
  for (size_t i = from; i < bs.asked.size(); i++) n += std::int64_t(bs.blobs[bs.asked[i]].size());
  return n;
}

size_t askedCount(BlobServer& bs) {
  std::lock_guard l(bs.mu);
  return bs.asked.size();
}

// An archive updated chunk by chunk: an edit fetches the chunks around it
// and no others; the plan and the progress count what crosses the network;
// the folder then verifies and the marker is the new manifest, chunks and all.
TEST(SyncChunks, AnEditedArchiveFetchesOnlyChangedChunks) {
  const std::string base = testing::randomBytes(24 << 20, 5);
  struct Case {
    const char* name;
    std::string edited;
    std::int64_t atMost;
  };
  std::string oneByte = base;
  oneByte[11 << 20] ^= 0x20;
  std::string inserted = base;
  inserted.insert(size_t(12) << 20, testing::randomBytes(2 << 20, 77));
  std::string halfNew = base.substr(0, 12 << 20) + testing::randomBytes(12 << 20, 78);
  for (const Case& c : {Case{"one byte", oneByte, 2 * std::int64_t(kChunkMax)},
                        Case{"2 MiB inserted", inserted, (2 << 20) + 3 * std::int64_t(kChunkMax)},
                        Case{"second half new", halfNew, (12 << 20) + 2 * std::int64_t(kChunkMax)}}) {
    SCOPED_TRACE(c.name);
    BlobServer bs;
    Client cl(bs.srv.base(), trustingClient());
    TempDir d;
    Build b1 = makeChunkedBuild(bs, "1", {{"data/big.pak", base}, {"small", "s-1"}});
    ASSERT_GT(b1.m.files[0].chunks.size(), 10u);
    ASSERT_FALSE(cl.Sync(Context::Background(), b1.m, d.path(), false));
    Build b2 = makeChunkedBuild(bs, "2", {{"data/big.pak", c.edited}, {"small", "s-2"}});

    PlanResult plan;
    ASSERT_FALSE(Plan(b2.m, d.path(), false, plan));
    ASSERT_EQ(plan.files.size(), 2u);
    EXPECT_LE(plan.total, c.atMost + 3);
    EXPECT_GE(plan.total, std::int64_t(kChunkMin));  // at least one chunk

    const size_t before = askedCount(bs);
    std::vector<Progress> reports;
    ASSERT_FALSE(cl.Sync(Context::Background(), b2.m, d.path(), false,
                         [&](const Progress& p) { reports.push_back(p); }));
    EXPECT_EQ(askedBytes(bs, before), plan.total);  // what the plan said, no whole blob
    EXPECT_EQ(reports.back().Done, plan.total);
    EXPECT_EQ(reports.back().Total, plan.total);
    expectFolderHolds(d.path(), b2);
    std::optional<Manifest> marker = Installed(d.path());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->files[0].chunks, b2.m.files[0].chunks);

    // Verified, nothing is fetched.
    const size_t again = askedCount(bs);
    ASSERT_FALSE(cl.Sync(Context::Background(), b2.m, d.path(), true));
    EXPECT_EQ(askedCount(bs), again);
  }
}

// A launcher that does not read chunks gets the same build from the same
// server through the whole blobs; a fresh install or a verify without a
// marker cuts nothing it does not have.
TEST(SyncChunks, WithoutChunksTheWholeBlobsServe) {
  BlobServer bs;
  Client cl(bs.srv.base(), trustingClient());
  cl.UseChunks = false;
  TempDir d;
  const std::string base = testing::randomBytes(6 << 20, 6);
  Build b1 = makeChunkedBuild(bs, "1", {{"big", base}});
  ASSERT_FALSE(cl.Sync(Context::Background(), b1.m, d.path(), false));
  std::string edited = base;
  edited[100] ^= 1;
  Build b2 = makeChunkedBuild(bs, "2", {{"big", edited}});
  PlanResult plan;
  ASSERT_FALSE(Plan(b2.m, d.path(), false, plan, false));
  EXPECT_EQ(plan.total, std::int64_t(edited.size()));
  const size_t before = askedCount(bs);
  ASSERT_FALSE(cl.Sync(Context::Background(), b2.m, d.path(), false));
  {
    std::lock_guard l(bs.mu);
    EXPECT_EQ(std::vector<std::string>(bs.asked.begin() + long(before), bs.asked.end()),
              std::vector<std::string>{b2.m.files[0].sha256});
  }
  expectFolderHolds(d.path(), b2);

  // A chunk-reading launcher on a fresh folder takes the whole blob in one
  // request, or every chunk when the build was published without it.
  Client reader(bs.srv.base(), trustingClient());
  for (bool wholeBlob : {true, false}) {
    SCOPED_TRACE(wholeBlob);
    if (!wholeBlob) {
      std::lock_guard l(bs.mu);
      bs.blobs.erase(b2.m.files[0].sha256);
    }
    TempDir fresh;
    ASSERT_FALSE(Plan(b2.m, fresh.path(), false, plan));
    EXPECT_EQ(plan.total, std::int64_t(edited.size()));
    const size_t from = askedCount(bs);
    ASSERT_FALSE(reader.Sync(Context::Background(), b2.m, fresh.path(), false));
    expectFolderHolds(fresh.path(), b2);
    std::lock_guard l(bs.mu);
    EXPECT_EQ(bs.asked.size() - from, wholeBlob ? 1 : 1 + b2.m.files[0].chunks.size());
  }
}

// Chunk lists that do not describe the file exactly once are refused before
// anything is written; a chunk blob that arrives damaged, or chunks that
// do not add up to the file's hash, leave the old file in place.
TEST(SyncChunks, BadChunksNeverReachTheFolder) {
  BlobServer bs;
  Client cl(bs.srv.base(), trustingClient());
  TempDir d;
  const std::string base = testing::randomBytes(6 << 20, 8);
  Build b1 = makeChunkedBuild(bs, "1", {{"big", base}});
  ASSERT_FALSE(cl.Sync(Context::Background(), b1.m, d.path(), false));
  std::string edited = base;
  edited[3 << 20] ^= 1;
  const Build good = makeChunkedBuild(bs, "2", {{"big", edited}});
  ASSERT_GE(good.m.files[0].chunks.size(), 3u);

  struct Case {
    const char* name;
    std::function<void(std::vector<Chunk>&)> spoil;
  };
  for (const Case& c : std::vector<Case>{
           {"overlap", [](std::vector<Chunk>& v) { v[1].offset -= 1; v[1].size += 1; }},
           {"gap", [](std::vector<Chunk>& v) { v[1].offset += 1; v[1].size -= 1; }},
           {"short of the size", [](std::vector<Chunk>& v) { v.pop_back(); }},
           {"past the size", [](std::vector<Chunk>& v) { v.back().size += 1; }},
           {"empty chunk", [](std::vector<Chunk>& v) { v.insert(v.begin() + 1, Chunk{v[1].offset, 0, v[1].sha256}); }},
           {"bad name", [](std::vector<Chunk>& v) { v[0].sha256[5] = 'G'; }}}) {
    SCOPED_TRACE(c.name);
    Build bad = good;
    c.spoil(bad.m.files[0].chunks);
    const size_t before = askedCount(bs);
    Error err = cl.Sync(Context::Background(), bad.m, d.path(), false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "the manifest of 2 has a bad entry \"big\"");
    EXPECT_EQ(askedCount(bs), before);
    EXPECT_EQ(slurp(d.path() + "/big"), base);
  }

  // A damaged chunk blob, then chunks that are each sound but belong to other content.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Build b = good;
    std::string name;
    if (round == 0) {
      for (const Chunk& ch : b.m.files[0].chunks)
        if (!IndexChunks(b1.m.files[0].chunks).count(ch.sha256)) name = ch.sha256;
      ASSERT_FALSE(name.empty());
      bs.damaged[name] = std::string(size_t(IndexChunks(b.m.files[0].chunks)[name].size), 'x');
    } else {
      bs.damaged.clear();
      b.m.files[0].sha256 = sha256Hex("other");
      bs.add("other");
    }
    Error err = cl.Sync(Context::Background(), b.m, d.path(), false);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("the file arrived damaged"), std::string::npos) << err.text();
    EXPECT_EQ(slurp(d.path() + "/big"), base);
    EXPECT_EQ(Installed(d.path())->version, "1");
  }
}

// ---- publishing -------------------------------------------------------------------------------

// Answers the publishing requests from memory.
struct AdminServer {
  TestServer srv;
  std::mutex mu;
  std::set<std::string> have;
  std::vector<std::string> offered;
  std::vector<std::string> uploaded;
  std::vector<std::string> bodies;  // manifest and channel bodies as sent
  int requests = 0;
  int uploadStatus = 0;  // when set, uploads fail with it
  std::function<void()> beforeMissing;  // runs between the scan and the uploads
  AdminServer() {
    srv.http().Post("/v1/admin/missing", [this](const httplib::Request& req, httplib::Response& res) {
      if (beforeMissing) beforeMissing();
      std::lock_guard l(mu);
      requests++;
      auto j = nlohmann::json::parse(req.body);
      nlohmann::json missing = nlohmann::json::array();
      for (const auto& h : j["hashes"]) {
        offered.push_back(h);
        if (!have.count(h)) missing.push_back(h);
      }
      res.set_content(nlohmann::json{{"missing", missing}}.dump(), "application/json");
    });
    srv.http().Put("/v1/admin/blobs/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      requests++;
      std::string name = req.matches[1];
      if (uploadStatus) {
        res.status = uploadStatus;
        res.set_content("disk full", "text/plain");
        return;
      }
      if (sha256Hex(req.body) != name) {
        res.status = 400;
        res.set_content("wrong content", "text/plain");
        return;
      }
      uploaded.push_back(name);
      have.insert(name);
      res.status = 204;
    });
    auto store = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      requests++;
      bodies.push_back(req.body);
      res.status = 204;
    };
    srv.http().Put("/v1/admin/manifests/(.*)", store);
    srv.http().Put("/v1/admin/channels/(.*)", store);
    srv.start();
  }
};

TEST(Publish, SendsOnlyWhatIsMissing) {
  AdminServer as;
  Client c(as.srv.base(), trustingClient());
  c.setToken("t");
  TempDir d;
  EXPECT_FALSE(files::writeFile(d.path() + "/one", "same"));
  EXPECT_FALSE(files::writeFile(d.path() + "/two", "same"));
  EXPECT_FALSE(files::mkdirAll(d.path() + "/sub"));
  EXPECT_FALSE(files::writeFile(d.path() + "/sub/big", pattern(300000, 8)));

  std::vector<std::string> log;
  Manifest m;
  ASSERT_FALSE(c.Publish(Context::Background(), d.path(), "v1", "one", [&](const std::string& s) { log.push_back(s); }, m));
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(as.offered.size(), 2u);  // the twins share one hash
  EXPECT_EQ(as.uploaded.size(), 2u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "patcher: build v1 has 3 files (0.3 MB); sent 2 new (0.3 MB)");
  Manifest stored;
  ASSERT_FALSE(decode(as.bodies.back(), stored));
  EXPECT_EQ(stored.files, m.files);

  // Everything is on the server now: nothing goes up again.
  log.clear();
  ASSERT_FALSE(c.Publish(Context::Background(), d.path(), "v2", "one", [&](const std::string& s) { log.push_back(s); }, m));
  EXPECT_EQ(as.uploaded.size(), 2u);
  EXPECT_EQ(log[0], "patcher: build v2 has 3 files (0.3 MB); sent 0 new (0.0 MB)");

  // A folder that cannot be scanned fails before any request.
  int before = as.requests;
  EXPECT_TRUE(c.Publish(Context::Background(), d.path() + "/nope", "v3", "x", nullptr, m));
  EXPECT_EQ(as.requests, before);

  // A channel without a launcher record is sent without the key.
  patcher::Channel ch;
  ch.channel = "live";
  ch.version = "v1";
  ASSERT_FALSE(c.SetChannel(Context::Background(), ch));
  EXPECT_EQ(as.bodies.back().find("launcher"), std::string::npos);
  EXPECT_NE(as.bodies.back().find(R"("version":"v1")"), std::string::npos);
}

TEST(Publish, AFileChangedAfterTheScanIsNamedAndNeverStored) {
  struct Case {
    const char* name;
    std::string after;  // the file's content once scanned
    std::string error;
  } cases[] = {
      {"grew", std::string(100000, 'a') + "more", "it is now longer than its 100000 bytes"},
      {"shrank", std::string(60000, 'a'), "it now ends after 60000 of its 100000 bytes"},
      {"emptied", "", "it now ends after 0 of its 100000 bytes"},
      {"other content, same size", std::string(99999, 'a') + "b", "its content differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminServer as;
    Client client(as.srv.base(), trustingClient());
    TempDir d;
    EXPECT_FALSE(files::mkdirAll(d.path() + "/data"));
    const std::string file = d.path() + "/data/level.pak";
    EXPECT_FALSE(files::writeFile(file, std::string(100000, 'a')));
    as.beforeMissing = [&] { EXPECT_FALSE(files::writeFile(file, c.after)); };
    Manifest m;
    Error err = client.Publish(Context::Background(), d.path(), "v1", "data/level.pak", nullptr, m);
    EXPECT_EQ(err.text(), "upload data/level.pak: the file changed after it was scanned: " + std::string(c.error));
    std::lock_guard l(as.mu);
    EXPECT_TRUE(as.uploaded.empty());
    EXPECT_TRUE(as.bodies.empty()) << "no manifest without its blobs";
  }
}

TEST(Publish, FailedUploadIsNamed) {
  AdminServer as;
  as.uploadStatus = 507;
  Client c(as.srv.base(), trustingClient());
  TempDir d;
  EXPECT_FALSE(files::writeFile(d.path() + "/f", "content"));
  Manifest m;
  Error err = c.Publish(Context::Background(), d.path(), "v", "f", nullptr, m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "upload f: patcher PUT /v1/admin/blobs/" + sha256Hex("content") +
                            ": 507 Insufficient Storage disk full");
}

}  // namespace
}  // namespace ost::patcher
