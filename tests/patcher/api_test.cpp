#include "patcher/api/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "patcher/api/json_util.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tests/testing/tempdir.h"

namespace ost::patcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ValidPath, Table) {
  struct Case {
    std::string path;
    bool valid;
  };
  const Case cases[] = {
      {"bin/game", true},
      {"a/.../b", true},
      {"...", true},
      {"données/é.txt", true},
      {std::string(120, 'a') + "/" + std::string(119, 'a'), true},
      // One name of 240 bytes: too long for the sync's temporary name beside it.
      {std::string(240, 'a'), false},
      {"", false},
      {"/abs", false},
      {"dir/", false},
      {"a//b", false},
      {"./a", false},
      {"a/./b", false},
      {"a/.", false},
      {"../a", false},
      {"a/../b", false},
      {"a/..", false},
      {"..", false},
      {"C:/game", false},
      {"a\\b", false},
      {std::string(241, 'a'), false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPath(c.path), c.valid) << quote(c.path);
}

TEST(ValidSHA, Table) {
  const std::string good(64, 'a');
  EXPECT_TRUE(ValidSHA(good));
  EXPECT_TRUE(ValidSHA(sha256Hex("x")));
  EXPECT_FALSE(ValidSHA(good.substr(1)));
  EXPECT_FALSE(ValidSHA(good + "a"));
  EXPECT_FALSE(ValidSHA(std::string(63, 'a') + "A"));
  EXPECT_FALSE(ValidSHA(std::string(63, 'a') + "g"));
  EXPECT_FALSE(ValidSHA(""));
}

TEST(Time, RoundTripKeepsFractionAndOffset) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"2026-12-15T02:10:36Z", "2026-12-15T02:10:36Z"},
      {"2026-12-15T02:10:36.120000000Z", "2026-12-15T02:10:36.12Z"},
      {"2026-12-15T02:10:36.123456789+05:30", "2026-12-15T02:10:36.123456789+05:30"},
      {"2026-01-01T00:00:00.5-08:00", "2026-01-01T00:00:00.5-08:00"},
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
  };
  for (const Case& c : cases) {
    Time t;
    ASSERT_TRUE(Time::Parse(c.in, t)) << c.in;
    EXPECT_EQ(t.format(), c.out);
  }
  Time a, b;
  ASSERT_TRUE(Time::Parse("2026-01-01T05:30:00+05:30", a));
  ASSERT_TRUE(Time::Parse("2026-01-01T00:00:00Z", b));
  EXPECT_EQ(a.unix, b.unix);
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_EQ(Time{}.format(), "0001-01-01T00:00:00Z");
}

TEST(Time, RefusesMalformed) {
  for (const char* s : {"", "2026-12-15", "2026-12-15 02:10:36Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                        "2026-01-01T24:00:00Z", "2026-01-01T00:00:00", "2026-01-01T00:00:00.Z",
                        "2026-01-01T00:00:00+0530", "2026-01-01T00:00:00Zjunk"}) {
    Time t;
    EXPECT_FALSE(Time::Parse(s, t)) << s;
  }
}

TEST(Records, DecodeRules) {
  // Unknown keys are ignored, key case does not matter, a missing launcher stays absent.
  Channel ch;
  ASSERT_FALSE(decode(R"({"CHANNEL":"live","Version":"1.2","server_CONFIG":"[accounts]","extra":{"x":[1,2]},)"
                      R"("updated":"2026-01-02T03:04:05.5+01:00"})",
                      ch));
  EXPECT_EQ(ch.channel, "live");
  EXPECT_EQ(ch.version, "1.2");
  EXPECT_EQ(ch.server_config, "[accounts]");
  EXPECT_FALSE(ch.launcher);
  EXPECT_EQ(ch.updated.format(), "2026-01-02T03:04:05.5+01:00");

  ASSERT_FALSE(decode(R"({"launcher":{"sha256":"ab","size":9007199254740993}})", ch));
  ASSERT_TRUE(ch.launcher);
  EXPECT_EQ(ch.launcher->size, 9007199254740993LL);

  // Wrong types and malformed times are errors.
  Manifest m;
  EXPECT_TRUE(decode(R"({"version":1})", m));
  EXPECT_TRUE(decode(R"({"files":[{"size":1.5}]})", m));
  EXPECT_TRUE(decode(R"({"created":"yesterday"})", m));
  EXPECT_TRUE(decode(R"([])", m));
  // Empty input is the end-of-input error; a value cut short is an error too.
  EXPECT_EQ(decode("", m).text(), "EOF");
  EXPECT_TRUE(is(decode("  \n", m), ErrEOF));
  EXPECT_TRUE(decode(R"({"version":"1")", m));
}

TEST(Records, NullAndEmptyFileListsSurvive) {
  Manifest m;
  ASSERT_FALSE(decode(R"({"version":"1","files":null})", m));
  EXPECT_TRUE(m.filesNull);
  EXPECT_NE(encode(m).find(R"("files":null)"), std::string::npos);
  ASSERT_FALSE(decode(R"({"version":"1"})", m));
  EXPECT_NE(encode(m).find(R"("files":null)"), std::string::npos);
  Manifest e;
  ASSERT_FALSE(decode(R"({"version":"1","files":[]})", e));
  EXPECT_FALSE(e.filesNull);
  EXPECT_NE(encode(e).find(R"("files":[])"), std::string::npos);
  EXPECT_EQ(e.Size(), 0);
}

TEST(Records, EncodeIsCompactInDeclarationOrder) {
  Channel ch;
  ch.channel = "test";
  ch.version = "2";
  ASSERT_TRUE(Time::Parse("2026-03-04T05:06:07.89-02:00", ch.updated));
  EXPECT_EQ(encode(ch),
            R"({"channel":"test","version":"2","server_config":"","ca_cert":"","updated":"2026-03-04T05:06:07.89-02:00"})");
  ch.launcher = Launcher{"abc", 7, Time{}};
  EXPECT_EQ(encode(ch).substr(encode(ch).find("\"launcher\"")),
            R"("launcher":{"sha256":"abc","size":7,"updated":"0001-01-01T00:00:00Z"}})");
}

// "launchers" by platform: kept through a round trip, left out when empty,
// and a key that is not a plain platform name refuses the whole record.
TEST(Records, LaunchersByPlatform) {
  const std::string a = R"({"sha256":"aa","size":1,"updated":"2026-01-02T03:04:05Z"})";
  const std::string b = R"({"sha256":"bb","size":2,"updated":"2026-01-02T03:04:06Z"})";
  const std::string head = R"({"channel":"live","version":"1","server_config":"","ca_cert":"",)"
                           R"("updated":"0001-01-01T00:00:00Z")";
  struct Case {
    std::string json;
    std::string encoded;  // "" when refused
    std::string error;
  };
  const Case cases[] = {
      {head + R"(,"launcher":)" + a + R"(,"launchers":{"windows-x86_64":)" + a + R"(,"linux-x86_64":)" + b + "}}",
       head + R"(,"launcher":)" + a + R"(,"launchers":{"linux-x86_64":)" + b + R"(,"windows-x86_64":)" + a + "}}",
       ""},
      {head + R"(,"LAUNCHERS":{"linux-aarch64":)" + b + R"(,"a_b-9":)" + a + "}}",
       head + R"(,"launchers":{"a_b-9":)" + a + R"(,"linux-aarch64":)" + b + "}}", ""},
      {head + R"(,"launchers":{}})", head + "}", ""},
      {head + R"(,"launchers":null})", head + "}", ""},
      {head + R"(,"launchers":{"Linux-x86_64":)" + b + "}}", "", "launcher platform \"Linux-x86_64\""},
      {head + R"(,"launchers":{"linux/x86_64":)" + b + "}}", "", "launcher platform \"linux/x86_64\""},
      {head + R"(,"launchers":{"":)" + b + "}}", "", "launcher platform \"\""},
      {head + R"(,"launchers":{")" + std::string(33, 'x') + R"(":)" + b + "}}", "", std::string(33, 'x')},
      {head + R"(,"launchers":[]})", "", "field Channel.launchers"},
      {head + R"(,"launchers":{"linux-x86_64":{"size":"2"}}})", "", "Launcher.size"},
  };
  for (const Case& c : cases) {
    Channel ch;
    Error err = decode(c.json, ch);
    if (c.encoded.empty()) {
      ASSERT_TRUE(err) << c.json;
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      continue;
    }
    ASSERT_FALSE(err) << c.json << ": " << err.text();
    EXPECT_EQ(encode(ch), c.encoded);
  }
  EXPECT_TRUE(ValidLauncherPlatform(std::string(32, 'x')));
  EXPECT_FALSE(ValidLauncherPlatform(std::string(33, 'x')));
}

TEST(Marker, ExactLayout) {
  Manifest m;
  ASSERT_FALSE(decode(R"({"version":"1.0","exe":"bin/game","files":[{"path":"a \"q\"\n","size":3,"sha256":"x"},)"
                      R"({"path":"é","size":0,"sha256":"y"}],"created":"2026-05-06T07:08:09.100+02:00","x":1})",
                      m));
  EXPECT_EQ(encodeMarker(m),
            "{\n"
            " \"version\": \"1.0\",\n"
            " \"exe\": \"bin/game\",\n"
            " \"files\": [\n"
            "  {\n"
            "   \"path\": \"a \\\"q\\\"\\n\",\n"
            "   \"size\": 3,\n"
            "   \"sha256\": \"x\"\n"
            "  },\n"
            "  {\n"
            "   \"path\": \"é\",\n"
            "   \"size\": 0,\n"
            "   \"sha256\": \"y\"\n"
            "  }\n"
            " ],\n"
            " \"created\": \"2026-05-06T07:08:09.1+02:00\"\n"
            "}");
  Manifest empty;
  empty.filesNull = false;
  EXPECT_NE(encodeMarker(empty).find("\"files\": [],"), std::string::npos);
  Manifest null;
  EXPECT_NE(encodeMarker(null).find("\"files\": null,"), std::string::npos);
}

// Every kind of byte a JSON string may need escaped, checked, or kept, alone
// and at each place of an 8-byte word among plain text (the encoder skips
// plain text a word at a time).
TEST(Json, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 0123456789 ~!#$%&'()*+,-./:;<=>?@[]^_`{|}", "plain text 0123456789 ~!#$%&'()*+,-./:;<=>?@[]^_`{|}"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {"\b", "\\b"},
      {"\f", "\\f"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x20", " "},
      {"\x7f", "\x7f"},
      {"/", "/"},
      // UTF-8 of two, three and four bytes is kept.
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      // A byte that starts no valid sequence becomes U+FFFD, and what follows is read anew.
      {"\x80", "\\ufffd"},
      {"\xbf", "\\ufffd"},
      {"\xc0\x80", "\\ufffd\\ufffd"},
      {"\xc1\xbf", "\\ufffd\\ufffd"},
      {"\xc3", "\\ufffd"},
      {"\xc3(", "\\ufffd("},
      {"\xe0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xe2\x82", "\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xf0\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xff", "\\ufffd"},
      {"\xfe\xff", "\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    std::string got;
    appendJsonString(got, c.in);
    EXPECT_EQ(got, "\"" + c.out + "\"") << ::testing::PrintToString(c.in);
    // Among plain text, at every place of the words around it.
    for (size_t before = 0; before <= 17; before++) {
      const std::string head(before, 'a'), tail(17 - before, 'z');
      got.clear();
      appendJsonString(got, head + c.in + tail);
      EXPECT_EQ(got, "\"" + head + c.out + tail + "\"") << ::testing::PrintToString(c.in) << " after " << before;
    }
  }
  // Appended to what is there; a writer's keys and strings take the same escapes.
  std::string out = "x";
  appendJsonString(out, "q\"");
  EXPECT_EQ(out, "x\"q\\\"\"");
  JsonWriter w;
  w.beginObject().key("k\n").string("v\\\xff").key("n").integer(INT64_MIN).endObject();
  EXPECT_EQ(w.take(), "{\"k\\n\":\"v\\\\\\ufffd\",\"n\":-9223372036854775808}");
}

TEST(Marker, Installed) {
  TempDir d;
  EXPECT_FALSE(Installed(d.path()));
  const std::string path = d.path() + "/" + kMarkerName;
  Manifest m;
  m.version = "7";
  m.exe = "game";
  m.files = {{"game", 4, std::string(64, 'a')}};
  m.filesNull = false;
  std::string text = encodeMarker(m);
  ASSERT_FALSE(files::writeFile(path, text));
  auto got = Installed(d.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, "7");
  EXPECT_EQ(got->files, m.files);

  // Empty or cut short (an interrupted write): no marker.
  for (std::string bad : {std::string(), text.substr(0, text.size() / 2), text.substr(0, text.size() - 1)}) {
    ASSERT_FALSE(files::writeFile(path, bad));
    EXPECT_FALSE(Installed(d.path())) << bad;
  }
  // Keys the manifest does not know are fine.
  ASSERT_FALSE(files::writeFile(path, R"({"version":"8","future":{"a":1}})"));
  ASSERT_TRUE(Installed(d.path()));
  EXPECT_EQ(Installed(d.path())->version, "8");
}

// The decoder reads a little past the text's end, wherever the text ends in
// its last page; a marker that others may write is read the other way.
TEST(Marker, InstalledAtEveryLengthAroundAPage) {
  TempDir d;
  const std::string path = d.path() + "/" + kMarkerName;
  Manifest m;
  m.version = "9";
  m.files = {{"game", 4, std::string(64, 'b')}};
  m.filesNull = false;
  const std::string text = encodeMarker(m);
#ifdef _WIN32
  const size_t page = 4096;
#else
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
#endif
  for (size_t size : {page, page - 1, page + 1, page - 63, page - 64, page - 65, 2 * page}) {
    for (int mode : {0644, 0664, 0646}) {
      ASSERT_FALSE(files::writeFile(path, text + std::string(size - text.size(), '\n')));
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      auto got = Installed(d.path());
      ASSERT_TRUE(got) << size << " " << mode;
      EXPECT_EQ(got->version, "9");
      EXPECT_EQ(got->files, m.files);
    }
  }
}

TEST(HashFile, EmptyLargeAndMissing) {
  TempDir d;
  std::string hash;
  std::int64_t n = -1;
  ASSERT_FALSE(files::writeFile(d.path() + "/empty", ""));
  ASSERT_FALSE(HashFile(d.path() + "/empty", hash, n));
  EXPECT_EQ(hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(n, 0);

  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 131 % 251);
  ASSERT_FALSE(files::writeFile(d.path() + "/big", big));
  ASSERT_FALSE(HashFile(d.path() + "/big", hash, n));
  EXPECT_EQ(hash, sha256Hex(big));
  EXPECT_EQ(n, std::int64_t(big.size()));

  Error err = HashFile(d.path() + "/missing", hash, n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + d.path() + "/missing: No such file or directory");
  EXPECT_EQ(hash, "");
}

TEST(Format, Verbs) {
  Error cause = Error::New("disk full");
  Error err = Errorf("download %s: %w", "abcdef012345", cause);
  EXPECT_EQ(err.text(), "download abcdef012345: disk full");
  EXPECT_TRUE(is(err, cause));
  EXPECT_FALSE(is(Error::New("disk full"), cause));
  EXPECT_EQ(format("%q", std::string("a\"b\\c\td\x01\xff")), R"("a\"b\\c\td\x01\xff")");
  EXPECT_EQ(format("(%.1f MB) %d%%", 1.25e6 / 1e6, 42), "(1.2 MB) 42%");
}

}  // namespace
}  // namespace ost::patcher

namespace ost::patcher {
namespace {

// Manifests take a faster decoder than the other records; both must read
// every input alike.
TEST(Records, ManifestDecodersAgree) {
  const char* inputs[] = {
      R"({"version":"1","exe":"g","files":[{"path":"a","size":1,"sha256":"x"}],"created":"2026-01-01T00:00:00.5+01:00"})",
      R"({"VERSION":"2","Files":[{"PATH":"b","Size":-3,"SHA256":"y","extra":[1,{"z":null}]},null],"unknown":true})",
      R"({"version":"3","files":null})",
      R"({"version":"4","files":[]})",
      R"({"version":"5","version":"6","exe":null})",
      R"(null)",
      R"({"files":[{"size":1.5}]})",
      R"({"files":[{"size":9223372036854775808}]})",
      R"({"files":{}})",
      R"({"version":7})",
      R"({"created":"not a time"})",
      R"({"created":12})",
      R"([1,2])",
      R"("text")",
  };
  // A build far larger than the texts before it: decoders sharing buffers must grow them.
  Manifest big;
  big.version = "8";
  big.files.resize(3000);
  for (size_t i = 0; i < big.files.size(); i++) big.files[i] = {"f" + std::to_string(i), std::int64_t(i), std::string(64, 'c')};
  std::vector<std::string> texts(std::begin(inputs), std::end(inputs));
  texts.insert(texts.begin() + 2, encodeMarker(big));
  texts.insert(texts.begin() + 6, encode(big));
  for (bool shared : {false, true}) {
    std::optional<ManifestDecodeScope> scope;
    if (shared) scope.emplace();
    for (const std::string& in : texts) {
      Manifest fast, slow;
      Error fastErr = decode(in, fast);
      Json j;
      ASSERT_FALSE(parseJson(in, j, true)) << in;
      Error slowErr = decodeValue(j, slow);
      EXPECT_EQ(fastErr.text(), slowErr.text()) << in;
      EXPECT_EQ(encode(fast), encode(slow)) << in;
      // Freed part-way, the buffers are taken afresh by the next decode.
      if (&in == &texts[3]) ManifestDecodeScope::Release();
    }
  }
  ManifestDecodeScope scope;
  Manifest again;
  ASSERT_FALSE(decode(encode(big), again));
  EXPECT_EQ(again.files, big.files);
}

}  // namespace
}  // namespace ost::patcher
