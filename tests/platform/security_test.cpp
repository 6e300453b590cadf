// The trust rule of administrator steps over recorded Windows descriptors,
// and the reader of descriptor strings they are written in. Built and run
// on Linux and (the same file) under Wine, which keeps no access lists.
#include "platform/security.h"

#include <gtest/gtest.h>

#include <string>

namespace ost::security {
namespace {

const std::string kTI = kTrustedInstaller;
// Two accounts of the machine: the player who made a folder, and the
// administrator whose step runs.
const std::string kAlice = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string kBob = "S-1-5-21-1004336348-1177238915-682003330-1002";

// Stock Windows 10/11 folders, recorded as the SDDL of their owner and
// access list (icacls and Get-Acl's Sddl as documented for a fresh install;
// Microsoft's defaults for these folders). icacls' WD/AD/WEA/WA on a folder
// are SDDL's DC/LC/RP/CR.
const std::string kDriveRoot =  // C:\ ; Authenticated Users:(AD) and (OI)(CI)(IO)(M)
    "O:" + kTI + "G:" + kTI +
    "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)"
    "S:(ML;OINPIO;NW;;;HI)";
const std::string kProgramFiles =
    "O:" + kTI + "G:" + kTI + "D:PAI(A;;FA;;;" + kTI + ")(A;CIIO;GA;;;" + kTI +
    ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
    "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)(A;;0x1200a9;;;S-1-15-2-2)"
    "(A;OICIIO;GXGR;;;S-1-15-2-2)";
const std::string kProgramData =  // Users:(CI)(WD,AD,WEA,WA) on the folder itself
    "O:SYG:SYD:PAI(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)";
const std::string kStartMenuPrograms =  // ProgramData\Microsoft\Windows\Start Menu\Programs
    "O:SYG:SYD:AI(A;OICIIOID;GA;;;CO)(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"
    "(A;OICIID;0x1200a9;;;WD)";
const std::string kUsers =
    "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;;0x1200a9;;;WD)"
    "(A;OICIIO;GXGR;;;WD)";
const std::string kPublic =  // INTERACTIVE, SERVICE and BATCH may add
    "O:SYG:SYD:PAI(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;IU)(A;CI;DCLC;;;IU)"
    "(A;OICI;0x1200a9;;;SU)(A;CI;DCLC;;;SU)(A;OICI;0x1200a9;;;S-1-5-3)(A;CI;DCLC;;;S-1-5-3)";
const std::string kPublicDesktop =
    "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;IU)(A;OICI;0x1200a9;;;SU)"
    "(A;OICI;0x1200a9;;;S-1-5-3)";
const std::string kAliceProfile =  // C:\Users\alice
    "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kAlice + ")";
// What a folder made under C:\ inherits: Authenticated Users may modify it.
const std::string kInheritedFromDriveRoot =
    "D:AI(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;OICIID;0x1200a9;;;BU)"
    "(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)";
// A game folder after the Users grant, below a root the step made.
const std::string kGrantedGameFolder =
    "O:BAD:AI(A;OICI;0x1301bf;;;BU)(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)";

std::string refusal(const std::string& folder, const std::string& why) {
  return folder + " can be changed by other accounts (" + why + "): refusing to write there as administrator";
}

struct Row {
  const char* what;
  std::string folder;
  std::string sddl;
  Use use;
  bool fileProtected;
  std::string step;
  std::string reason;  // empty: allowed
};

void check(const Row& r) {
  SCOPED_TRACE(r.what);
  Descriptor d;
  ASSERT_FALSE(parseSddl(r.sddl, d)) << r.sddl;
  Verdict v = judgeFolder(d, r.folder, r.step, r.use, r.fileProtected);
  EXPECT_EQ(v.allowed, r.reason.empty()) << v.reason;
  EXPECT_EQ(v.reason, r.reason);
}

TEST(SecurityRule, StockFolders) {
  const Use pass = Use::passThrough, into = Use::writeInto;
  const Row rows[] = {
      {"a drive's root: everyone may add folders, which is no way to replace one", "C:\\", kDriveRoot, pass, false,
       kBob, ""},
      {"a file written into a drive's root would be Authenticated Users' to change", "C:\\", kDriveRoot, into, false,
       kBob, refusal("C:\\", "NT AUTHORITY\\Authenticated Users may change a file written there")},
      {"unless the file gets a protected list of its own", "C:\\", kDriveRoot, into, true, kBob, ""},
      {"Program Files", "C:\\Program Files", kProgramFiles, pass, false, kBob, ""},
      {"Program Files (x86), written into", "C:\\Program Files (x86)", kProgramFiles, into, false, kBob, ""},
      {"ProgramData: Users may add names and write attributes there", "C:\\ProgramData", kProgramData, pass, false,
       kBob, ""},
      {"ProgramData, written into: the Users entry is not passed on to files", "C:\\ProgramData", kProgramData, into,
       false, kBob, ""},
      {"the all users' Start menu", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs", kStartMenuPrograms,
       into, false, kBob, ""},
      {"C:\\Users", "C:\\Users", kUsers, pass, false, kBob, ""},
      {"C:\\Users\\Public: INTERACTIVE may add", "C:\\Users\\Public", kPublic, pass, false, kBob, ""},
      {"the public desktop", "C:\\Users\\Public\\Desktop", kPublicDesktop, into, false, kBob, ""},
      {"another player's profile", "C:\\Users\\alice", kAliceProfile, pass, false, kBob,
       refusal("C:\\Users\\alice", kAlice + " may move or delete it")},
      {"the step's own profile", "C:\\Users\\alice", kAliceProfile, into, false, kAlice, ""},
      {"a folder a player made under C:\\", "C:\\Games", "O:" + kAlice + kInheritedFromDriveRoot, pass, false, kBob,
       refusal("C:\\Games", "it belongs to " + kAlice + ", who may change who has access to it")},
      {"one an administrator made there still gives Authenticated Users modify", "C:\\Games",
       "O:BA" + kInheritedFromDriveRoot, pass, false, kBob,
       refusal("C:\\Games", "NT AUTHORITY\\Authenticated Users may move or delete it")},
      {"a folder the step made", "C:\\Games", std::string("O:BA") + kStepFolderSddl, pass, false, kBob, ""},
      {"the launcher's folder, written into", "C:\\Games\\Ostrevan\\Launcher", std::string("O:BA") + kStepFolderSddl,
       into, false, kBob, ""},
      {"a game folder made by the step is every player's", "C:\\Games\\Ostrevan\\_live_",
       std::string("O:BA") + kGameFolderSddl, pass, false, kBob,
       refusal("C:\\Games\\Ostrevan\\_live_", "BUILTIN\\Users may move or delete it")},
      {"and so is one granted by an older install", "C:\\Games\\Ostrevan\\_live_", kGrantedGameFolder, pass, false,
       kBob, refusal("C:\\Games\\Ostrevan\\_live_", "BUILTIN\\Users may move or delete it")},
  };
  for (const Row& r : rows) check(r);
}

TEST(SecurityRule, HostileFolders) {
  const Use pass = Use::passThrough, into = Use::writeInto;
  const std::string f = "C:\\Foo";
  const auto sd = [](const std::string& aces) { return "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" + aces; };
  const Row rows[] = {
      {"Users with DELETE", f, sd("(A;;SD;;;BU)"), pass, false, kBob, refusal(f, "BUILTIN\\Users may move or delete it")},
      {"Users with FILE_DELETE_CHILD on the parent", f, sd("(A;;0x1200a9;;;BU)(A;;DT;;;BU)"), pass, false, kBob,
       refusal(f, "BUILTIN\\Users may delete what it holds")},
      {"GENERIC_ALL is FILE_ALL_ACCESS", f, sd("(A;;GA;;;BU)"), pass, false, kBob,
       refusal(f, "BUILTIN\\Users may move or delete it")},
      {"WRITE_DAC for Everyone", f, sd("(A;;WD;;;WD)"), pass, false, kBob,
       refusal(f, "Everyone may change who has access to it")},
      {"WRITE_OWNER", f, sd("(A;;WO;;;AU)"), pass, false, kBob,
       refusal(f, "NT AUTHORITY\\Authenticated Users may take it over as its owner")},
      {"MAXIMUM_ALLOWED", f, sd("(A;;0x2000000;;;BU)"), pass, false, kBob,
       refusal(f, "BUILTIN\\Users may ask for any right it holds")},
      {"an owner of no trusted kind", f, "O:" + kAlice + "D:PAI(A;OICI;FA;;;SY)", pass, false, kBob,
       refusal(f, "it belongs to " + kAlice + ", who may change who has access to it")},
      {"CREATOR OWNER as an owner", f, "O:COD:PAI(A;OICI;FA;;;SY)", pass, false, kBob,
       refusal(f, "it belongs to CREATOR OWNER, who may change who has access to it")},
      {"a null access list", f, "O:SYD:NO_ACCESS_CONTROL", pass, false, kBob,
       refusal(f, "it has no access list, so every account has every right")},
      {"no access list at all", f, "O:SY", pass, false, kBob,
       refusal(f, "it has no access list, so every account has every right")},
      {"an allowing entry with a condition", f, sd("(XA;;FA;;;BU;(Member_of {SID(BA)}))"), pass, false, kBob,
       refusal(f, "it holds an access entry of a kind not checked here (type 9)")},
      {"an allowing object entry", f, sd("(OA;;CC;;;BU)"), pass, false, kBob,
       refusal(f, "it holds an access entry of a kind not checked here (type 5)")},
      {"denials only take away", f, sd("(D;;FA;;;BU)(XD;;FA;;;WD;(Member_of {SID(BA)}))"), pass, false, kBob, ""},
      {"adding names and writing attributes", f, sd("(A;;0x1201bf;;;WD)"), pass, false, kBob, ""},
      {"inherit-only DELETE does not touch the folder", f, sd("(A;OICIIO;SD;;;BU)"), pass, false, kBob, ""},
      {"but a file written there gets it", f, sd("(A;OICIIO;SD;;;BU)"), into, false, kBob,
       refusal(f, "BUILTIN\\Users may delete a file written there")},
      {"no-propagate still reaches the folder's own files", f, sd("(A;OINPIO;FW;;;BU)"), into, false, kBob,
       refusal(f, "BUILTIN\\Users may change a file written there")},
      {"GENERIC_WRITE on files, mapped", f, sd("(A;OI;GW;;;BU)"), into, false, kBob,
       refusal(f, "BUILTIN\\Users may change a file written there")},
      {"... which is no right over the folder's names", f, sd("(A;OI;GW;;;BU)"), pass, false, kBob, ""},
      {"an entry for sub-folders only does not reach files", f, sd("(A;CIIO;GA;;;BU)"), into, false, kBob, ""},
      {"WRITE_OWNER on new files", f, sd("(A;OIIO;WO;;;IU)"), into, false, kBob,
       refusal(f, "NT AUTHORITY\\INTERACTIVE may take over a file written there")},
      {"CREATOR OWNER's entries are the step's on its own files", f, sd("(A;OICIIO;GA;;;CO)"), into, false, kBob, ""},
      {"the step's own account", f, sd("(A;OICI;FA;;;" + kBob + ")"), into, false, kBob, ""},
      {"TrustedInstaller as the owner", f, "O:" + kTI + "D:PAI(A;OICI;FA;;;SY)", pass, false, kBob, ""},
  };
  for (const Row& r : rows) check(r);
}

TEST(SecurityRule, OthersMayWriteTellsWhichOwnFoldersToTakeBack) {
  const struct {
    std::string sddl;
    bool expected;
  } rows[] = {
      {std::string("O:BA") + kStepFolderSddl, false},
      {std::string("O:BA") + kGameFolderSddl, true},
      {"O:BAD:PAI(A;OICI;FA;;;SY)(A;;DCLC;;;BU)", true},  // adding names counts for the launcher's own folders
      {"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICIIO;SDGXGWGR;;;AU)", true},
      {"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(D;;FA;;;BU)", false},
      {"O:BAD:NO_ACCESS_CONTROL", true},
  };
  for (const auto& r : rows) {
    Descriptor d;
    ASSERT_FALSE(parseSddl(r.sddl, d)) << r.sddl;
    EXPECT_EQ(othersMayWrite(d, kBob), r.expected) << r.sddl;
  }
}

TEST(SecuritySddl, ReadsOwnerListFlagsAndEntries) {
  Descriptor d;
  ASSERT_FALSE(parseSddl("O:S-1-5-021G:SYD:PAI(A;OICIIO;GA;;;CO)(D;NPID;0x1200A9;;;S-1-5-21-1-2-3-1001)(A;;DCLCRPCR;;;WD)"
                         "S:(ML;OINPIO;NW;;;HI)",
                         d));
  EXPECT_EQ(d.owner, "S-1-5-21");  // written back in plain decimal
  EXPECT_FALSE(d.nullDacl);
  EXPECT_TRUE(d.daclProtected);
  ASSERT_EQ(d.dacl.size(), 3u);  // the system list is not the access list
  EXPECT_EQ(d.dacl[0].type, kAccessAllowed);
  EXPECT_EQ(d.dacl[0].flags, kObjectInherit | kContainerInherit | kInheritOnly);
  EXPECT_EQ(d.dacl[0].mask, kGenericAll);
  EXPECT_EQ(d.dacl[0].sid, "S-1-3-0");
  EXPECT_EQ(d.dacl[1].type, kAccessDenied);
  EXPECT_EQ(d.dacl[1].flags, kNoPropagateInherit | kInherited);
  EXPECT_EQ(d.dacl[1].mask, kFileGenericRead | kFileGenericExecute);
  EXPECT_EQ(d.dacl[1].sid, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(d.dacl[2].mask, kWriteData | kAppendData | kWriteEa | kWriteAttributes);
  EXPECT_EQ(d.dacl[2].sid, "S-1-1-0");

  ASSERT_FALSE(parseSddl("D:(A;;FA;;;BU)", d));
  EXPECT_EQ(d.owner, "");
  EXPECT_FALSE(d.daclProtected);
  EXPECT_EQ(d.dacl[0].mask, kFileAllAccess);
  ASSERT_FALSE(parseSddl(kProgramFiles, d));
  EXPECT_EQ(d.owner, kTI);
  EXPECT_EQ(d.dacl.size(), 13u);
}

TEST(SecuritySddl, MapsGenericRightsWithTheFileMapping) {
  EXPECT_EQ(mapGeneric(kGenericRead | kGenericExecute), 0x1200a9u);  // icacls' RX
  EXPECT_EQ(mapGeneric(kDelete | kGenericRead | kGenericWrite | kGenericExecute), 0x1301bfu);  // M
  EXPECT_EQ(mapGeneric(kGenericAll | kWriteDac), kFileAllAccess);
  EXPECT_EQ(mapGeneric(kDeleteChild), kDeleteChild);
}

TEST(SecuritySddl, RefusesMalformedStrings) {
  for (const char* bad : {
           "O:XX",                                 // unknown alias
           "O:SYO:BA",                             // a part twice
           "O:S-1-5-x",                            // not a SID
           "D:(A;;FA;;;S-1-5-4294967296)",         // a sub-authority too large
           "D:(A;;FA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)",
           "D:(A;;FA;;;BU",                        // not closed
           "D:(A;;FA;;BU)",                        // five fields
           "D:(Q;;FA;;;BU)",                       // unknown type
           "D:(A;ZZ;FA;;;BU)",                     // unknown flag
           "D:(A;;QQ;;;BU)",                       // unknown right
           "D:(A;;;;;BU)",                         // no rights
           "D:(A;;0x;;;BU)", "D:(A;;0x1FFFFFFFF;;;BU)", "D:(A;;0x12G;;;BU)",
           "D:(A;;FA;01234567-89ab-cdef-0123-456789abcdef;;BU)",  // an object type on a plain entry
           "D:(A;;FA;;;BU;(Member_of {SID(BA)}))",                // a condition on a plain entry
           "D:NO_ACCESS_CONTROL(A;;FA;;;BU)",
           "D:(A;;FA;;;BU)junk",
           "X:",
       }) {
    Descriptor d;
    Error err = parseSddl(bad, d);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.text().find(bad), std::string::npos) << err.text();
  }
}

TEST(SecuritySddl, NamesKnownAccounts) {
  EXPECT_EQ(accountName("S-1-5-32-545"), "BUILTIN\\Users");
  EXPECT_EQ(accountName(kTI), "NT SERVICE\\TrustedInstaller");
  EXPECT_EQ(accountName(kAlice), kAlice);
}

}  // namespace
}  // namespace ost::security
