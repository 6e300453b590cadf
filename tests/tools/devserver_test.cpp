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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "patcher/api/api.h"
#include "patcher/api/client.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "tools/certs/certs.h"
#include "tools/devserver/account_store.h"
#include "tools/devserver/store.h"

// Runs the server in three ways. The fixture tests start one in process, with its own folder,
// certificates and port, and talk to it over HTTPS; most of them publish by uploading blobs first,
// then storing a manifest that names them, then pointing a channel at that version. One test
// drives the store alone on a clock it moves by hand. The last tests start the built program as a
// child process, read its pipes and check its exit code. Stored state is checked through replies
// and also by looking into the blob folder itself.
extern char** environ;

namespace ost::devserver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixture gives this to the server as its admin token, and the program tests write it to a
// token file, so both kinds of test send the same Authorization header.
const std::string kToken = "s3cret-admin-token";

// mkdtemp replaces the six X's inside tmpl itself, so the string handed back is the real folder
// name. On failure the result is empty, which callers must check before building paths from it,
// since dir + "/data" would otherwise point at the root of the file system.
std::string makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ost-devserver-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// The same size and seed give the same bytes on each run, because the output of mt19937_64 is
// fixed by the C++ standard. Different seeds serve to make blobs with different names; the cast
// keeps the low eight bits of each draw, so zero bytes and line ends turn up too.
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
  // directory_iterator gives no particular order, so the names are sorted and a caller can compare
  // the whole vector with a sorted list of its own.
  std::sort(names.begin(), names.end());
  return names;
}

// With exceptions turned off, text that is not JSON comes back as a discarded value. contains() is
// then false, so a reply with a bad body fails its expectation instead of throwing out of the
// test.
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

class DevServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so a half-built fixture has
  // to be safe to take down. The Error results count as true on failure, hence ASSERT_FALSE around
  // each step.
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    certs::KeyPair ca, server;
    ASSERT_FALSE(certs::makeCA("Ostrevan test CA", ca));
    ASSERT_FALSE(certs::makeServerCert(ca, server));
    // The CA certificate goes to disk for the clients to verify against; the server gets the
    // certificate signed by that CA, and its key in a file readable by the owner alone.
    ASSERT_FALSE(files::writeFile(dir_ + "/ca.pem", ca.certPem));
    ASSERT_FALSE(files::writeFile(dir_ + "/server.pem", server.certPem));
    ASSERT_FALSE(files::writeFile(dir_ + "/server-key.pem", server.keyPem, 0600));
    Options opts;
    opts.dataDir = dir_ + "/data";
    opts.tlsCertFile = dir_ + "/server.pem";
    opts.tlsKeyFile = dir_ + "/server-key.pem";
    opts.adminToken = kToken;
    server_ = std::make_unique<DevServer>(opts);
    // start writes the port it bound into port_. Clients build their address from that value, so
    // none can be made before this line.
    Error err = server_->start(&port_);
    ASSERT_FALSE(err) << err.text();
    ASSERT_GT(port_, 0);
  }

  // The server goes first, so it is gone before the folder it stores into is deleted. dir_ is
  // empty if the temporary folder could not be made, and the error_code form of remove_all keeps a
  // failed deletion from throwing.
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Makes a new client on each call, so threads that call it get connections of their own.
  // Verification is on and trusts ca.pem, so a request succeeds only if the server's certificate
  // was signed by this fixture's CA and is valid for 127.0.0.1.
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
    // The blob's name is the SHA-256 of its content, so uploading the same content twice addresses
    // the same blob; the server answers 204 both times, which lets several builds share a file.
    std::string sha = sha256Hex(content);
    auto r = client()->Put("/v1/admin/blobs/" + sha, admin(), content, "application/octet-stream");
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string. After a failed upload the name is still returned, so
    // the caller goes on.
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
    // Marks the list as present even when it is empty. A manifest left at its default is written
    // with "files" as null, which the empty build in the validation test relies on.
    m.filesNull = false;
    EXPECT_TRUE(patcher::Time::Parse(created, m.created));
    for (const auto& [path, content] : files) {
      m.files.push_back({path, std::int64_t(content.size()), upload(content)});
    }
    // The first file becomes the executable, so callers list it first. The server refuses a
    // manifest whose exe is not among its files.
    if (!m.files.empty()) m.exe = m.files[0].path;
    return m;
  }

  // The blobs must be uploaded before this, or the server answers 409. A failed ASSERT leaves this
  // helper but not the test that called it, so tests that cannot go on wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void store(const patcher::Manifest& m) {
    auto r = putJson("/v1/admin/manifests/" + m.version, patcher::encode(m));
    ASSERT_TRUE(r && r->status == 204) << (r ? r->body : httplib::to_string(r.error()));
  }

  // The version has to be stored already, or the reply is 409. Success is 200 here, where storing
  // a manifest gives 204. No server_config is sent.
  void setChannel(const std::string& name, const std::string& version) {
    patcher::Channel ch;
    ch.channel = name;
    ch.version = version;
    auto r = putJson("/v1/admin/channels/" + name, patcher::encode(ch));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
  }

  // The body of a gc run, as {"manifests":N,"blobs":N}.
  json gc(int keep) {
    // keep is how many of the newest manifests survive; those a channel points at survive on top
    // of that. With keep 0 only pinned builds stay.
    auto r = client()->Post("/v1/admin/gc", admin(), json{{"keep", keep}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
    // With no reply at all the result is a null value, which equals none of the expected objects,
    // so the caller's comparison fails too.
    return r ? parse(r->body) : json();
  }

  // The blobs of `names` that the server holds.
  std::vector<std::string> present(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    // Looks at the disk and not through the server, and keeps the order of names, so the result
    // can be compared with a list written in that same order.
    for (const std::string& n : names) {
      if (fs::exists(blobDir() + "/" + n)) out.push_back(n);
    }
    return out;
  }

  // The launcher's own client of the update server, with the admin token.
  std::unique_ptr<patcher::Client> patcherClient() {
    std::string ca;
    EXPECT_FALSE(files::readFile(dir_ + "/ca.pem", ca));
    auto c = std::make_unique<patcher::Client>(format("https://127.0.0.1:%d", port_), http::NewHTTPClient(ca));
    c->setToken(kToken);
    return c;
  }

  // Writes a build folder of {path, content} files.
  std::string buildFolder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string root = dir_ + "/" + name;
    for (const auto& [path, content] : files) {
      // Paths such as data/a.pak need their folder made first, since the file is then written
      // straight to its full path.
      fs::create_directories(fs::path(root + "/" + path).parent_path());
      EXPECT_FALSE(files::writeFile(root + "/" + path, content));
    }
    return root;
  }

  std::string dir_;
  std::unique_ptr<DevServer> server_;
  int port_ = 0;
};

// Sends requests without the exact admin token to five admin routes and expects the same 401 from
// all of them, then shows that the right token passes and that reading a channel needs none.
TEST_F(DevServerTest, PublishingNeedsTheAdminToken) {
  struct Case {
    std::string name;
    httplib::Headers headers;
  };
  // Each entry comes close in one way. The token cut by one character and the token with one more
  // catch a comparison that stops at the shorter length; the Basic entry and the bare token catch
  // a check that looks at the token but not at the scheme.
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
    // The record is well formed, as "launcher build" is 14 bytes long. The blob is not stored, so
    // a server that looked at the record before the token would answer 409 and not 401.
    replies.push_back(c->Put("/v1/admin/launcher", tc.headers, R"({"sha256":")" + sha + R"(","size":14})",
                             "application/json"));
    for (auto& r : replies) {
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
      EXPECT_TRUE(parse(r->body).contains("error")) << r->body;
    }
  }
  // The refused PUTs carried content that matches its name, so only the token check kept it out of
  // the folder.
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
  // 404 and not 401: the request got past any token check and found no channel, since none has
  // been set in this test.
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
  // Compared inside EXPECT_TRUE so that a failure does not print some three megabytes of random
  // bytes, as EXPECT_EQ would.
  EXPECT_TRUE(got->body == content);

  // Bytes that do not hash to the name are refused and leave nothing behind.
  const std::string other = sha256Hex("something else");
  auto bad = c->Put("/v1/admin/blobs/" + other, admin(), content, "application/octet-stream");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(parse(bad->body).value("error", "").find("does not match its name"), std::string::npos) << bad->body;
  // The listing counts temporary files too, so this also shows that the refused upload's partial
  // file was removed.
  EXPECT_EQ(folderNames(blobDir()), std::vector<std::string>{sha});
  EXPECT_EQ(c->Get("/v1/blobs/" + other)->status, 404);

  // The same for a blob that is already stored: it is checked and kept.
  auto overwrite = c->Put("/v1/admin/blobs/" + sha, admin(), std::string("tampered"), "application/octet-stream");
  ASSERT_TRUE(overwrite);
  EXPECT_EQ(overwrite->status, 400);
  std::string kept;
  // Read from disk, so the check is on what is really stored. The refused upload of "tampered"
  // must neither replace the good file nor delete it.
  ASSERT_FALSE(files::readFile(blobDir() + "/" + sha, kept));
  EXPECT_TRUE(kept == content);

  // Names that are not lower-case SHA-256 hex are refused.
  for (const std::string& name : {std::string(64, 'A'), sha.substr(1), sha + "0", std::string("..")}) {
    // The content itself is acceptable, so the name alone causes the refusal: 64 letters in the
    // wrong case, 63 characters, 65 characters, and a name that means the parent folder.
    auto r = c->Put("/v1/admin/blobs/" + name, admin(), content, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << name;
  }

  // A body of unknown length (chunked) is accepted, and so is the empty blob.
  const std::string chunked = bytesOf(100000, 2);
  auto r = c->Put(
      "/v1/admin/blobs/" + sha256Hex(chunked), admin(),
      [&](size_t offset, httplib::DataSink& sink) {
        // httplib calls this again with a growing offset until done() is called. For 100000 bytes
        // that is 14 pieces of 7000 and a last one of 2000, after which offset + n equals the size
        // and the body is ended.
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
  // One slot for each thread, sized before any thread starts, so the threads write to different
  // elements and need no lock. A slot holds -1 if the request got no reply.
  std::vector<int> statuses(4, 0);
  for (size_t i = 0; i < statuses.size(); i++) {
    threads.emplace_back([&, i] {
      auto res = client()->Put("/v1/admin/blobs/" + sha256Hex(shared), admin(), shared, "application/octet-stream");
      statuses[i] = res ? res->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int>(4, 204));
  // The four accepted contents. The two mismatched uploads and the four bad names must have added
  // nothing, and the racing uploads must have left no temporary files.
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
  // Of the five hashes asked for, a is stored, and b and c each appear twice. The answer is {c,
  // b}: each missing name once, in the order in which it was first asked for.
  auto r = cli->Post("/v1/admin/missing", admin(), json{{"hashes", {c, a, b, c, b}}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(parse(r->body), (json{{"missing", {c, b}}})) << r->body;

  auto none = cli->Post("/v1/admin/missing", admin(), R"({"hashes":[]})", "application/json");
  ASSERT_TRUE(none);
  // Compared as text, so the list must be an empty array; null or a left-out field would fail.
  EXPECT_EQ(none->body, R"({"missing":[]})");

  for (const std::string& body : {json{{"hashes", {a, "ABC"}}}.dump(), std::string("[1,2]"), std::string("{"),
                                  json{{"hashes", {1}}}.dump()}) {
    // One bad entry spoils a whole request even beside a good hash. The other bodies are an array
    // where an object belongs, JSON that is cut off, and a number in place of a hash.
    auto bad = cli->Post("/v1/admin/missing", admin(), body, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
    EXPECT_TRUE(parse(bad->body).contains("error")) << bad->body;
  }
}

TEST_F(DevServerTest, ManifestsAreValidatedBeforeTheyAreStored) {
  const std::string created = "2024-05-06T07:08:09.123456789+02:00";
  // This uploads both blobs but does not store the manifest, so each case below can start from a
  // manifest that would be accepted and must still find version 1.0 absent.
  patcher::Manifest good = build("1.0", {{"game.exe", "exe bytes"}, {"data/a.pak", "pak bytes"}}, created);
  const std::string lacking = sha256Hex("never uploaded");

  struct Case {
    std::string name;
    std::function<void(patcher::Manifest&)> change;
    std::string path = "1.0";
    int status;
    std::string text;  // part of the error
  };
  // Each case changes one thing in the good manifest, so the expected text has to come from that
  // fault. A manifest that is wrong in itself gives 400; the last one is sound but names a blob
  // that is not there yet, which gives 409 with the hash in the message.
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
    // Asks as the admin, because a version that is on no channel gives other readers 403 whether
    // it exists or not. Only the admin's 404 shows that nothing was stored.
    EXPECT_EQ(c->Get("/v1/manifests/1.0", admin())->status, 404);
  }
  auto notJson = putJson("/v1/admin/manifests/1.0", "{\"version\":");
  ASSERT_TRUE(notJson);
  EXPECT_EQ(notJson->status, 400);

  // Stored as received: "created" keeps its fraction and offset.
  store(good);
  auto got = c->Get("/v1/manifests/1.0", admin());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, patcher::encode(good));
  EXPECT_EQ(parse(got->body)["created"], created);

  // An empty build is allowed.
  patcher::Manifest empty;
  empty.version = "empty";
  store(empty);
  // The default manifest has no file list, and the server keeps that as null instead of turning it
  // into an empty array.
  EXPECT_EQ(parse(c->Get("/v1/manifests/empty", admin())->body)["files"], nullptr);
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

  // The version has to exist before a channel may point at it. Here 2.0 is not stored yet, so the
  // answer is a 409 that names it; the same body is accepted once the build is stored.
  auto early = putJson("/v1/admin/channels/live", patcher::encode(ch));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 409);
  EXPECT_NE(early->body.find("2.0"), std::string::npos) << early->body;

  store(build("2.0", {{"game.exe", "game"}}, "2024-01-01T00:00:00Z"));
  // Taken before the update. The body claims a date in 2001, so an updated time at or after this
  // one shows that the server used its own clock. The later check compares whole seconds and so
  // allows both to fall in the same second.
  auto before = patcher::Time::Now();
  auto set = putJson("/v1/admin/channels/live", patcher::encode(ch));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200) << set->body;
  // The body still says "live" while the path says "test"; a channel record must carry the name it
  // is stored under.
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
  // The body carried a launcher record, yet the channel served has none, as no launcher has been
  // set through its own route so far.
  EXPECT_FALSE(parse(got->body).contains("launcher")) << got->body;

  // The launcher record: its blob must be stored, with that size.
  const std::string exe = "launcher executable";
  const std::string sha = upload(exe);
  const std::string linuxExe = "linux launcher executable";
  const std::string linuxSha = upload(linuxExe);
  struct Case {
    patcher::Launcher l;
    int status;
    std::string path = "/v1/admin/launcher";  // "launchers/P": one platform's build
  };
  // Run in order against one server. The two bad platform names come with a stored blob and its
  // right size, so the platform must be the reason for the 400. The two accepted records are the
  // ones expected in the channel afterwards; each comes after refusals, so a refusal must not get
  // in its way.
  const std::vector<Case> cases = {
      {{sha256Hex("not stored"), 10, {}}, 409},
      {{sha, std::int64_t(exe.size()) + 1, {}}, 400},
      {{"ABC", 3, {}}, 400},
      {{sha, std::int64_t(exe.size()), {}}, 200},
      {{linuxSha, std::int64_t(linuxExe.size()), {}}, 400, "/v1/admin/launchers/Linux-x86_64"},
      {{linuxSha, std::int64_t(linuxExe.size()), {}}, 400, "/v1/admin/launchers/" + std::string(33, 'x')},
      {{sha256Hex("not stored"), 10, {}}, 409, "/v1/admin/launchers/linux-x86_64"},
      {{linuxSha, std::int64_t(linuxExe.size()), {}}, 200, "/v1/admin/launchers/linux-x86_64"},
  };
  for (const Case& tc : cases) {
    auto r = putJson(tc.path, patcher::encode(tc.l));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.path << " " << tc.l.sha256 << " " << r->body;
    if (tc.status == 400 && tc.path.find("/launchers/") != std::string::npos) {
      EXPECT_NE(r->body.find("bad launcher record: platform "), std::string::npos) << r->body;
    }
  }
  // The channel was not set again after the launcher records were stored, so the server must add
  // them to the channel when it is read.
  got = c->Get("/v1/channels/live");
  ASSERT_TRUE(got);
  ASSERT_FALSE(patcher::decode(got->body, read));
  ASSERT_TRUE(read.launcher.has_value()) << got->body;
  EXPECT_EQ(read.launcher->sha256, sha);
  EXPECT_EQ(read.launcher->size, std::int64_t(exe.size()));
  EXPECT_GE(read.launcher->updated.unix, before.unix);
  ASSERT_EQ(read.launchers.size(), 1u) << got->body;
  EXPECT_EQ(read.launchers["linux-x86_64"].sha256, linuxSha);
  EXPECT_EQ(read.launchers["linux-x86_64"].size, std::int64_t(linuxExe.size()));

  // A channel record naming a platform key that is not one is refused whole.
  auto bad = putJson("/v1/admin/channels/live",
                     R"({"channel":"live","version":"2.0","launchers":{"Linux":{"sha256":")" + linuxSha + R"("}}})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // The reply body is searched as raw text, so the quotes around Linux show up with their JSON
  // backslashes.
  EXPECT_NE(bad->body.find(R"(bad channel record: json: launcher platform \"Linux\")"), std::string::npos) << bad->body;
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
  // The blob has 1000 bytes, 0 to 999. A last byte beyond the end is clamped, so 990-4194303 gives
  // the ten bytes 990 to 999, and a suffix longer than the blob gives all of it, still as 206. Two
  // ranges at once are answered with the whole blob as 200. A range that selects no byte, such as
  // one starting at 1000 or an empty suffix, gives 416.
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
    // get_header_value returns a single value even if the header was sent twice, so the count is
    // checked as well: exactly one on 206 and 416, none on 200.
    EXPECT_EQ(r->get_header_value_count("Content-Range"), tc.contentRange.empty() ? 0u : 1u);
    if (tc.status != 416) {
      EXPECT_TRUE(r->body == content.substr(tc.first, tc.length));
    }
  }

  // Error replies are never cut by a range.
  for (const std::string& name : {sha256Hex("unknown"), std::string("not-a-hash")}) {
    // If the range were applied to an error, the client would get four bytes out of the middle of
    // the JSON message, and parsing it would fail.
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
  // An empty blob has no byte 0, so even the smallest range cannot be met.
  EXPECT_EQ(c->Get("/v1/blobs/" + empty, {{"Range", "bytes=0-0"}})->status, 416);
}

TEST_F(DevServerTest, GCKeepsNewestAndPinnedManifestsAndTheirBlobs) {
  const std::string common = "shared between builds";
  // The three builds share one blob and have one of their own each. v2's time is 19:00 UTC on 31
  // January, still after v1, so by creation time the order is v3, v2, v1.
  store(build("v1", {{"game.exe", "v1 exe"}, {"common", common}}, "2024-01-01T00:00:00Z"));
  store(build("v2", {{"game.exe", "v2 exe"}, {"common", common}}, "2024-02-01T00:00:00+05:00"));
  store(build("v3", {{"game.exe", "v3 exe"}, {"common", common}}, "2024-03-01T00:00:00.5Z"));
  const std::string orphan = upload("uploaded, never used");
  const std::string launcher = upload("launcher");
  ASSERT_EQ(putJson("/v1/admin/launcher", json{{"sha256", launcher}, {"size", 8}}.dump())->status, 200);
  patcher::Channel live;
  // Pins the oldest build, which a gc with keep 1 would otherwise remove.
  live.channel = "live";
  live.version = "v1";
  ASSERT_EQ(putJson("/v1/admin/channels/live", patcher::encode(live))->status, 200);

  auto c = client();
  for (const std::string& body : {std::string(R"({"keep":-1})"), std::string("{}"), std::string(R"({"keep":"1"})")}) {
    auto bad = c->Post("/v1/admin/gc", admin(), body, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }
  // The three executables, the shared file, the orphan and the launcher. The refused gc requests
  // must not have removed any of them.
  ASSERT_EQ(folderNames(blobDir()).size(), 6u);

  auto gc = c->Post("/v1/admin/gc", admin(), R"({"keep":1})", "application/json");
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->status, 200);
  // v3 stays as the newest and v1 because the channel points at it, so v2 goes. The two blobs are
  // v2's executable and the orphan; the shared file stays, as v1 and v3 still list it.
  EXPECT_EQ(parse(gc->body), (json{{"manifests", 1}, {"blobs", 2}})) << gc->body;
  EXPECT_EQ(c->Get("/v1/manifests/v2", admin())->status, 404);
  EXPECT_EQ(c->Get("/v1/blobs/" + sha256Hex("v2 exe"))->status, 404);
  EXPECT_EQ(c->Get("/v1/blobs/" + orphan)->status, 404);
  EXPECT_EQ(c->Get("/v1/blobs/" + launcher)->status, 200);

  auto st = c->Get("/v1/admin/status", admin());
  ASSERT_TRUE(st);
  patcher::Status status;
  ASSERT_FALSE(patcher::decode(st->body, status)) << st->body;
  // The list runs from the newest to the oldest, so v3 comes before the pinned v1.
  ASSERT_EQ(status.manifests.size(), 2u);
  EXPECT_EQ(status.manifests[0].version, "v3");
  EXPECT_EQ(status.manifests[1].version, "v1");
  EXPECT_EQ(status.manifests[1].files, 2);
  EXPECT_EQ(status.manifests[1].size, std::int64_t(6 + common.size()));
  EXPECT_EQ(status.blobs, 4);
  // Two executables of 6 bytes, the shared file of 21 and the launcher of 8 make 41 bytes in 4
  // blobs. The shared file counts once here but is part of each manifest's own size, which for v1
  // is 6 + 21 = 27.
  EXPECT_EQ(status.blob_bytes, std::int64_t(6 + 6 + common.size() + 8));
  ASSERT_EQ(status.channels.count("live"), 1u);
  EXPECT_EQ(status.channels["live"].version, "v1");
  ASSERT_TRUE(status.launcher.has_value());
  EXPECT_EQ(status.launcher->sha256, launcher);

  // Nothing left to collect; keep 0 still spares the pinned build.
  gc = c->Post("/v1/admin/gc", admin(), R"({"keep":0})", "application/json");
  ASSERT_TRUE(gc);
  // With keep 0, v3 loses its place and goes together with its executable. The shared blob stays
  // because the pinned v1 lists it.
  EXPECT_EQ(parse(gc->body), (json{{"manifests", 1}, {"blobs", 1}})) << gc->body;
  EXPECT_EQ(c->Get("/v1/manifests/v1")->status, 200);
}

TEST_F(DevServerTest, AStoredVersionNeverChanges) {
  const std::string created = "2024-05-06T07:08:09Z";
  const patcher::Manifest good = build("1.0", {{"game.exe", "exe bytes"}, {"data/a.pak", "pak bytes"}}, created);
  store(good);
  const std::string other = upload("other pak bytes");
  const std::string refusal = "version 1.0 is already published with other content; publish a new version";

  struct Case {
    std::string name;
    std::function<void(patcher::Manifest&)> change;
    int status;
  };
  // Two manifests count as the same if their files and executable agree; the creation time and the
  // order of the files do not matter. Such a repeat gets 204 but replaces nothing: the check after
  // each case expects the first manifest byte for byte, with its own time and order.
  const std::vector<Case> cases = {
      {"the same manifest", [](auto&) {}, 204},
      {"made again later", [](auto& m) { ASSERT_TRUE(patcher::Time::Parse("2025-01-01T00:00:00Z", m.created)); }, 204},
      {"files listed in another order", [](auto& m) { std::swap(m.files[0], m.files[1]); }, 204},
      {"other bytes for a file", [&](auto& m) { m.files[1] = {"data/a.pak", 15, other}; }, 409},
      {"a file renamed", [](auto& m) { m.files[1].path = "data/b.pak"; }, 409},
      {"a file more", [&](auto& m) { m.files.push_back({"data/b.pak", 15, other}); }, 409},
      {"a file fewer", [](auto& m) { m.files.pop_back(); }, 409},
      {"another executable", [](auto& m) { m.exe = "data/a.pak"; }, 409},
  };
  auto c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    patcher::Manifest m = good;
    tc.change(m);
    auto r = putJson("/v1/admin/manifests/1.0", patcher::encode(m));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << r->body;
    if (tc.status == 409) {
      EXPECT_EQ(parse(r->body).value("error", ""), refusal) << r->body;
    }
    // Whatever was sent, players keep getting the build first stored.
    EXPECT_EQ(c->Get("/v1/manifests/1.0", admin())->body, patcher::encode(good));
  }

  // The publisher passes the refusal on, and publishing the same folder again is no change.
  auto pub = patcherClient();
  const std::string folder = buildFolder("build-1.1", {{"game.exe", "1.1 exe"}, {"data/a.pak", "1.1 pak"}});
  patcher::Manifest first, again, changed;
  Error err = pub->Publish(Context::Background(), folder, "1.1", "game.exe", nullptr, first);
  ASSERT_FALSE(err) << err.text();
  err = pub->Publish(Context::Background(), folder, "1.1", "game.exe", nullptr, again);
  EXPECT_FALSE(err) << err.text();
  // Changes the folder but not the version. The publisher will find a new blob to upload, so the
  // refusal has to come when it stores the manifest.
  ASSERT_FALSE(files::writeFile(folder + "/data/a.pak", "1.1 pak, rebuilt"));
  err = pub->Publish(Context::Background(), folder, "1.1", "game.exe", nullptr, changed);
  EXPECT_NE(err.text().find("version 1.1 is already published with other content; publish a new version"),
            std::string::npos)
      << err.text();
  patcher::Manifest served;
  ASSERT_FALSE(pub->Manifest(Context::Background(), "1.1", served));
  // Comparing the encoded text covers the creation time as well, so neither the repeated publish
  // nor the refused one may have altered the stored record.
  EXPECT_EQ(patcher::encode(served), patcher::encode(first));
}

TEST_F(DevServerTest, GCSparesTheBlobsOfAPublishInProgress) {
  const std::string kept = upload("left by an earlier build");  // no manifest names it
  const std::string stray = upload("never asked about");
  const std::string fresh = "new in this build";
  const std::string freshSha = sha256Hex(fresh);

  auto c = client();
  // Asking which blobs are missing also starts a hold on all the hashes named, stored or not.
  // Without it, a gc between this answer and the manifest could delete kept, and the publisher,
  // having been told it is there, would not upload it again.
  auto missing = c->Post("/v1/admin/missing", admin(), json{{"hashes", {kept, freshSha}}}.dump(), "application/json");
  ASSERT_TRUE(missing);
  ASSERT_EQ(parse(missing->body), (json{{"missing", {freshSha}}})) << missing->body;
  // The publisher was told `kept` is stored: it stays, while the stray blob goes.
  EXPECT_EQ(gc(0), (json{{"manifests", 0}, {"blobs", 1}}));
  EXPECT_EQ(present({kept, stray}), std::vector<std::string>{kept});

  upload(fresh);
  // The new blob has arrived but no manifest names it yet; the hold covers it because its hash was
  // in the question.
  EXPECT_EQ(gc(0), (json{{"manifests", 0}, {"blobs", 0}}));
  patcher::Manifest m;
  m.version = "1.0";
  m.exe = "game.exe";
  // The 24 is the length of the text behind kept. The server compares sizes with the stored blobs,
  // so this number has to change along with that string.
  m.files = {{"game.exe", std::int64_t(fresh.size()), freshSha}, {"old.pak", 24, kept}};
  m.filesNull = false;
  ASSERT_TRUE(patcher::Time::Parse("2024-01-01T00:00:00Z", m.created));
  ASSERT_NO_FATAL_FAILURE(store(m));
  EXPECT_EQ(present({kept, freshSha}), (std::vector<std::string>{kept, freshSha}));

  // Stored, the build is an ordinary one: unpinned and beyond "keep", it goes with its blobs.
  EXPECT_EQ(gc(0), (json{{"manifests", 1}, {"blobs", 2}}));
  EXPECT_EQ(present({kept, freshSha}), std::vector<std::string>{});
}

// Opens four overlapping holds by asking about blobs, then stores records one at a time and runs
// gc after each. Storing a record must end one matching hold and leave the others in place.
TEST_F(DevServerTest, EachStoredRecordEndsOnlyItsOwnPublishHold) {
  const std::string a = upload("blob a"), b = upload("blob b"), launcher = upload("launcher");
  auto ask = [&](const std::vector<std::string>& hashes) {
    auto r = client()->Post("/v1/admin/missing", admin(), json{{"hashes", hashes}}.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200);
  };
  auto manifestOf = [](const std::string& version, const std::vector<std::string>& blobs) {
    patcher::Manifest m;
    m.version = version;
    m.filesNull = false;
    for (const std::string& sha : blobs) m.files.push_back({"f-" + sha.substr(0, 8), 6, sha});
    return m;
  };
  // Two publishes of {a}, one of {a, b}, one of the launcher.
  ASSERT_NO_FATAL_FAILURE(ask({a}));
  ASSERT_NO_FATAL_FAILURE(ask({a}));
  ASSERT_NO_FATAL_FAILURE(ask({a, b}));
  ASSERT_NO_FATAL_FAILURE(ask({launcher}));
  // Storing the record ends the launcher's hold. From here on the blob survives because it is the
  // current launcher, which the last line of the test checks after three runs of gc.
  ASSERT_EQ(putJson("/v1/admin/launcher", json{{"sha256", launcher}, {"size", 8}}.dump())->status, 200);

  struct Step {
    std::string version;
    std::vector<std::string> blobs;
    json collected;                 // by a gc with keep 0 after storing the manifest
    std::vector<std::string> left;  // of a and b
  };
  // The manifests are on no channel, so gc with keep 0 removes each one at once, and the blobs
  // live only by the holds. Storing {a} must not end the hold on {a, b}, or b would go in the
  // first step. Once the manifest of {a, b} is stored no hold is left, and both blobs are
  // collected.
  const std::vector<Step> steps = {
      {"first of {a}", {a}, {{"manifests", 1}, {"blobs", 0}}, {a, b}},
      {"second of {a}", {a}, {{"manifests", 1}, {"blobs", 0}}, {a, b}},  // {a, b} is still going on
      {"of {a, b}", {a, b}, {{"manifests", 1}, {"blobs", 2}}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version);
    ASSERT_NO_FATAL_FAILURE(store(manifestOf(step.version, step.blobs)));
    EXPECT_EQ(gc(0), step.collected);
    std::vector<std::string> want = step.left;
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = present({a, b});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(present({launcher}), std::vector<std::string>{launcher});
}

TEST_F(DevServerTest, PublishesRacingGCAllSucceed) {
  // Each publisher puts up builds one after another, each keeping half the
  // files of its last one. gc keeps only the newest manifest, so another
  // publisher's build can make this one's last build, and the blobs it shares
  // with the build going up, collectable at any moment of the publish.
  constexpr int kPublishers = 3, kRounds = 8, kFiles = 20;
  auto folderOf = [&](int p, int round) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kFiles; i++) {
      // File i changes every other round, from round i % 2 on.
      int generation = (round + 1 + i % 2) / 2;
      // From round 0 to 1 the even files go from generation 0 to 1 while the odd ones stay at 1;
      // from round 1 to 2 the odd ones go to 2. So 10 of the 20 files change each time. The seeds
      // never meet, as the generation stays at 5 or below and i * 100 at 1900 or below.
      std::string content = bytesOf(1000 + size_t(i), std::uint64_t(p * 10000 + i * 100 + generation));
      files.push_back({format("data/%d.pak", i), content});
    }
    return buildFolder(format("build-%d-%d", p, round), files);
  };
  auto pub = patcherClient();
  // The first builds go up one by one before any gc runs, so each publisher starts the race with
  // an earlier build whose blobs it can share.
  for (int p = 0; p < kPublishers; p++) {
    patcher::Manifest m;
    Error err = pub->Publish(Context::Background(), folderOf(p, 0), format("%d.0", p), "data/0.pak", nullptr, m);
    ASSERT_FALSE(err) << err.text();
  }

  std::atomic<int> running{kPublishers};
  // Each thread writes its own slot, and the main thread reads the slots after the joins, so no
  // lock is needed.
  std::vector<Error> errors(kPublishers);
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; p++) {
    publishers.emplace_back([&, p] {
      auto client = patcherClient();
      for (int round = 1; round <= kRounds && !errors[size_t(p)]; round++) {
        patcher::Manifest m;
        errors[size_t(p)] = client->Publish(Context::Background(), folderOf(p, round), format("%d.%d", p, round),
                                            "data/0.pak", nullptr, m);
      }
      // Also reached when a publish failed and ended the loop early, so the gc loop below does not
      // wait for a publisher that has stopped.
      running--;
    });
  }
  int runs = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Runs gc without a pause while publishers are active. The deadline ends only this loop; the
  // joins after it still wait for the threads to finish.
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    gc(1);
    runs++;
  }
  for (auto& t : publishers) t.join();
  EXPECT_GT(runs, 0);
  for (int p = 0; p < kPublishers; p++) {
    EXPECT_FALSE(errors[size_t(p)]) << p << ": " << errors[size_t(p)].text();
  }

  // Every manifest still stored has all its blobs, and gc left nothing else.
  gc(1);
  patcher::Status st;
  ASSERT_FALSE(pub->Status(Context::Background(), st));
  // Nobody is publishing any more and no channel is set, so gc with keep 1 leaves exactly one
  // manifest.
  ASSERT_EQ(st.manifests.size(), 1u);
  patcher::Manifest newest;
  ASSERT_FALSE(pub->Manifest(Context::Background(), st.manifests[0].version, newest));
  std::vector<std::string> want;
  for (const patcher::File& f : newest.files) want.push_back(f.sha256);
  std::sort(want.begin(), want.end());
  // The 20 files of a build all differ, so the list holds each blob name once and must equal the
  // folder. A name too many would be a blob or temporary file left behind; one too few, a blob
  // deleted from under a stored build.
  EXPECT_EQ(folderNames(blobDir()), want);
}

TEST_F(DevServerTest, ManifestsFollowTheirChannelsGate) {
  // Opens the account store in the running server's own data folder; the sign-ins below work
  // because the server sees accounts added this way.
  std::unique_ptr<AccountStore> accounts;
  ASSERT_FALSE(AccountStore::open(dir_ + "/data", accounts));
  for (const NewAccount& a : {NewAccount{"tess", "tess pw", "tess@example.com", true, "live,test"},
                              NewAccount{"liv", "liv pw", "liv@example.com", true, "live"}}) {
    Account made;
    ASSERT_FALSE(accounts->addAccount(a, 0, made));
  }
  auto c = client();
  // The patch token that signing in gives, as the launcher sends it; and the session.
  auto signIn = [&](const std::string& name, std::string& session) {
    auto login = c->Post("/v1/auth/login", json{{"username", name}, {"password", name + " pw"}}.dump(),
                         "application/json");
    EXPECT_TRUE(login && login->status == 200);
    // Signing in gives a session token, and the launcher's channel list, asked for with that
    // session, gives the patch token. The two are not interchangeable: the gate takes the patch
    // token only.
    session = login ? parse(login->body).value("session_token", "") : "";
    auto channels = c->Get("/v1/launcher/channels", {{"Authorization", "Bearer " + session}});
    std::string patch = channels ? parse(channels->body).value("patch_token", "") : "";
    EXPECT_FALSE(patch.empty()) << (channels ? channels->body : "");
    return patch;
  };
  std::string tessSession, livSession;
  const std::string tess = signIn("tess", tessSession), liv = signIn("liv", livSession);

  store(build("1.0", {{"game.exe", "live build"}}, "2024-01-01T00:00:00Z"));
  store(build("1.1-test", {{"game.exe", "test build"}}, "2024-01-02T00:00:00Z"));
  store(build("1.2-dev", {{"game.exe", "dev build"}}, "2024-01-03T00:00:00Z"));
  store(build("0.9", {{"game.exe", "old build"}}, "2023-01-01T00:00:00Z"));
  ASSERT_NO_FATAL_FAILURE(setChannel("live", "1.0"));
  ASSERT_NO_FATAL_FAILURE(setChannel("test", "1.1-test"));
  ASSERT_NO_FATAL_FAILURE(setChannel("dev", "1.2-dev"));

  struct Case {
    std::string version, token;
    int status;
  };
  // The build on "live" is open to anyone, even with a bad token; the others need a patch token
  // whose account has their channel. tess has live and test, liv has live alone. A version that
  // does not exist gives the same 403 as one on no channel, so a reader cannot tell the two apart.
  const std::vector<Case> cases = {
      {"1.0", "", 200},           {"1.0", "junk", 200},      {"1.0", tess, 200},
      {"1.1-test", "", 403},      {"1.1-test", "junk", 403}, {"1.1-test", liv, 403},
      {"1.1-test", tess, 200},    {"1.1-test", tessSession, 403},  // a session token is no patch token
      {"1.2-dev", tess, 403},     {"0.9", "", 403},          {"0.9", tess, 403},  // on no channel
      {"no-such", "", 403},       {"no-such", tess, 403},
  };
  auto check = [&](const std::vector<Case>& table) {
    for (const Case& tc : table) {
      SCOPED_TRACE(tc.version + " with " + (tc.token.empty() ? "no token" : tc.token));
      httplib::Headers h;
      if (!tc.token.empty()) h.emplace("X-Patch-Token", tc.token);
      auto r = c->Get("/v1/manifests/" + tc.version, h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, tc.status) << r->body;
      if (tc.status == 403) {
        EXPECT_NE(parse(r->body).value("error", "").find(tc.version), std::string::npos) << r->body;
      } else {
        patcher::Manifest m;
        ASSERT_FALSE(patcher::decode(r->body, m)) << r->body;
        EXPECT_EQ(m.version, tc.version);
      }
    }
  };
  check(cases);
  // The publisher reads every build, and learns which do not exist.
  for (const auto& [version, status] : std::vector<std::pair<std::string, int>>{
           {"1.1-test", 200}, {"1.2-dev", 200}, {"0.9", 200}, {"no-such", 404}}) {
    EXPECT_EQ(c->Get("/v1/manifests/" + version, admin())->status, status) << version;
  }

  // The launcher's client, given the patch token at sign-in, follows "test" to its build.
  auto launcher = patcherClient();
  // patcherClient sets the admin token, which opens every build. It has to be cleared, or the
  // request would succeed without the patch token being used.
  launcher->setToken("");
  launcher->setPatchToken(tess);
  patcher::Channel ch;
  patcher::Manifest m;
  ASSERT_FALSE(launcher->Channel(Context::Background(), "test", ch));
  Error err = launcher->Manifest(Context::Background(), ch.version, m);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m.version, "1.1-test");

  // The gate moves with the channels: "test" on a new build, and the old test build on "live".
  store(build("1.3-test", {{"game.exe", "next test build"}}, "2024-01-04T00:00:00Z"));
  ASSERT_NO_FATAL_FAILURE(setChannel("test", "1.3-test"));
  ASSERT_NO_FATAL_FAILURE(setChannel("live", "1.1-test"));
  // The same patch token now opens 1.3-test, though it was issued before that build existed, so
  // access goes by the channel and not by the version. 1.1-test is open to all because "live"
  // points at it, and 1.0 is closed because no channel does any more.
  check({{"1.3-test", "", 403}, {"1.3-test", tess, 200}, {"1.1-test", "", 200}, {"1.0", "", 403}});
}

// The store itself, on a clock the test moves.
TEST(DevServerStore, AbandonedPublishesStopHoldingBlobs) {
  const std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  std::unique_ptr<Store> s;
  ASSERT_FALSE(Store::open(dir + "/data", s));
  auto now = std::chrono::steady_clock::now();
  // The lambda captures now by reference, so adding to the variable moves the store's clock, and
  // hours can pass without waiting.
  s->setClock([&] { return now; });
  // Stores a blob in the three steps of an upload: begin under its name, write, commit. It does
  // not go through missing(), so it puts no publish hold on the blob.
  auto put = [&](const std::string& content) {
    std::unique_ptr<BlobUpload> up;
    EXPECT_FALSE(s->beginBlob(sha256Hex(content), up));
    EXPECT_FALSE(up->write(content.data(), content.size()));
    EXPECT_FALSE(up->commit());
    return sha256Hex(content);
  };
  auto collect = [&] {
    GCResult r;
    EXPECT_FALSE(s->gc(0, r));
    return r.blobs;
  };
  const std::string held = put("told stored"), loose = put("never asked about");
  const std::string coming = "still uploading";

  std::vector<std::string> lacking;
  // Starts a hold on both hashes. Only the one not yet stored is reported as lacking, but the
  // stored one is protected as well.
  ASSERT_FALSE(s->missing({held, sha256Hex(coming)}, lacking));
  EXPECT_EQ(lacking, std::vector<std::string>{sha256Hex(coming)});
  EXPECT_EQ(collect(), 1);  // the loose blob
  EXPECT_FALSE(s->hasBlob(loose));

  // An upload of one of its blobs keeps the publish alive, however long it takes.
  std::unique_ptr<BlobUpload> slow;
  ASSERT_FALSE(s->beginBlob(sha256Hex(coming), slow));
  ASSERT_FALSE(slow->write(coming.data(), 5));
  // Twice the idle limit passes while the upload is open and unfinished. The hold as a whole lives
  // on, so held, which is not being uploaded, is kept too.
  now += 2 * Store::kHoldIdle;
  EXPECT_EQ(collect(), 0);
  slow.reset();  // the publisher went away mid-upload

  // The idle time counts from the end of the upload. One second short of the limit the hold still
  // works; the next second brings it to exactly kHoldIdle, and that is already enough for gc to
  // take the blob.
  now += Store::kHoldIdle - std::chrono::seconds(1);
  EXPECT_EQ(collect(), 0);
  EXPECT_TRUE(s->hasBlob(held));
  now += std::chrono::seconds(1);
  EXPECT_EQ(collect(), 1);
  EXPECT_FALSE(s->hasBlob(held));

  // An upload of a blob already stored is checked against it, so gc leaves it until the upload ends.
  const std::string again = put("uploaded twice");
  std::unique_ptr<BlobUpload> check;
  // No hold covers this blob, so the open upload alone must protect it. If gc took the file now,
  // the commit would have nothing stored to rely on.
  ASSERT_FALSE(s->beginBlob(again, check));
  EXPECT_EQ(collect(), 0);
  ASSERT_FALSE(check->write("uploaded twice", 14));
  EXPECT_FALSE(check->commit());
  EXPECT_TRUE(s->hasBlob(again));
  // The protection lasts as long as the upload object, so it is destroyed before gc is expected to
  // take the blob.
  check.reset();
  EXPECT_EQ(collect(), 1);

  s.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---- the program ---------------------------------------------------------------------------

struct Child {
  // Stays -1 if the pipes or the process could not be made, so callers check for a value above 0
  // before they read or wait.
  pid_t pid = -1;
  int out = -1, err = -1;  // read ends of its standard output and error
};

// Starts the built program with its output and error streams on pipes. OST_BUILD_DIR names the
// build folder; without it the tests must run from that folder. The caller has to collect the
// process with waitExit and close both descriptors.
Child spawnDevserver(const std::vector<std::string>& args) {
  std::string exe = std::string(std::getenv("OST_BUILD_DIR") ? std::getenv("OST_BUILD_DIR") : ".") +
                    "/tools/devserver/ostrevan-devserver";
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, so argv must not change between here and the
  // spawn. The list ends with a null pointer, as an argument vector must.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the child in this order: the write ends become descriptors 1 and 2, then
  // the child drops the read ends, which belong to the parent.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  Child c;
  if (posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, cargv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent has closed its own write ends just above. While it held them open, a reader would
  // never see the end of the stream, even after the child had gone.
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
    // Waits at most 100 ms at a time so that the deadline is looked at regularly, even when the
    // child writes nothing. A closed pipe also wakes poll, and the read then returns 0 and ends
    // the loop.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // One read may bring more than the first line, and all of it is returned. Callers that need a
    // single whole line check how the text ends.
    line.append(buf, size_t(n));
  }
  return line;
}

// Reads from fd until the stream ends (at most 20 s).
std::string readAll(int fd) {
  std::string s;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // If the time runs out, whatever has arrived is returned with no sign of it, so callers learn
  // from waitExit whether the child really ended.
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

// Returns the exit code, or -1 if the process was ended by a signal or had to be killed after 20
// seconds. It asks with WNOHANG every 10 ms, since a plain waitpid would hang the test run on a
// child that never stops.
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
  // Reading to the end first waits for the program to finish writing, and keeps it from blocking
  // on a full pipe.
  readAll(mk.out);
  EXPECT_EQ(waitExit(mk.pid), 0) << readAll(mk.err);
  ::close(mk.out);
  ::close(mk.err);
  ASSERT_FALSE(files::writeFile(dir + "/token", "  " + kToken + "\n"));

  // Port 0 lets the system pick a free port, so parallel runs do not collide. The one line the
  // program prints is the only way to learn which port it got.
  Child srv = spawnDevserver({"serve", "--data", dir + "/data", "--port", "0", "--tls-cert", dir + "/certs/server.pem",
                              "--tls-key", dir + "/certs/server-key.pem", "--admin-token-file", dir + "/token"});
  ASSERT_GT(srv.pid, 0);
  std::string line = readLine(srv.out);
  const std::string prefix = "listening on https://127.0.0.1:";
  // rfind with position 0 tests whether the line starts with the prefix. The error output is read
  // only if that fails, when it should say why the program did not start.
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
  // Exit code 0 shows that the program handles the signal and shuts down in order; if SIGTERM had
  // killed it, waitExit would return -1.
  EXPECT_EQ(waitExit(srv.pid), 0);
  EXPECT_EQ(readAll(srv.out), "");  // nothing after the one line
  ::close(srv.out);
  ::close(srv.err);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The addresses handed out name the public host with the bound port; the
// server listens on 127.0.0.1 whatever that host is.
TEST(DevServerProgram, NamesItsPublicHostInTheAddressesItHandsOut) {
  std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_FALSE(certs::writeDevCA(dir + "/certs"));
  ASSERT_FALSE(files::writeFile(dir + "/token", kToken));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "127.0.0.1"},
      {{"--public-host", "localhost"}, "localhost"},
      {{"--public-host=game.example"}, "game.example"},
  };
  for (const auto& [extra, host] : cases) {
    SCOPED_TRACE(host);
    // The folder name includes the host, so each server starts with empty data and cannot pass on
    // addresses stored by the one before it.
    std::vector<std::string> args = {"serve", "--data", dir + "/data-" + host, "--port", "0",
                                     "--tls-cert", dir + "/certs/server.pem", "--tls-key", dir + "/certs/server-key.pem",
                                     "--admin-token-file", dir + "/token"};
    args.insert(args.end(), extra.begin(), extra.end());
    Child srv = spawnDevserver(args);
    ASSERT_GT(srv.pid, 0);
    std::string line = readLine(srv.out);
    const std::string prefix = "listening on https://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << readAll(srv.err);
    const int port = std::atoi(line.c_str() + prefix.size());
    const std::string origin = format("https://%s:%d", host, port);

    httplib::SSLClient c("127.0.0.1", port);
    c.set_ca_cert_path((dir + "/certs/ca.pem").c_str());
    c.enable_server_certificate_verification(true);
    // The sample patch notes link to their pages; a channel set without a
    // configuration gets one naming the account service.
    auto notes = c.Get("/api/patch-notes.json");
    ASSERT_TRUE(notes) << httplib::to_string(notes.error());
    const std::string body = notes->body;
    EXPECT_NE(body.find("\"url\":\"" + origin + "/patch-notes/"), std::string::npos) << body;
    EXPECT_EQ(body.find(host == "127.0.0.1" ? "localhost" : "127.0.0.1"), std::string::npos) << body;

    patcher::Manifest m;
    m.version = "1.0";
    auto stored = c.Put("/v1/admin/manifests/1.0", {{"Authorization", "Bearer " + kToken}}, patcher::encode(m),
                        "application/json");
    ASSERT_TRUE(stored);
    ASSERT_LT(stored->status, 300) << stored->body;
    // server_config is left empty on purpose, as the address under test stands in the
    // configuration that the server fills in itself.
    patcher::Channel ch;
    ch.channel = "live";
    ch.version = "1.0";
    auto set = c.Put("/v1/admin/channels/live", {{"Authorization", "Bearer " + kToken}}, patcher::encode(ch),
                     "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    auto got = c.Get("/v1/channels/live");
    ASSERT_TRUE(got);
    patcher::Channel read;
    ASSERT_FALSE(patcher::decode(got->body, read));
    EXPECT_NE(read.server_config.find("url = \"" + origin + "\""), std::string::npos) << read.server_config;

    ASSERT_EQ(::kill(srv.pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(srv.pid), 0);
    ::close(srv.out);
    ::close(srv.err);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Starts the program with arguments or files it cannot use, and expects it to stop by itself with
// nothing on standard output and one prefixed line on the error stream.
TEST(DevServerProgram, BadStartsEndWithOneLine) {
  std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_FALSE(certs::writeDevCA(dir + "/certs"));
  ASSERT_FALSE(files::writeFile(dir + "/empty-token", " \n"));
  ASSERT_FALSE(files::writeFile(dir + "/token", kToken));
  const std::vector<std::string> tls = {"--tls-cert", dir + "/certs/server.pem", "--tls-key",
                                        dir + "/certs/server-key.pem"};
  // Puts the extra arguments last. That matters for the case ending in "--port", where the option
  // must be the final argument to be without a value.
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
  // Exit code 2 stands for a command line that is wrong in itself, and 1 for one that is well
  // formed but points at files that cannot be used: a token file with only blanks, one that does
  // not exist, and a key where the certificate should be. The hosts with a slash and with a quote
  // are refused because the host becomes part of addresses written inside quotes.
  const std::vector<Case> cases = {
      {{}, 2},
      {{"launch"}, 2},
      {{"make-ca"}, 2},
      {serve({"--admin-token-file", dir + "/token"}), 2},                                // no certificate
      {serve(with(tls, {"--admin-token-file", dir + "/token", "--bogus"})), 2},
      {serve(with(tls, {"--admin-token-file", dir + "/token", "--port", "http"})), 2},
      {serve(with(tls, {"--admin-token-file", dir + "/token", "--port"})), 2},
      {serve(with(tls, {"--admin-token-file", dir + "/token", "--public-host", "localhost/x"})), 2},
      {serve(with(tls, {"--admin-token-file", dir + "/token", "--public-host", "a\"b"})), 2},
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
    // Both streams are read to their end before the wait. If the program served instead of
    // stopping, the reads would give up after 20 seconds each and waitExit would then kill it and
    // return -1, which matches no case.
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
