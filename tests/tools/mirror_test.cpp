// Serving players from static files: ostrevan-patcher export writes the read
// side, Debian's nginx serves it as it is, and ostrevan-patcher sync reads
// from it, directly or through the devserver's redirect of blob requests
// (--blobs-url). Also the sync's progress line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "patcher/api/client.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tests/testing/server.h"
#include "tests/tools/nginx_runner.h"
#include "tests/tools/tool_runner.h"

namespace ost::testing {
namespace {

namespace fs = std::filesystem;
using patcher::Client;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A build of a few files: nested folders, two files sharing one blob, an empty file.
std::map<std::string, std::string> sampleBuild() {
  std::mt19937_64 rng(11);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
  };
  const std::string shared = bytes(50000);
  return {{"bin/game", "#!/bin/sh\necho ostrevan\n"},
          {"data/a.pak", shared},
          {"data/copy/a.pak", shared},
          {"data/levels/one.lvl", bytes(400000)},
          {"empty.dat", ""}};
}

void writeTree(const std::string& root, const std::map<std::string, std::string>& tree) {
  for (const auto& [rel, content] : tree) {
    const std::string path = root + "/" + rel;
    ASSERT_FALSE(files::mkdirAll(fs::path(path).parent_path().string())) << path;
    ASSERT_FALSE(files::writeFile(path, content)) << path;
  }
}

// The files of a game folder, without the install marker.
std::map<std::string, std::string> readTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() || e.path().filename() == patcher::kMarkerName) continue;
    out[fs::relative(e.path(), root).generic_string()] = slurp(e.path().string());
  }
  return out;
}

std::set<std::string> blobNames(const std::map<std::string, std::string>& tree) {
  std::set<std::string> out;
  for (const auto& [rel, content] : tree) out.insert(sha256Hex(content));
  return out;
}

// What tells a rewritten file from a kept one.
struct Stamp {
  ino_t inode;
  std::int64_t mtimeNs;
  bool operator==(const Stamp& o) const { return inode == o.inode && mtimeNs == o.mtimeNs; }
};

std::map<std::string, Stamp> stamps(const std::string& root) {
  std::map<std::string, Stamp> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (e.is_directory() || ::lstat(e.path().c_str(), &st) != 0) continue;
    out[fs::relative(e.path(), root).generic_string()] =
        Stamp{st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// The CA of a folder written by certs::writeDevCA, with its key, to sign nginx's certificate.
certs::KeyPair caBeside(const std::string& caFile) {
  return {slurp(caFile), slurp((fs::path(caFile).parent_path() / "ca-key.pem").string())};
}

// GET through the project's own HTTP client: status, Content-Type and body.
struct Got {
  int status = 0;
  std::string type, body;
};

Got get(const std::string& url, const std::string& caFile) {
  Got g;
  auto client = http::NewHTTPClient(slurp(caFile));
  http::Request req;
  req.url = url;
  std::unique_ptr<http::Response> resp;
  Error err = client->send(Context::Background(), req, resp);
  EXPECT_FALSE(err) << url << ": " << err.text();
  if (err) return g;
  g.status = resp->status();
  g.type = resp->header("Content-Type");
  EXPECT_FALSE(http::readAll(*resp, g.body));
  return g;
}

// nginx writes a request's log line as it finishes it, perhaps a moment after the client is done.
bool logHas(const NginxProcess& nginx, const std::string& line) {
  for (int i = 0; i < 200; i++) {
    if (("\n" + nginx.accessLog()).find("\n" + line + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ---- Export, served by nginx -----------------------------------------------------------------

TEST(MirrorTest, ExportServedByNginxSyncsLikeTheServer) {
  DevServerProcess dev;
  ASSERT_EQ(dev.failure(), "");
  TempDir tmp;
  const auto tree = sampleBuild();
  writeTree(tmp / "build", tree);
  auto tool = [&](const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return runTool(with({patcherTool()}, args), env);
  };
  ToolResult r = tool({"publish", tmp / "build", "1.0", "bin/game"}, dev.env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ((r = tool({"set-channel", "live", "1.0"}, dev.env())).exitCode, 0) << r.err;
  // The channel records name the launcher build too: its blob goes along.
  ASSERT_FALSE(files::writeFile(tmp / "OstrevanLauncher", "launcher build 7\n"));
  ASSERT_EQ((r = tool({"set-launcher", tmp / "OstrevanLauncher"}, dev.env())).exitCode, 0) << r.err;
  // And each platform's build of "launchers".
  ASSERT_FALSE(files::writeFile(tmp / "linux-launcher", "linux launcher build 8\n"));
  ASSERT_EQ((r = tool({"set-launcher", tmp / "linux-launcher", "--platform", "linux-x86_64"}, dev.env())).exitCode, 0)
      << r.err;

  const std::string mirror = tmp / "mirror";
  r = tool({"export", mirror}, dev.env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> blobs = blobNames(tree);
  blobs.insert(sha256Hex("launcher build 7\n"));
  blobs.insert(sha256Hex("linux launcher build 8\n"));
  std::int64_t blobBytes = 17 + 23;  // the launchers'
  for (const auto& [rel, content] : tree) {
    if (rel != "data/copy/a.pak") blobBytes += std::int64_t(content.size());
  }
  EXPECT_EQ(r.out, format("export: %s holds channel records 1, manifests 1, blobs %d; %d files written, %.1f MB of "
                          "blobs fetched\n",
                          mirror, blobs.size(), blobs.size() + 2, double(blobBytes) / 1e6))
      << r.err;

  // Laid out at the request paths, each file the bytes the server sends.
  std::set<std::string> expected = {"v1/channels/live", "v1/manifests/1.0"};
  for (const std::string& b : blobs) expected.insert("v1/blobs/" + b);
  std::set<std::string> found;
  for (const auto& [rel, stamp] : stamps(mirror)) found.insert(rel);
  EXPECT_EQ(found, expected);
  for (const char* path : {"/v1/channels/live", "/v1/manifests/1.0"}) {
    EXPECT_EQ(slurp(mirror + path), get(dev.base() + path, dev.caFile()).body) << path;
  }

  NginxProcess nginx(mirror, caBeside(dev.caFile()));
  ASSERT_EQ(nginx.failure(), "");
  // The types the update server gives, from a server that knows nothing of them but its configuration.
  const std::string someBlob = *blobs.begin();
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/channels/live", "application/json"},
           {"/v1/manifests/1.0", "application/json"},
           {"/v1/blobs/" + someBlob, "application/octet-stream"}}) {
    Got g = get(nginx.base() + path, dev.caFile());
    EXPECT_EQ(g.status, 200) << path;
    EXPECT_EQ(g.type, type) << path;
    EXPECT_EQ(g.body, slurp(mirror + path)) << path;
  }

  const std::vector<std::string> fromMirror = {"--server", nginx.base(), "--ca", dev.caFile()};
  r = tool(with({"sync", "live", tmp / "game"}, fromMirror), {});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readTree(tmp / "game"), tree);

  // A second export keeps every file as it is.
  const auto before = stamps(mirror);
  r = tool({"export", mirror}, dev.env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("; 0 files written, 0.0 MB"), std::string::npos) << r.out;
  EXPECT_EQ(stamps(mirror), before);

  // A mirror is not trusted: a changed blob fails the sync ...
  const std::string pak = mirror + "/v1/blobs/" + sha256Hex(tree.at("data/levels/one.lvl"));
  std::string bytes = slurp(pak);
  bytes[1000] ^= 0x20;
  ASSERT_FALSE(files::writeFile(pak, bytes));
  r = tool(with({"sync", "live", tmp / "game2"}, fromMirror), {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("data/levels/one.lvl: download " + sha256Hex(tree.at("data/levels/one.lvl")).substr(0, 12) +
                       ": the file arrived damaged"),
            std::string::npos)
      << r.err;
  // ... and the next export puts it right, the only file it writes.
  r = tool({"export", mirror}, dev.env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("; 1 files written, 0.4 MB"), std::string::npos) << r.out;
  r = tool(with({"sync", "live", tmp / "game2"}, fromMirror), {});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readTree(tmp / "game2"), tree);
}

// A build published with chunks and without the whole blobs of its large
// files: the mirror holds the chunks, and a sync from it assembles the file.
TEST(MirrorTest, ChunkedBuildsGoOutWithTheirChunks) {
  DevServerProcess dev;
  ASSERT_EQ(dev.failure(), "");
  TempDir tmp;
  std::mt19937_64 rng(4);
  std::string big(12 << 20, '\0');
  for (char& c : big) c = char(rng());
  const std::map<std::string, std::string> tree = {{"game", "game"}, {"big.pak", big}};
  writeTree(tmp / "build", tree);
  auto tool = [&](const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return runTool(with({patcherTool()}, args), env);
  };
  ToolResult r = tool({"publish", tmp / "build", "1.0", "game", "--chunks-only"}, dev.env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ((r = tool({"set-channel", "live", "1.0"}, dev.env())).exitCode, 0) << r.err;
  const std::string mirror = tmp / "mirror";
  ASSERT_EQ((r = tool({"export", mirror}, dev.env())).exitCode, 0) << r.err;

  patcher::Manifest m;
  ASSERT_FALSE(patcher::decode(slurp(mirror + "/v1/manifests/1.0"), m));
  const patcher::File& f = m.files[0].path == "big.pak" ? m.files[0] : m.files[1];
  ASSERT_GE(f.chunks.size(), 3u);
  std::set<std::string> expected = {"v1/channels/live", "v1/manifests/1.0", "v1/blobs/" + sha256Hex("game")};
  for (const patcher::Chunk& c : f.chunks) expected.insert("v1/blobs/" + c.sha256);
  std::set<std::string> found;
  for (const auto& [rel, stamp] : stamps(mirror)) found.insert(rel);
  EXPECT_EQ(found, expected);

  NginxProcess nginx(mirror, caBeside(dev.caFile()));
  ASSERT_EQ(nginx.failure(), "");
  r = tool({"sync", "live", tmp / "game", "--server", nginx.base(), "--ca", dev.caFile()}, {});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readTree(tmp / "game"), tree);
}

TEST(MirrorTest, ExportRefusesBadRecordsBeforeWritingAnything) {
  const std::string blob = "the only file\n", sha = sha256Hex(blob);
  const std::string goodChannel = R"({"channel":"live","version":"1.0"})";
  const std::string goodManifest =
      R"({"version":"1.0","exe":"f","files":[{"path":"f","size":14,"sha256":")" + sha + R"("}]})";
  struct Case {
    const char* name;
    std::string channel, manifest, blob;  // "" channel: not found
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no such channel", "", goodManifest, blob, "channel live is not on the patcher: not found on the patcher"},
      {"not a record", "[1,", goodManifest, blob, "channel live: "},
      {"another channel's record", R"({"channel":"test","version":"1.0"})", goodManifest, blob,
       "channel live: the record names channel \"test\""},
      {"a build name that leaves its folder", R"({"channel":"live","version":"../../x"})", goodManifest, blob,
       "channel live: the record names build \"../../x\", which cannot be a file of a mirror"},
      {"a bad launcher record", R"({"channel":"live","version":"1.0","launcher":{"sha256":"ABC","size":3}})",
       goodManifest, blob, "channel live: the launcher record names blob \"ABC\""},
      {"a bad launcher record for a platform",
       R"({"channel":"live","version":"1.0","launchers":{"linux-x86_64":{"sha256":"ABC","size":3}}})", goodManifest,
       blob, "channel live: the launcher record for linux-x86_64 names blob \"ABC\""},
      {"a platform key that is no platform",
       R"({"channel":"live","version":"1.0","launchers":{"../x":{"sha256":")" + sha + R"(","size":14}}})",
       goodManifest, blob, "channel live: json: launcher platform \"../x\""},
      {"another build's manifest", goodChannel, R"({"version":"2.0","files":[]})", blob,
       "build 1.0: the manifest names version \"2.0\""},
      {"a path that leaves the folder", goodChannel,
       R"({"version":"1.0","files":[{"path":"../f","size":14,"sha256":")" + sha + R"("}]})", blob,
       "the manifest of 1.0 has a bad entry \"../f\""},
      {"a damaged blob", goodChannel, goodManifest, "the only filE\n",
       "download " + sha.substr(0, 12) + ": the file arrived damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.http().Get("/v1/channels/live", [&](const httplib::Request&, httplib::Response& res) {
      if (c.channel.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(c.channel, "application/json");
    });
    srv.http().Get("/v1/manifests/1.0", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.manifest, "application/json");
    });
    srv.http().Get("/v1/blobs/" + sha, [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.blob, "application/octet-stream");
    });
    srv.start();
    TempDir tmp;
    Client client(srv.base(), http::NewHTTPClient(testCA().certPem));
    patcher::ExportResult done;
    Error err = client.Export(Context::Background(), {"live"}, {}, tmp / "mirror", nullptr, done);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    std::vector<std::string> left;
    if (fs::exists(tmp / "mirror")) {
      for (const auto& e : fs::recursive_directory_iterator(tmp / "mirror"))
        if (!e.is_directory()) left.push_back(e.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// ---- The devserver's redirect to the mirror --------------------------------------------------

// ostrevan-devserver with --blobs-url, serving the certificate of `certs`
// (written by certs::writeDevCA), whose CA signs nginx's too.
class RedirectingDevServer {
 public:
  RedirectingDevServer(const std::string& dir, const std::string& certs, const std::string& blobsUrl)
      : dir_(dir), caFile_(certs + "/ca.pem") {
    if (Error err = files::writeFile(dir + "/token", kToken, 0600)) {
      failure_ = err.text();
      return;
    }
    pid_ = spawnTool({devserverTool(), "serve", "--data", dir + "/data", "--port", "0", "--tls-cert",
                      certs + "/server.pem", "--tls-key", certs + "/server-key.pem", "--admin-token-file",
                      dir + "/token", "--blobs-url", blobsUrl, "--verbose"},
                     {}, dir + "/serve.out", dir + "/serve.err");
    for (int i = 0; i < 2000 && pid_ > 0; i++) {
      const std::string out = slurp(dir + "/serve.out");
      const size_t at = out.find("listening on "), eol = out.find('\n', at);
      if (at != std::string::npos && eol != std::string::npos) {
        base_ = out.substr(at + 13, eol - at - 13);
        return;
      }
      int code = 0;
      if (waitTool(pid_, std::chrono::milliseconds(0), code)) {
        pid_ = -1;
        failure_ = "the devserver ended: " + slurp(dir + "/serve.err");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    failure_ = "the devserver did not start listening";
  }
  ~RedirectingDevServer() {
    if (pid_ > 0) killTool(pid_);
  }
  const std::string& failure() const { return failure_; }
  const std::string& base() const { return base_; }
  const std::string& caFile() const { return caFile_; }
  // Its request log: "METHOD PATH STATUS BYTES" lines.
  std::string log() const { return slurp(dir_ + "/serve.err"); }
  // A player's environment (no token), and the publisher's.
  std::vector<std::string> player() const { return {"OSTREVAN_PATCHER_URL=" + base_, "OSTREVAN_PATCHER_CA=" + caFile_}; }
  std::vector<std::string> publisher() const { return with(player(), {std::string("OSTREVAN_PATCHER_TOKEN=") + kToken}); }

 private:
  static constexpr const char* kToken = "mirror-admin-token";
  std::string dir_, caFile_;
  pid_t pid_ = -1;
  std::string base_, failure_;
};

TEST(MirrorTest, DevserverRedirectsBlobRequestsToNginx) {
  TempDir tmp;
  ASSERT_FALSE(certs::writeDevCA(tmp / "certs"));
  const std::string mirror = tmp / "mirror";
  ASSERT_FALSE(files::mkdirAll(mirror));
  // nginx first, serving an empty mirror: the devserver must know where it is.
  NginxProcess nginx(mirror, caBeside(tmp / "certs/ca.pem"));
  ASSERT_EQ(nginx.failure(), "");
  ASSERT_FALSE(files::mkdirAll(tmp / "dev"));
  RedirectingDevServer dev(tmp / "dev", tmp / "certs", nginx.base() + "/");
  ASSERT_EQ(dev.failure(), "");
  const std::vector<std::string> player = dev.player(), publisher = dev.publisher();

  const auto tree = sampleBuild();
  writeTree(tmp / "build", tree);
  ToolResult r = runTool({patcherTool(), "publish", tmp / "build", "1.0", "bin/game"}, publisher);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The publisher's blob requests are answered by the devserver itself, so
  // the export fills the mirror that holds nothing yet: first the build,
  // before any channel names it, then the channel record.
  ASSERT_EQ((r = runTool({patcherTool(), "export", mirror, "--build", "1.0"}, publisher)).exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(mirror + "/v1/manifests/1.0"));
  EXPECT_FALSE(fs::exists(mirror + "/v1/channels/live"));
  ASSERT_EQ((r = runTool({patcherTool(), "set-channel", "live", "1.0"}, publisher)).exitCode, 0) << r.err;
  ASSERT_EQ((r = runTool({patcherTool(), "export", mirror}, publisher)).exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("; 1 files written, 0.0 MB"), std::string::npos) << r.out;  // the channel record alone
  EXPECT_EQ(nginx.accessLog(), "");

  r = runTool({patcherTool(), "sync", "live", tmp / "game"}, player);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readTree(tmp / "game"), tree);
  const std::string log = dev.log();
  for (const std::string& sha : blobNames(tree)) {
    SCOPED_TRACE(sha);
    EXPECT_NE(log.find("GET /v1/blobs/" + sha + " 307 "), std::string::npos) << log;
    EXPECT_TRUE(logHas(nginx, "GET /v1/blobs/" + sha + " 200 " +
                                  std::to_string(slurp(mirror + "/v1/blobs/" + sha).size())))
        << nginx.accessLog();
  }

  // The speed probe's Range goes along to the mirror, which answers the part.
  Client client(dev.base(), http::NewHTTPClient(slurp(dev.caFile())));
  const std::string big = sha256Hex(tree.at("data/levels/one.lvl"));
  double rate = 0;
  ASSERT_FALSE(client.Probe(Context::Background(), big, 4096, rate));
  EXPECT_TRUE(logHas(nginx, "GET /v1/blobs/" + big + " 206 4096")) << nginx.accessLog();
  // A blob the server does not hold gets its own 404, never a trip to the mirror.
  struct Sink : patcher::Writer {
    Error write(const char*, size_t) override { return {}; }
  } sink;
  const std::string absent = sha256Hex("absent");
  Error err = client.Download(Context::Background(), absent, sink);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("404"), std::string::npos) << err.text();
  EXPECT_EQ(nginx.accessLog().find(absent), std::string::npos);

  // Clients follow redirects to https only: the devserver refuses another mirror address.
  r = runTool({devserverTool(), "serve", "--data", tmp / "dev2", "--tls-cert", tmp / "certs/server.pem", "--tls-key",
               tmp / "certs/server-key.pem", "--admin-token-file", tmp / "dev/token", "--blobs-url",
               "http" + nginx.base().substr(5)});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--blobs-url must be an https:// address"), std::string::npos) << r.err;

  // With the mirror gone, a player's sync fails though the server holds every blob.
  nginx.stop();
  r = runTool({patcherTool(), "sync", "live", tmp / "game3"}, player);
  EXPECT_EQ(r.exitCode, 1) << r.out;
}

// ---- The sync's progress line ----------------------------------------------------------------

TEST(MirrorTest, ProgressLineShowsRateAndTimeLeft) {
  struct RateCase {
    double rate;
    const char* text;
  };
  for (const RateCase& c : std::vector<RateCase>{
           {0, ""}, {-5, ""}, {850e3, "850 kB/s"}, {12.46e6, "12.5 MB/s"}, {2.5e9, "2.50 GB/s"}}) {
    EXPECT_EQ(patcher::RateText(c.rate), c.text) << c.rate;
  }
  struct LeftCase {
    std::int64_t left;
    double rate;
    const char* text;
  };
  for (const LeftCase& c : std::vector<LeftCase>{{0, 1e6, "0:00 left"},
                                                 {42000000, 1e6, "0:42 left"},
                                                 {41500000, 1e6, "0:42 left"},  // rounded up
                                                 {3723000000, 1e6, "1:02:03 left"},
                                                 {1000, 0, ""},
                                                 {std::int64_t(1) << 60, 1, "99:59:59 left"}}) {
    EXPECT_EQ(patcher::TimeLeftText(c.left, c.rate), c.text) << c.left << " at " << c.rate;
  }

  patcher::Progress p{"data/levels/one.lvl", 12500000, 30000000, 2, 7};
  EXPECT_EQ(patcher::ProgressLine(p, 2.5e6, 200),
            "41% [##########--------------] file 3/7  12.5/30.0 MB  2.5 MB/s  0:07 left  data/levels/one.lvl");
  // Before a rate is known, neither rate nor time left.
  EXPECT_EQ(patcher::ProgressLine(p, 0, 200), "41% [##########--------------] file 3/7  12.5/30.0 MB  data/levels/one.lvl");
  // The final report: nothing left to wait for.
  EXPECT_EQ(patcher::ProgressLine({"", 30000000, 30000000, 7, 7}, 3e6, 200),
            "100% [########################] file 7/7  30.0/30.0 MB  3.0 MB/s");
  // Cut to the terminal, never inside a letter.
  p.File = "\xc3\xa9t\xc3\xa9.txt";
  const std::string full = patcher::ProgressLine(p, 2.5e6, 200);
  EXPECT_EQ(patcher::ProgressLine(p, 2.5e6, full.size() - 8), full.substr(0, full.size() - 9));

  // The rate over the last five seconds of reports.
  patcher::RateMeter m;
  m.add(0, 0);
  m.add(0.2, 1000000);
  EXPECT_EQ(m.rate(), 0);  // too short a span to tell
  m.add(1.0, 4000000);
  EXPECT_DOUBLE_EQ(m.rate(), 4e6);
  m.add(7.0, 10000000);
  EXPECT_DOUBLE_EQ(m.rate(), 1e6);  // from 1.0 s on, the last report a window old
  m.add(8.0, 0);                    // a new run
  EXPECT_EQ(m.rate(), 0);
}

}  // namespace
}  // namespace ost::testing
