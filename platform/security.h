// Who may change a folder on Windows, decided from its owner and access list
// alone: no handle and no system call, so the same rule runs and is tested on
// every platform. The Windows side reads a folder's descriptor from an open
// handle into this model (security_windows.h) and asks the rule before an
// administrator step passes through the folder or writes into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ost::security {

// Access rights, with the values Windows gives them.
inline constexpr std::uint32_t kReadData = 0x1;          // list a folder
inline constexpr std::uint32_t kWriteData = 0x2;         // add a file to a folder
inline constexpr std::uint32_t kAppendData = 0x4;        // add a sub-folder to a folder
inline constexpr std::uint32_t kReadEa = 0x8;
inline constexpr std::uint32_t kWriteEa = 0x10;
inline constexpr std::uint32_t kExecute = 0x20;          // pass through a folder
inline constexpr std::uint32_t kDeleteChild = 0x40;      // delete any name a folder holds
inline constexpr std::uint32_t kReadAttributes = 0x80;
inline constexpr std::uint32_t kWriteAttributes = 0x100;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kSynchronize = 0x100000;
inline constexpr std::uint32_t kMaximumAllowed = 0x2000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
// The file system's meaning of the generic rights.
inline constexpr std::uint32_t kFileGenericRead = 0x120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x1200a0;
inline constexpr std::uint32_t kFileAllAccess = 0x1f01ff;

// Entry types (ACE_HEADER.AceType) that the rule tells apart; any other
// value is kept as it is.
inline constexpr std::uint8_t kAccessAllowed = 0;
inline constexpr std::uint8_t kAccessDenied = 1;
inline constexpr std::uint8_t kAccessDeniedObject = 6;
inline constexpr std::uint8_t kAccessDeniedCallback = 10;
inline constexpr std::uint8_t kAccessDeniedCallbackObject = 12;

// Entry flags (ACE_HEADER.AceFlags).
inline constexpr std::uint8_t kObjectInherit = 0x1;
inline constexpr std::uint8_t kContainerInherit = 0x2;
inline constexpr std::uint8_t kNoPropagateInherit = 0x4;
inline constexpr std::uint8_t kInheritOnly = 0x8;
inline constexpr std::uint8_t kInherited = 0x10;

// Well-known accounts, as SID strings.
inline constexpr const char* kSystem = "S-1-5-18";
inline constexpr const char* kAdministrators = "S-1-5-32-544";
inline constexpr const char* kUsers = "S-1-5-32-545";
inline constexpr const char* kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct Ace {
  std::uint8_t type = kAccessAllowed;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;  // "S-1-..."; empty for an entry whose account was not read
};

struct Descriptor {
  std::string owner;  // "S-1-..."; empty when the descriptor names none
  // No access list at all (or a null one): every account has every right.
  bool nullDacl = false;
  // The list takes nothing from the parent folder (SE_DACL_PROTECTED).
  bool daclProtected = false;
  std::vector<Ace> dacl;
};

// Reads a security descriptor string ("O:SYD:PAI(A;OICI;FA;;;SY)..."): the
// owner, the access list with its flags, and (skipped) the group and the
// system list. Entry types other than A and D are kept as their type
// values; an unknown code, account alias or right is an error.
Error parseSddl(std::string_view text, Descriptor& out);

// The generic rights of `mask` replaced by what they mean for files and folders.
std::uint32_t mapGeneric(std::uint32_t mask);

// A readable name for a SID ("BUILTIN\Users"), else the SID itself.
std::string accountName(std::string_view sid);

// What an administrator step does with a folder.
enum class Use {
  // Opens a name in it (a sub-folder on the way, or a name to delete): the
  // names it holds must stay as they are.
  passThrough,
  // Also writes a new file into it, which takes the folder's inheritable entries.
  writeInto,
};

struct Verdict {
  bool allowed = false;
  // Why not, as a whole sentence naming the folder; empty when allowed.
  std::string reason;
};

// Whether an administrator step running as `stepAccount` (a SID string) may
// use `folder` (its path, for the sentence) with the descriptor `d`:
// - the owner is the system, the Administrators group, TrustedInstaller or
//   the step's account;
// - no null list, and no allowing entry of a type not read here;
// - no entry that applies to the folder itself gives another account a
//   right to remove, rename or re-point what it holds (DELETE,
//   FILE_DELETE_CHILD, WRITE_DAC, WRITE_OWNER, MAXIMUM_ALLOWED). Adding
//   names and writing attributes pass: neither replaces an existing name,
//   and a reparse point cannot be set on a folder that holds something;
// - for writeInto, unless the new file gets a protected list of its own
//   (`fileProtected`), no entry that files inherit gives another account
//   write or delete on the file.
Verdict judgeFolder(const Descriptor& d, const std::string& folder, const std::string& stepAccount, Use use,
                    bool fileProtected = false);

// Whether the owner is one that the rule trusts.
bool trustedOwner(const Descriptor& d, const std::string& stepAccount);

// Whether any account but the trusted ones may write anything into the
// folder or into what is later made in it (adding names included): a
// folder of the launcher's own that says so is taken back.
bool othersMayWrite(const Descriptor& d, const std::string& stepAccount);

// The access list that folders an administrator step makes get: its own,
// protected from the parent's entries; the system and the administrators
// have full control, every user may read and run.
inline constexpr const char* kStepFolderSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The same for a game folder, where every user may also change, add and
// delete, inherited by everything made in it.
inline constexpr const char* kGameFolderSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)";

}  // namespace ost::security
