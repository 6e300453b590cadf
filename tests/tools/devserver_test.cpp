// The development update server over real HTTPS on 127.0.0.1: the reading
// side, the guarded publishing side, its storage rules, and the program.
#include "tools/devserver/devserver.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "patcher/api/api.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tools/certs/certs.h"

extern char** environ;

namespace ost::devserver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kToken = "s3cret-admin-token";

std::string makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ost-devserver-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

std::string bytesOf(size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// The names in the blob folder, temporary files included.
std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

json parse(const std::string& body) { return json::parse(body, nullptr, false); }

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    certs::KeyPair ca, server;
    ASSERT_FALSE(certs::makeCA("Ostrevan test CA", ca));
    ASSERT_FALSE(certs::makeServerCert(ca, server));
    ASSERT_FALSE(files::writeFile(dir_ + "/ca.pem", ca.certPem));
    ASSERT_FALSE(files::writeFile(dir_ + "/server.pem", server.certPem));
    ASSERT_FALSE(files::writeFile(dir_ + "/server-key.pem", server.keyPem, 0600));
    Options opts;
    opts.dataDir = dir_ + "/data";
    opts.tlsCertFile = dir_ + "/server.pem";
    opts.tlsKeyFile = dir_ + "/server-key.pem";
    opts.adminToken = kToken;
    server_ = std::make_unique<DevServer>(opts);
    Error err = server_->start(&port_);
    ASSERT_FALSE(err) << err.text();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    server_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::unique_ptr<httplib::SSLClient> client() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    c->set_ca_cert_path((dir_ + "/ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }

  static httplib::Headers admin() { return {{"Authorization", "Bearer " + kToken}}; }
  std::string blobDir() const { return dir_ + "/data/blobs"; }

  // Uploads content under its own name and returns the name.
  std::string upload(const std::string& content) {
    std::string sha = sha256Hex(content);
    auto r = client()->Put("/v1/admin/blobs/" + sha, admin(), content, "application/octet-stream");
    EXPECT_TRUE(r && r->status == 204) << (r ? r->body : httplib::to_string(r.error()));
    return sha;
  }

  httplib::Result putJson(const std::string& path, const std::string& body) {
    return client()->Put(path, admin(), body, "application/json");
  }

  // A manifest of the given files, each {path, content}, whose blobs are uploaded.
  patcher::Manifest build(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
                          const std::string& created) {
    patcher::Manifest m;
    m.version = version;
    m.filesNull = false;
    EXPECT_TRUE(patcher::Time::Parse(created, m.created));
    for (const auto& [path, content] : files) {
      m.files.push_back({path, std::int64_t(content.size()), upload(content)});
    }
    if (!m.files.empty()) m.exe = m.files[0].path;
    return m;
  }

  void store(const patcher::Manifest& m) {
    auto r = putJson("/v1/admin/manifests/" + m.version, patcher::encode(m));
    ASSERT_TRUE(r && r->status == 204) << (r ? r->body : httplib::to_string(r.error()));
  }

  std::string dir_;
  std::unique_ptr<DevServer> server_;
  int port_ = 0;
};

TEST_F(DevServerTest, PublishingNeedsTheAdminToken) {
  struct Case {
    std::string name;
    httplib::Headers headers;
  };
  const std::vector<Case> refused = {
      {"no header", {}},
      {"wrong token", {{"Authorization", "Bearer not-the-token"}}},
      {"token prefix", {{"Authorization", "Bearer " + kToken.substr(0, kToken.size() - 1)}}},
      {"token with more", {{"Authorization", "Bearer " + kToken + "x"}}},
      {"other scheme", {{"Authorization", "Basic " + kToken}}},
      {"bare token", {{"Authorization", kToken}}},
  };
  const std::string content = "launcher build";
  const std::string sha = sha256Hex(content);
  auto c = client();
  for (const Case& tc : refused) {
    SCOPED_TRACE(tc.name);
    std::vector<httplib::Result> replies;
    replies.push_back(c->Get("/v1/admin/status", tc.headers));
    replies.push_back(c->Post("/v1/admin/missing", tc.headers, R"({"hashes":[]})", "application/json"));
    replies.push_back(c->Put("/v1/admin/blobs/" + sha, tc.headers, content, "application/octet-stream"));
    replies.push_back(c->Post("/v1/admin/gc", tc.headers, R"({"keep":0})", "application/json"));
    replies.push_back(c->Put("/v1/admin/launcher", tc.headers, R"({"sha256":")" + sha + R"(","size":14})",
                             "application/json"));
    for (auto& r : replies) {
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
      EXPECT_TRUE(parse(r->body).contains("error")) << r->body;
    }
  }
  EXPECT_EQ(folderNames(blobDir()), std::vector<std::string>{});

  auto ok = c->Get("/v1/admin/status", admin());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The scheme's name is case-insensitive.
  auto lower = c->Get("/v1/admin/status", {{"Authorization", "bearer " + kToken}});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 200);
  // The reading side needs no token.
  auto channel = c->Get("/v1/channels/live");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->status, 404);
  EXPECT_TRUE(parse(channel->body).contains("error")) << channel->body;
}

TEST_F(DevServerTest, BlobUploadsAreCheckedAgainstTheirName) {
  // Larger than the server's write buffer and not a multiple of it.
  const std::string content = bytesOf(3 * 1024 * 1024 + 17, 1);
  const std::string sha = upload(content);
  auto c = client();
  auto got = c->Get("/v1/blobs/" + sha);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == content);

  // Bytes that do not hash to the name are refused and leave nothing behind.
  const std::string other = sha256Hex("something else");
  auto bad = c->Put("/v1/admin/blobs/" + other, admin(), content, "application/octet-stream");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(parse(bad->body).value("error", "").find("does not match its name"), std::string::npos) << bad->body;
  EXPECT_EQ(folderNames(blobDir()), std::vector<std::string>{sha});
  EXPECT_EQ(c->Get("/v1/blobs/" + other)->status, 404);

  // The same for a blob that is already stored: it is checked and kept.
  auto overwrite = c->Put("/v1/admin/blobs/" + sha, admin(), std::string("tampered"), "application/octet-stream");
  ASSERT_TRUE(overwrite);
  EXPECT_EQ(overwrite->status, 400);
  std::string kept;
  ASSERT_FALSE(files::readFile(blobDir() + "/" + sha, kept));
  EXPECT_TRUE(kept == content);

  // Names that are not lower-case SHA-256 hex are refused.
  for (const std::string& name : {std::string(64, 'A'), sha.substr(1), sha + "0", std::string("..")}) {
    auto r = c->Put("/v1/admin/blobs/" + name, admin(), content, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << name;
  }

  // A body of unknown length (chunked) is accepted, and so is the empty blob.
  const std::string chunked = bytesOf(100000, 2);
  auto r = c->Put(
      "/v1/admin/blobs/" + sha256Hex(chunked), admin(),
      [&](size_t offset, httplib::DataSink& sink) {
        size_t n = std::min<size_t>(7000, chunked.size() - offset);
        sink.write(chunked.data() + offset, n);
        if (offset + n == chunked.size()) sink.done();
        return true;
      },
      "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << r->body;
  const std::string empty = upload("");

  // Concurrent uploads of one blob all succeed and leave one file.
  const std::string shared = bytesOf(1 << 20, 3);
  std::vector<std::thread> threads;
  std::vector<int> statuses(4, 0);
  for (size_t i = 0; i < statuses.size(); i++) {
    threads.emplace_back([&, i] {
      auto res = client()->Put("/v1/admin/blobs/" + sha256Hex(shared), admin(), shared, "application/octet-stream");
      statuses[i] = res ? res->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int>(4, 204));
  std::vector<std::string> want = {sha, sha256Hex(chunked), empty, sha256Hex(shared)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folderNames(blobDir()), want);
  std::string stored;
  ASSERT_FALSE(files::readFile(blobDir() + "/" + sha256Hex(shared), stored));
  EXPECT_TRUE(stored == shared);
}

TEST_F(DevServerTest, MissingListsUnknownBlobsOnceInOrder) {
  const std::string a = upload("alpha");
  const std::string b = sha256Hex("beta"), c = sha256Hex("gamma");
  auto cli = client();
  auto r = cli->Post("/v1/admin/missing", admin(), json{{"hashes", {c, a, b, c, b}}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(parse(r->body), (json{{"missing", {c, b}}})) << r->body;

  auto none = cli->Post("/v1/admin/missing", admin(), R"({"hashes":[]})", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, R"({"missing":[]})");

  for (const std::string& body : {json{{"hashes", {a, "ABC"}}}.dump(), std::string("[1,2]"), std::string("{"),
                                  json{{"hashes", {1}}}.dump()}) {
    auto bad = cli->Post("/v1/admin/missing", admin(), body, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
    EXPECT_TRUE(parse(bad->body).contains("error")) << bad->body;
  }
}

TEST_F(DevServerTest, ManifestsAreValidatedBeforeTheyAreStored) {
  const std::string created = "2024-05-06T07:08:09.123456789+02:00";
  patcher::Manifest good = build("1.0", {{"game.exe", "exe bytes"}, {"data/a.pak", "pak bytes"}}, created);
  const std::string lacking = sha256Hex("never uploaded");

  struct Case {
    std::string name;
    std::function<void(patcher::Manifest&)> change;
    std::string path = "1.0";
    int status;
    std::string text;  // part of the error
  };
  const std::vector<Case> cases = {
      {"version differs from the path", [](auto& m) { m.version = "1.1"; }, "1.0", 400, "\"1.1\""},
      {"no version", [](auto& m) { m.version = ""; }, "1.0", 400, "version"},
      {"climbing path", [](auto& m) { m.files[1].path = "data/../../x"; }, "1.0", 400, "data/../../x"},
      {"absolute path", [](auto& m) { m.files[1].path = "/etc/passwd"; }, "1.0", 400, "/etc/passwd"},
      {"backslash", [](auto& m) { m.files[1].path = "data\\a.pak"; }, "1.0", 400, "data"},
      {"upper-case hash", [](auto& m) { m.files[1].sha256 = std::string(64, 'A'); }, "1.0", 400, "AAAA"},
      {"short hash", [](auto& m) { m.files[1].sha256.pop_back(); }, "1.0", 400, "data/a.pak"},
      {"negative size", [](auto& m) { m.files[1].size = -1; }, "1.0", 400, "negative"},
      {"size differs from the blob", [](auto& m) { m.files[1].size++; }, "1.0", 400, "data/a.pak"},
      {"same path twice", [](auto& m) { m.files[1].path = "game.exe"; }, "1.0", 400, "twice"},
      {"exe not among the files", [](auto& m) { m.exe = "other.exe"; }, "1.0", 400, "other.exe"},
      {"blob not uploaded", [&](auto& m) { m.files[1].sha256 = lacking; }, "1.0", 409, lacking},
  };
  auto c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    patcher::Manifest m = good;
    tc.change(m);
    auto r = putJson("/v1/admin/manifests/" + tc.path, patcher::encode(m));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << r->body;
    EXPECT_NE(parse(r->body).value("error", "").find(tc.text), std::string::npos) << r->body;
    EXPECT_EQ(c->Get("/v1/manifests/1.0")->status, 404);
  }
  auto notJson = putJson("/v1/admin/manifests/1.0", "{\"version\":");
  ASSERT_TRUE(notJson);
  EXPECT_EQ(notJson->status, 400);

  // Stored as received: "created" keeps its fraction and offset.
  store(good);
  auto got = c->Get("/v1/manifests/1.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, patcher::encode(good));
  EXPECT_EQ(parse(got->body)["created"], created);

  // A newer manifest of the same version replaces it; an empty build is allowed.
  patcher::Manifest replaced = good;
  replaced.exe = "data/a.pak";
  store(replaced);
  EXPECT_EQ(c->Get("/v1/manifests/1.0")->body, patcher::encode(replaced));
  patcher::Manifest empty;
  empty.version = "empty";
  store(empty);
  EXPECT_EQ(parse(c->Get("/v1/manifests/empty")->body)["files"], nullptr);
}

TEST_F(DevServerTest, ChannelsPointAtStoredManifestsAndCarryTheLauncher) {
  auto c = client();
  patcher::Channel ch;
  ch.channel = "live";
  ch.version = "2.0";
  ch.server_config = "[server]\naccounts = https://127.0.0.1:1\n";
  ch.ca_cert = "-----BEGIN CERTIFICATE-----\n...\n";
  ASSERT_TRUE(patcher::Time::Parse("2001-01-01T00:00:00Z", ch.updated));
  ch.launcher = patcher::Launcher{sha256Hex("x"), 1, {}};  // the body's launcher is not taken

  auto early = putJson("/v1/admin/channels/live", patcher::encode(ch));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 409);
  EXPECT_NE(early->body.find("2.0"), std::string::npos) << early->body;

  store(build("2.0", {{"game.exe", "game"}}, "2024-01-01T00:00:00Z"));
  auto before = patcher::Time::Now();
  auto set = putJson("/v1/admin/channels/live", patcher::encode(ch));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200) << set->body;
  auto wrongName = putJson("/v1/admin/channels/test", patcher::encode(ch));
  ASSERT_TRUE(wrongName);
  EXPECT_EQ(wrongName->status, 400);

  auto got = c->Get("/v1/channels/live");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  patcher::Channel read;
  ASSERT_FALSE(patcher::decode(got->body, read));
  EXPECT_EQ(read.channel, "live");
  EXPECT_EQ(read.version, "2.0");
  EXPECT_EQ(read.server_config, ch.server_config);
  EXPECT_EQ(read.ca_cert, ch.ca_cert);
  EXPECT_GE(read.updated.unix, before.unix);
  EXPECT_EQ(read.updated.offset, 0);
  EXPECT_FALSE(parse(got->body).contains("launcher")) << got->body;

  // The launcher record: its blob must be stored, with that size.
  const std::string exe = "launcher executable";
  const std::string sha = upload(exe);
  struct Case {
    patcher::Launcher l;
    int status;
  };
  const std::vector<Case> cases = {
      {{sha256Hex("not stored"), 10, {}}, 409},
      {{sha, std::int64_t(exe.size()) + 1, {}}, 400},
      {{"ABC", 3, {}}, 400},
      {{sha, std::int64_t(exe.size()), {}}, 200},
  };
  for (const Case& tc : cases) {
    auto r = putJson("/v1/admin/launcher", patcher::encode(tc.l));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.l.sha256 << " " << r->body;
  }
  got = c->Get("/v1/channels/live");
  ASSERT_TRUE(got);
  ASSERT_FALSE(patcher::decode(got->body, read));
  ASSERT_TRUE(read.launcher.has_value()) << got->body;
  EXPECT_EQ(read.launcher->sha256, sha);
  EXPECT_EQ(read.launcher->size, std::int64_t(exe.size()));
  EXPECT_GE(read.launcher->updated.unix, before.unix);
}

TEST_F(DevServerTest, BlobRangesAreServedAndClamped) {
  const std::string content = bytesOf(1000, 4);
  const std::string sha = upload(content);
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    size_t first, length;  // of the expected body
  };
  const std::vector<Case> cases = {
      {"", 200, "", 0, 1000},
      {"bytes=0-9", 206, "bytes 0-9/1000", 0, 10},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=990-4194303", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=500-", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-1,5-6", 200, "", 0, 1000},
      {"bytes=1000-1005", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
  };
  auto c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.range);
    httplib::Headers h;
    if (!tc.range.empty()) h.emplace("Range", tc.range);
    auto r = c->Get("/v1/blobs/" + sha, h);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->get_header_value("Content-Range"), tc.contentRange);
    EXPECT_EQ(r->get_header_value_count("Content-Range"), tc.contentRange.empty() ? 0u : 1u);
    if (tc.status != 416) {
      EXPECT_TRUE(r->body == content.substr(tc.first, tc.length));
    }
  }

  // Error replies are never cut by a range.
  for (const std::string& name : {sha256Hex("unknown"), std::string("not-a-hash")}) {
    auto r = c->Get("/v1/blobs/" + name, {{"Range", "bytes=2-5"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_FALSE(r->has_header("Content-Range"));
    EXPECT_TRUE(parse(r->body).contains("error")) << r->body;
  }
  const std::string empty = upload("");
  auto r = c->Get("/v1/blobs/" + empty);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Length"), "0");
  EXPECT_EQ(c->Get("/v1/blobs/" + empty, {{"Range", "bytes=0-0"}})->status, 416);
}

TEST_F(DevServerTest, GCKeepsNewestAndPinnedManifestsAndTheirBlobs) {
  const std::string common = "shared between builds";
  store(build("v1", {{"game.exe", "v1 exe"}, {"common", common}}, "2024-01-01T00:00:00Z"));
  store(build("v2", {{"game.exe", "v2 exe"}, {"common", common}}, "2024-02-01T00:00:00+05:00"));
  store(build("v3", {{"game.exe", "v3 exe"}, {"common", common}}, "2024-03-01T00:00:00.5Z"));
  const std::string orphan = upload("uploaded, never used");
  const std::string launcher = upload("launcher");
  ASSERT_EQ(putJson("/v1/admin/launcher", json{{"sha256", launcher}, {"size", 8}}.dump())->status, 200);
  patcher::Channel live;
  live.channel = "live";
  live.version = "v1";
  ASSERT_EQ(putJson("/v1/admin/channels/live", patcher::encode(live))->status, 200);

  auto c = client();
  for (const std::string& body : {std::string(R"({"keep":-1})"), std::string("{}"), std::string(R"({"keep":"1"})")}) {
    auto bad = c->Post("/v1/admin/gc", admin(), body, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }
  ASSERT_EQ(folderNames(blobDir()).size(), 6u);

  auto gc = c->Post("/v1/admin/gc", admin(), R"({"keep":1})", "application/json");
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->status, 200);
  EXPECT_EQ(parse(gc->body), (json{{"manifests", 1}, {"blobs", 2}})) << gc->body;
  EXPECT_EQ(c->Get("/v1/manifests/v2")->status, 404);
  EXPECT_EQ(c->Get("/v1/blobs/" + sha256Hex("v2 exe"))->status, 404);
  EXPECT_EQ(c->Get("/v1/blobs/" + orphan)->status, 404);
  EXPECT_EQ(c->Get("/v1/blobs/" + launcher)->status, 200);

  auto st = c->Get("/v1/admin/status", admin());
  ASSERT_TRUE(st);
  patcher::Status status;
  ASSERT_FALSE(patcher::decode(st->body, status)) << st->body;
  ASSERT_EQ(status.manifests.size(), 2u);
  EXPECT_EQ(status.manifests[0].version, "v3");
  EXPECT_EQ(status.manifests[1].version, "v1");
  EXPECT_EQ(status.manifests[1].files, 2);
  EXPECT_EQ(status.manifests[1].size, std::int64_t(6 + common.size()));
  EXPECT_EQ(status.blobs, 4);
  EXPECT_EQ(status.blob_bytes, std::int64_t(6 + 6 + common.size() + 8));
  ASSERT_EQ(status.channels.count("live"), 1u);
  EXPECT_EQ(status.channels["live"].version, "v1");
  ASSERT_TRUE(status.launcher.has_value());
  EXPECT_EQ(status.launcher->sha256, launcher);

  // Nothing left to collect; keep 0 still spares the pinned build.
  gc = c->Post("/v1/admin/gc", admin(), R"({"keep":0})", "application/json");
  ASSERT_TRUE(gc);
  EXPECT_EQ(parse(gc->body), (json{{"manifests", 1}, {"blobs", 1}})) << gc->body;
  EXPECT_EQ(c->Get("/v1/manifests/v1")->status, 200);
}

// ---- the program ---------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;  // read ends of its standard output and error
};

Child spawnDevserver(const std::vector<std::string>& args) {
  std::string exe = std::string(std::getenv("OST_BUILD_DIR") ? std::getenv("OST_BUILD_DIR") : ".") +
                    "/tools/devserver/ostrevan-devserver";
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  Child c;
  if (posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, cargv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  c.out = outPipe[0];
  c.err = errPipe[0];
  return c;
}

// Reads from fd until a line is complete or the stream ends (at most 20 s).
std::string readLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  return line;
}

// Reads from fd until the stream ends (at most 20 s).
std::string readAll(int fd) {
  std::string s;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  return s;
}

int waitExit(pid_t pid) {
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevServerProgram, ServesUntilSIGTERM) {
  std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  Child mk = spawnDevserver({"make-ca", dir + "/certs"});
  ASSERT_GT(mk.pid, 0);
  readAll(mk.out);
  EXPECT_EQ(waitExit(mk.pid), 0) << readAll(mk.err);
  ::close(mk.out);
  ::close(mk.err);
  ASSERT_FALSE(files::writeFile(dir + "/token", "  " + kToken + "\n"));

  Child srv = spawnDevserver({"serve", "--data", dir + "/data", "--port", "0", "--tls-cert", dir + "/certs/server.pem",
                              "--tls-key", dir + "/certs/server-key.pem", "--admin-token-file", dir + "/token"});
  ASSERT_GT(srv.pid, 0);
  std::string line = readLine(srv.out);
  const std::string prefix = "listening on https://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << readAll(srv.err);
  ASSERT_EQ(line.back(), '\n');
  int port = std::atoi(line.c_str() + prefix.size());
  EXPECT_GT(port, 0);

  {
    httplib::SSLClient c("127.0.0.1", port);
    c.set_ca_cert_path((dir + "/certs/ca.pem").c_str());
    c.enable_server_certificate_verification(true);
    // The token was read from the file without its surrounding blanks.
    auto r = c.Get("/v1/admin/status", {{"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(parse(r->body).contains("manifests")) << r->body;
  }

  ASSERT_EQ(::kill(srv.pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(srv.pid), 0);
  EXPECT_EQ(readAll(srv.out), "");  // nothing after the one line
  ::close(srv.out);
  ::close(srv.err);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(DevServerProgram, BadStartsEndWithOneLine) {
  std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_FALSE(certs::writeDevCA(dir + "/certs"));
  ASSERT_FALSE(files::writeFile(dir + "/empty-token", " \n"));
  ASSERT_FALSE(files::writeFile(dir + "/token", kToken));
  const std::vector<std::string> tls = {"--tls-cert", dir + "/certs/server.pem", "--tls-key",
                                        dir + "/certs/server-key.pem"};
  auto serve = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"serve", "--data", dir + "/data"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{}, 2},
      {{"launch"}, 2},
      {{"make-ca"}, 2},
      {serve({"--admin-token-file", dir + "/token"}), 2},                                // no certificate
      {serve(with(tls, {"--admin-token-file", dir + "/token", "--bogus"})), 2},
      {serve(with(tls, {"--admin-token-file", dir + "/token", "--port", "http"})), 2},
      {serve(with(tls, {"--admin-token-file", dir + "/token", "--port"})), 2},
      {serve(with(tls, {"--admin-token-file", dir + "/empty-token"})), 1},
      {serve(with(tls, {"--admin-token-file", dir + "/no-such-file"})), 1},
      {serve({"--tls-cert", dir + "/certs/ca-key.pem", "--tls-key", dir + "/certs/server-key.pem",
              "--admin-token-file", dir + "/token"}), 1},
  };
  for (const Case& tc : cases) {
    std::string joined;
    for (const auto& a : tc.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Child c = spawnDevserver(tc.args);
    ASSERT_GT(c.pid, 0);
    std::string out = readAll(c.out), err = readAll(c.err);
    EXPECT_EQ(waitExit(c.pid), tc.exitCode);
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("ostrevan-devserver: ", 0), 0u) << err;
    ::close(c.out);
    ::close(c.err);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ost::devserver
