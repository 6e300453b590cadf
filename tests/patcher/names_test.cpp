// How paths are compared on each system and which names a build may hold,
// with the Windows rules exercised on Linux too.
#include "patcher/api/names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "patcher/api/client.h"
#include "platform/folder.h"
#include "tests/testing/tempdir.h"

namespace ost::patcher {
namespace {

using testing::TempDir;

// UpcaseName maps one character at a time and never fails: input it cannot map, such as broken
// UTF-8, comes back byte for byte. Two names count as one on Windows when their mapped forms are
// equal, so a wrong mapping here would merge two files or miss a clash.
TEST(UpcaseName, LettersOfThePlaneAsNtfsComparesThem) {
  // The result can differ in length from the input: U+0250 is the two bytes C9 90 and its capital
  // U+2C6F the three bytes E2 B1 AF, so the mapping cannot be done in place. Both small sigmas
  // give the same capital, which makes names that differ only in that letter equal.
  const std::pair<std::string, std::string> cases[] = {
      {"data/foo.pak", "DATA/FOO.PAK"},
      {"Mixed_09-x.TXT", "MIXED_09-X.TXT"},
      {"\u00e9t\u00e9 \u00ff\u00fe", "\u00c9T\u00c9 \u0178\u00de"},             // Latin-1, ÿ beyond it
      {"\u0161\u010d\u0142\u0151", "\u0160\u010c\u0141\u0150"},                 // Latin Extended-A
      {"\u03c3\u03c2\u03ac", "\u03a3\u03a3\u0386"},                             // Greek, final sigma
      {"\u0436\u0451\u04cf", "\u0416\u0401\u04c0"},                             // Cyrillic
      {"\u0250", "\u2c6f"},                                                     // two bytes become three
      {"\u00df", "\u00df"},                                                     // ß has no single upper case
      {"\uff41", "\uff21"},                                                     // full-width a
      {"\U0001f600\U00010428", "\U0001f600\U00010428"},                         // beyond the plane: as it is
      {std::string("a\xff\xc3", 3), std::string("A\xff\xc3", 3)},              // not UTF-8: bytes as they are
      {"\xe0\x80\xaf", "\xe0\x80\xaf"},                                         // overlong: as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UpcaseName(in), want) << quote(in);
  // Under the exact rule the key is the path itself; under the other it is the upcased path, with
  // the slashes kept, so keys can be compared as plain strings.
  EXPECT_EQ(PathKey("Data/Foo.pak", NameCase::Exact), "Data/Foo.pak");
  EXPECT_EQ(PathKey("Data/Foo.pak", NameCase::Ignore), "DATA/FOO.PAK");
}

// The longest name a build may hold is the longest the sync can write under
// its temporary name; one byte more cannot be written there.
TEST(LongNames, TheLongestNameFitsBesideTheTemporarySuffix) {
  TempDir d;
  files::Folder dir;
  ASSERT_FALSE(files::Folder::open(d.path(), dir));
  // Both sides of the limit are tried, so the constant can be neither too generous nor needlessly
  // strict.
  for (size_t n : {kMaxNameBytes, kMaxNameBytes + 1}) {
    files::File out;
    std::string temp;
    // The temporary name is the n bytes, a dot, a part that createTemp picks and the download
    // suffix; the finished name comes back in temp.
    Error err = dir.createTemp(std::string(n, 'n') + ".", std::string(kDownloadSuffix), 0666, out, temp);
    if (n == kMaxNameBytes) {
      ASSERT_FALSE(err) << err.text();
      // 255 bytes is the usual limit for one name on Linux file systems. The dot, the picked part
      // and the suffix must therefore take exactly 255 - kMaxNameBytes bytes; lengthening any of
      // them means lowering kMaxNameBytes by as much.
      EXPECT_EQ(temp.size(), 255u);
      EXPECT_FALSE(out.close());
    } else {
      EXPECT_TRUE(err) << "a name of " << n << " bytes and its temporary one were written";
    }
  }
}

// Two limits apply independently: one on each name between slashes, one of 240 bytes on the whole
// path. The table crosses them one at a time, so each message is seen alone.
TEST(LongNames, PathRulesTable) {
  const std::string longest(kMaxNameBytes, 'n');
  struct Case {
    std::string path;
    std::string problem;  // what PathProblem says of it, "" when valid
  };
  // 100 + 1 + 139 bytes make exactly 240 and pass, while 140 in the last name makes 241 and fails
  // for the path although both names are short enough. A single name of 240 bytes fits the path
  // limit, so it is refused for the name.
  const Case cases[] = {
      {longest, ""},
      {"d/" + longest, ""},
      {std::string(100, 'a').append("/").append(139, 'b'), ""},  // 240 bytes in two names
      {longest + "n", format("the name %q is longer than %d bytes, the most a sync can write beside its temporary name",
                             longest + "n", kMaxNameBytes)},
      {std::string(240, 'n'), format("the name %q is longer than %d bytes, the most a sync can write beside its "
                                     "temporary name", std::string(240, 'n'), kMaxNameBytes)},
      {std::string(100, 'a').append("/").append(140, 'b'), "the path is longer than 240 bytes"},
      {"", "the path is empty"},
      {"/abs", "the path begins with \"/\""},
      {"a//b", "the path has an empty name in it"},
      {"a/../b", "the path has a name \".\" or \"..\" in it"},
      {"a\tb", "the path holds a control character"},
      {"c:/x", "the path holds \":\" or \"\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathProblem(c.path), c.problem) << quote(c.path);
    // ValidPath must agree with PathProblem on each row: valid exactly when there is no problem to
    // tell.
    EXPECT_EQ(ValidPath(c.path), c.problem.empty()) << quote(c.path);
  }
}

TEST(WindowsNames, ProblemsNameTheElement) {
  const std::pair<std::string, std::string> bad[] = {
      {"data/CON", "the name \"CON\" is a device's on Windows"},
      {"nul.txt", "the name \"nul.txt\" is a device's on Windows"},
      {"Aux .pak", "the name \"Aux .pak\" is a device's on Windows"},
      {"com1", "the name \"com1\" is a device's on Windows"},
      {"LPT9.log", "the name \"LPT9.log\" is a device's on Windows"},
      {"COM\u00b9.x", "the name \"COM\u00b9.x\" is a device's on Windows"},
      {"conin$", "the name \"conin$\" is a device's on Windows"},
      {"dir./x", "the name \"dir.\" ends in a dot or a blank, which Windows drops"},
      {"x/trailing ", "the name \"trailing \" ends in a dot or a blank, which Windows drops"},
      {"a<b", "the name \"a<b\" holds one of <>:\"|?*, which Windows does not allow in names"},
      {"what?/x", "the name \"what?\" holds one of <>:\"|?*, which Windows does not allow in names"},
      {"a\x1f", "the name \"a\\x1f\" holds a control character, which Windows does not allow in names"},
  };
  for (const auto& [path, why] : bad) EXPECT_EQ(WindowsNameProblem(path), why) << quote(path);
  // Near misses: a device name must match whole up to its extension, so a longer word, two digits
  // after COM, or LPT without a digit is an ordinary name. A leading dot is fine too.
  for (const char* fine : {"CONSOLE", "con2", "COM10", "LPT", "nul_", "a.b.c", ".hidden", "Com1x", "x/COMA.txt"})
    EXPECT_EQ(WindowsNameProblem(fine), "") << fine;
}

// Size and hash are the same for each entry, so the tests below depend on paths alone. The order
// is kept, which lets expected indexes refer to positions in the path lists.
std::vector<File> filesOf(const std::vector<std::string>& paths) {
  std::vector<File> out;
  for (const std::string& p : paths) out.push_back(File{p, 1, std::string(64, 'a')});
  return out;
}

TEST(SamePlace, FilesAndFoldersOneSystemHoldsAsOne) {
  struct Case {
    std::vector<std::string> paths;
    // The two clashing spellings, the earlier entry's first; a pair of empty strings means no
    // clash.
    std::pair<std::string, std::string> exact, ignore;
  };
  // The clash is reported at the element where the spellings part, not at the files: "a/b/X" and
  // "a/B/y" give "a/b" and "a/B". A file that is also a folder clashes under both rules, but a
  // folder shared in one spelling by several files does not.
  const Case cases[] = {
      {{"Data/Foo.pak", "Data/foo.pak"}, {}, {"Data/Foo.pak", "Data/foo.pak"}},
      {{"Data/a", "data/b"}, {}, {"Data", "data"}},
      {{"a/b/X", "a/B/y"}, {}, {"a/b", "a/B"}},
      {{"fine", "FINE/x"}, {}, {"fine", "FINE"}},
      {{"\u00c9t\u00e9", "\u00e9T\u00c9"}, {}, {"\u00c9t\u00e9", "\u00e9T\u00c9"}},
      {{"same", "same"}, {"same", "same"}, {"same", "same"}},
      {{"a", "a/b"}, {"a", "a"}, {"a", "a"}},
      {{"Data/a", "Data/b", "Data/sub/c", "other"}, {}, {}},
  };
  for (const Case& c : cases) {
    // The label reads paths[1], so each case needs at least two paths.
    EXPECT_EQ(SamePlace(filesOf(c.paths), NameCase::Exact), c.exact) << c.paths[1];
    EXPECT_EQ(SamePlace(filesOf(c.paths), NameCase::Ignore), c.ignore) << c.paths[1];
  }
}

// What a sync keeps, deletes and respells going from one build to the next,
// with each system's rule: on Windows a case-only rename is the same file.
TEST(ComparePaths, StaleAndRecasedByEachSystemsRule) {
  struct Case {
    const char* name;
    std::vector<std::string> installed, build;
    // Stale indexes count into the installed list, recased ones into the build. In "renamed and
    // one gone", ignoring case leaves installed 1, Data/old, stale and build 0, data/a, recased.
    std::vector<size_t> staleExact, staleIgnore, recasedIgnore;
  };
  // Entries are matched by path, not position, so a reordered build changes nothing. A file new to
  // the build is recased as well when its folder is already there in another spelling: data/new,
  // build index 1, beside the installed Data/a.
  const Case cases[] = {
      {"file renamed in case", {"game", "Data/Foo.pak"}, {"game", "Data/foo.pak"}, {1}, {}, {1}},
      {"folder renamed in case", {"Data/a", "Data/b"}, {"data/a", "data/b"}, {0, 1}, {}, {0, 1}},
      {"renamed and one gone", {"Data/a", "Data/old"}, {"data/a"}, {0, 1}, {1}, {0}},
      {"new file in a folder now spelled otherwise", {"Data/a"}, {"Data/a", "data/new"}, {}, {}, {1}},
      {"letters beyond ASCII", {"\u00c9t\u00e9/x"}, {"\u00e9t\u00e9/x"}, {0}, {}, {0}},
      {"same build", {"a", "b/c"}, {"a", "b/c"}, {}, {}, {}},
      {"reordered", {"a", "b"}, {"b", "a"}, {}, {}, {}},
      {"a file gone", {"a", "b", "c"}, {"a", "c"}, {1}, {1}, {}},
      {"a new file", {"a"}, {"a", "B"}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PathChanges exact = ComparePaths(filesOf(c.installed), filesOf(c.build), NameCase::Exact);
    EXPECT_EQ(exact.stale, c.staleExact);
    // With exact comparison another spelling is another file, so it shows up as stale and nothing
    // is ever recased; hence the table has no column for it.
    EXPECT_TRUE(exact.recased.empty());
    const PathChanges ignore = ComparePaths(filesOf(c.installed), filesOf(c.build), NameCase::Ignore);
    EXPECT_EQ(ignore.stale, c.staleIgnore);
    EXPECT_EQ(ignore.recased, c.recasedIgnore);
  }
}

// Publishing refuses, naming the path, what no sync could write, and unless
// the build is for Linux only, what Windows cannot hold.
TEST(CheckBuildNames, RefusesWithThePath) {
  const std::string longest(kMaxNameBytes, 'n');
  struct Case {
    std::vector<std::string> paths;
    std::string always, windows;  // the error's text; "" for none
  };
  // The overlong name gives the same text in both columns because the general path rules win over
  // the Windows ones. Its wording is taken from PathProblem, which PathRulesTable pins down. In a
  // clash the later path is the one refused, and the earlier one is named after "beside".
  const Case cases[] = {
      {{"game", longest}, "", ""},
      {{"game", longest + "n"},
       format("cannot publish %q: %s", longest + "n", PathProblem(longest + "n")),
       format("cannot publish %q: %s", longest + "n", PathProblem(longest + "n"))},
      {{"data/CON.pak", "game"}, "", "cannot publish \"data/CON.pak\": the name \"CON.pak\" is a device's on Windows"},
      {{"game", "notes."}, "", "cannot publish \"notes.\": the name \"notes.\" ends in a dot or a blank, which Windows drops"},
      {{"Data/Foo.pak", "Data/foo.pak"}, "",
       "cannot publish \"Data/foo.pak\" beside \"Data/Foo.pak\": they differ only in letter case, and Windows holds "
       "them as one"},
      {{"Data/a", "data/b"}, "",
       "cannot publish \"data\" beside \"Data\": they differ only in letter case, and Windows holds them as one"},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.files = filesOf(c.paths);
    // The flag adds the Windows rules to the general ones; the same manifest goes through both
    // ways, so a name only Windows refuses must pass the first call.
    Error linuxOnly = CheckBuildNames(m, false), windows = CheckBuildNames(m, true);
    EXPECT_EQ(linuxOnly ? linuxOnly.text() : "", c.always) << c.paths[1];
    EXPECT_EQ(windows ? windows.text() : "", c.windows) << c.paths[1];
    // Only the Windows rules are marked as such, for the hint about --linux-only.
    EXPECT_EQ(is(windows, ErrWindowsName), !c.windows.empty() && c.always.empty()) << c.paths[1];
  }
}

}  // namespace
}  // namespace ost::patcher
