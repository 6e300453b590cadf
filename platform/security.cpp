// The trust rule over a folder's owner and access list, and the reader of
// security descriptor strings that tests and constants write them in.
#include "platform/security.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

namespace ost::security {

namespace {

// The accounts that SDDL names by two letters. Domain-relative ones (DA,
// DU, ...) need a domain to mean anything and are not read.
struct Alias {
  const char* code;
  const char* sid;
};
constexpr Alias kAliases[] = {
    {"SY", "S-1-5-18"},         {"BA", "S-1-5-32-544"},   {"BU", "S-1-5-32-545"},   {"BG", "S-1-5-32-546"},
    {"PU", "S-1-5-32-547"},     {"AO", "S-1-5-32-548"},   {"SO", "S-1-5-32-549"},   {"PO", "S-1-5-32-550"},
    {"BO", "S-1-5-32-551"},     {"RE", "S-1-5-32-552"},   {"RU", "S-1-5-32-554"},   {"RD", "S-1-5-32-555"},
    {"NO", "S-1-5-32-556"},     {"MU", "S-1-5-32-558"},   {"LU", "S-1-5-32-559"},   {"IS", "S-1-5-32-568"},
    {"CY", "S-1-5-32-569"},     {"ER", "S-1-5-32-573"},   {"WD", "S-1-1-0"},        {"CO", "S-1-3-0"},
    {"CG", "S-1-3-1"},          {"OW", "S-1-3-4"},        {"NU", "S-1-5-2"},        {"IU", "S-1-5-4"},
    {"SU", "S-1-5-6"},          {"AN", "S-1-5-7"},        {"PS", "S-1-5-10"},       {"AU", "S-1-5-11"},
    {"RC", "S-1-5-12"},         {"WR", "S-1-5-33"},       {"LS", "S-1-5-19"},       {"NS", "S-1-5-20"},
    {"AC", "S-1-15-2-1"},       {"LW", "S-1-16-4096"},    {"ME", "S-1-16-8192"},    {"MP", "S-1-16-8448"},
    {"HI", "S-1-16-12288"},     {"SI", "S-1-16-16384"},
};

struct Name {
  const char* sid;
  const char* name;
};
constexpr Name kNames[] = {
    {"S-1-1-0", "Everyone"},
    {"S-1-3-0", "CREATOR OWNER"},
    {"S-1-3-1", "CREATOR GROUP"},
    {"S-1-3-4", "OWNER RIGHTS"},
    {"S-1-5-2", "NT AUTHORITY\\NETWORK"},
    {"S-1-5-3", "NT AUTHORITY\\BATCH"},
    {"S-1-5-4", "NT AUTHORITY\\INTERACTIVE"},
    {"S-1-5-6", "NT AUTHORITY\\SERVICE"},
    {"S-1-5-7", "NT AUTHORITY\\ANONYMOUS LOGON"},
    {"S-1-5-11", "NT AUTHORITY\\Authenticated Users"},
    {"S-1-5-18", "NT AUTHORITY\\SYSTEM"},
    {"S-1-5-19", "NT AUTHORITY\\LOCAL SERVICE"},
    {"S-1-5-20", "NT AUTHORITY\\NETWORK SERVICE"},
    {"S-1-5-32-544", "BUILTIN\\Administrators"},
    {"S-1-5-32-545", "BUILTIN\\Users"},
    {"S-1-5-32-546", "BUILTIN\\Guests"},
    {"S-1-5-32-547", "BUILTIN\\Power Users"},
    {"S-1-15-2-1", "APPLICATION PACKAGE AUTHORITY\\ALL APPLICATION PACKAGES"},
    {kTrustedInstaller, "NT SERVICE\\TrustedInstaller"},
};

struct Code {
  const char* code;
  std::uint32_t value;
};
// Rights by their SDDL codes; for files and folders the object-specific
// codes stand for: CC read data / list, DC write data / add file, LC append
// data / add sub-folder, SW read extended attributes, RP write extended
// attributes, WP execute / traverse, DT delete child, LO read attributes,
// CR write attributes.
constexpr Code kRights[] = {
    {"GA", kGenericAll},  {"GR", kGenericRead},  {"GW", kGenericWrite},    {"GX", kGenericExecute},
    {"RC", kReadControl}, {"SD", kDelete},       {"WD", kWriteDac},        {"WO", kWriteOwner},
    {"RP", 0x10},         {"WP", 0x20},          {"CC", 0x1},              {"DC", 0x2},
    {"LC", 0x4},          {"SW", 0x8},           {"LO", 0x80},             {"DT", 0x40},
    {"CR", 0x100},        {"FA", kFileAllAccess}, {"FR", kFileGenericRead}, {"FW", kFileGenericWrite},
    {"FX", kFileGenericExecute}, {"KA", 0xf003f}, {"KR", 0x20019},         {"KW", 0x20006},
    {"KX", 0x20019},      {"NR", 0x2},           {"NW", 0x1},              {"NX", 0x4},
};

// Entry types by their codes; those whose entries carry object GUIDs, and
// those that may carry a condition or attribute as a seventh field.
struct Type {
  const char* code;
  std::uint8_t value;
  bool object;
  bool extra;
};
constexpr Type kTypes[] = {
    {"A", kAccessAllowed, false, false}, {"D", kAccessDenied, false, false}, {"OA", 5, true, false},
    {"OD", 6, true, false},              {"AU", 2, false, false},             {"AL", 3, false, false},
    {"OU", 7, true, false},              {"OL", 8, true, false},              {"ML", 0x11, false, false},
    {"XA", 9, false, true},              {"XD", 10, false, true},             {"ZA", 11, true, true},
    {"XU", 13, false, true},             {"RA", 0x12, false, true},           {"SP", 0x13, false, false},
};

struct Flag {
  const char* code;
  std::uint8_t value;
};
constexpr Flag kFlags[] = {{"OI", kObjectInherit}, {"CI", kContainerInherit}, {"NP", kNoPropagateInherit},
                           {"IO", kInheritOnly},   {"ID", kInherited},        {"SA", 0x40},
                           {"FA", 0x80},           {"CR", 0x20}};

Error malformed(std::string_view text, std::string_view why) {
  return Error::New(format("security descriptor %q: %s", text, why));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at most `max`.
bool decimal(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  out = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    const std::uint64_t digit = std::uint64_t(c - '0');
    if (out > (max - digit) / 10) return false;
    out = out * 10 + digit;
  }
  return true;
}

// "S-1-<authority>-<sub>..." with at most 15 sub-authorities, written back
// in its plain decimal form.
bool sidLiteral(std::string_view s, std::string& out) {
  if (!s.starts_with("S-1-")) return false;
  std::string canonical = "S-1";
  size_t count = 0;
  for (size_t start = 4;; count++) {
    size_t end = s.find('-', start);
    std::string_view part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::uint64_t v = 0;
    const std::uint64_t max = count == 0 ? 0xffffffffffffULL : 0xffffffffULL;
    if (!decimal(part, max, v)) return false;
    canonical += "-" + std::to_string(v);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count > 15) return false;
  out = std::move(canonical);
  return true;
}

// An account: a two-letter alias or a SID literal.
bool sidOf(std::string_view s, std::string& out) {
  for (const Alias& a : kAliases) {
    if (s == a.code) {
      out = a.sid;
      return true;
    }
  }
  return sidLiteral(s, out);
}

bool rightsOf(std::string_view s, std::uint32_t& out) {
  out = 0;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    if (s.empty() || s.size() > 8) return false;
    for (char c : s) {
      const int v = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (v < 0) return false;
      out = out << 4 | std::uint32_t(v);
    }
    return true;
  }
  if (s.empty() || s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    bool known = false;
    for (const Code& c : kRights) {
      if (s.substr(i, 2) == c.code) {
        out |= c.value;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

bool flagsOf(std::string_view s, std::uint8_t& out) {
  out = 0;
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    bool known = false;
    for (const Flag& f : kFlags) {
      if (s.substr(i, 2) == f.code) {
        out |= f.value;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

bool guidOrEmpty(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// One entry's text between its parentheses.
Error parseAce(std::string_view whole, std::string_view s, Ace& out) {
  std::vector<std::string_view> fields;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i < s.size()) {
      if (s[i] == '(') depth++;
      if (s[i] == ')') depth--;
      if (s[i] != ';' || depth > 0) continue;
    }
    fields.push_back(s.substr(start, i - start));
    start = i + 1;
  }
  if (fields.size() < 6 || fields.size() > 7) return malformed(whole, format("entry (%s) does not have six fields", s));
  const Type* type = nullptr;
  for (const Type& t : kTypes) {
    if (fields[0] == t.code) type = &t;
  }
  if (!type) return malformed(whole, format("entry (%s) has an unknown type", s));
  if (fields.size() == 7 && (!type->extra || fields[6].size() < 2 || fields[6].front() != '(' || fields[6].back() != ')'))
    return malformed(whole, format("entry (%s) has a field too many", s));
  out = Ace();
  out.type = type->value;
  if (!flagsOf(fields[1], out.flags)) return malformed(whole, format("entry (%s) has an unknown flag", s));
  if (!rightsOf(fields[2], out.mask)) return malformed(whole, format("entry (%s) has unknown rights", s));
  if (!guidOrEmpty(fields[3]) || !guidOrEmpty(fields[4]) ||
      (!type->object && (!fields[3].empty() || !fields[4].empty())))
    return malformed(whole, format("entry (%s) has a wrong object type", s));
  if (!sidOf(fields[5], out.sid)) return malformed(whole, format("entry (%s) names an unknown account", s));
  return {};
}

// The entries of a list, each between parentheses, until the next part.
Error parseAces(std::string_view whole, std::string_view& rest, std::vector<Ace>* out) {
  while (!rest.empty() && rest.front() == '(') {
    int depth = 0;
    size_t end = 0;
    for (; end < rest.size(); end++) {
      if (rest[end] == '(') depth++;
      if (rest[end] == ')' && --depth == 0) break;
    }
    if (end == rest.size()) return malformed(whole, "an entry is not closed");
    Ace ace;
    if (Error err = parseAce(whole, rest.substr(1, end - 1), ace)) return err;
    if (out) out->push_back(std::move(ace));
    rest.remove_prefix(end + 1);
  }
  return {};
}

// Whether `rest` starts a new part ("O:", "G:", "D:", "S:").
bool atPart(std::string_view rest) {
  return rest.size() >= 2 && rest[1] == ':' && (rest[0] == 'O' || rest[0] == 'G' || rest[0] == 'D' || rest[0] == 'S');
}

// The account after "O:" or "G:": up to the next part.
Error parseSidPart(std::string_view whole, std::string_view& rest, std::string& out) {
  size_t end = 0;
  if (rest.starts_with("S-")) {
    end = 2;
    while (end < rest.size() && (isDigit(rest[end]) || rest[end] == '-')) end++;
  } else {
    end = std::min<size_t>(2, rest.size());
  }
  if (!sidOf(rest.substr(0, end), out)) return malformed(whole, format("unknown account %q", rest.substr(0, end)));
  rest.remove_prefix(end);
  return {};
}

// Whether `sid` stands for someone an administrator step already trusts:
// the system, the administrators, TrustedInstaller, the step's own account,
// and the owner (CREATOR OWNER and OWNER RIGHTS: the owner of the folder,
// checked by itself, or of a file the step makes, which is the step's).
bool trustedSid(const std::string& sid, const std::string& stepAccount) {
  return sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller || sid == "S-1-3-0" ||
         sid == "S-1-3-4" || (!stepAccount.empty() && sid == stepAccount);
}

bool isDenied(std::uint8_t type) {
  return type == kAccessDenied || type == kAccessDeniedObject || type == kAccessDeniedCallback ||
         type == kAccessDeniedCallbackObject;
}

std::string refused(const std::string& folder, const std::string& why) {
  return format("%s can be changed by other accounts (%s): refusing to write there as administrator", folder, why);
}

struct Right {
  std::uint32_t bit;
  const char* may;
};

// What the holder of each right may do to the folder's names, strongest first.
constexpr Right kReplaceRights[] = {
    {kDelete, "move or delete it"},
    {kDeleteChild, "delete what it holds"},
    {kWriteDac, "change who has access to it"},
    {kWriteOwner, "take it over as its owner"},
    {kMaximumAllowed, "ask for any right it holds"},
};

// What the holder of each right may do to a file written into the folder.
constexpr Right kFileRights[] = {
    {kWriteData, "change"},
    {kAppendData, "change"},
    {kDelete, "delete"},
    {kWriteDac, "change who has access to"},
    {kWriteOwner, "take over"},
    {kMaximumAllowed, "take any right on"},
};

}  // namespace

Error parseSddl(std::string_view text, Descriptor& out) {
  out = Descriptor();
  std::string_view rest = text;
  bool seen[4] = {};
  bool dacl = false;
  while (!rest.empty()) {
    if (!atPart(rest)) return malformed(text, format("unexpected %q", rest.substr(0, 8)));
    const char part = rest[0];
    const int index = part == 'O' ? 0 : part == 'G' ? 1 : part == 'D' ? 2 : 3;
    if (seen[index]) return malformed(text, format("%s: appears twice", rest.substr(0, 2)));
    seen[index] = true;
    rest.remove_prefix(2);
    if (part == 'O' || part == 'G') {
      std::string sid;
      if (Error err = parseSidPart(text, rest, sid)) return err;
      if (part == 'O') out.owner = std::move(sid);
      continue;
    }
    // A list: its flags, then its entries.
    bool isNull = false, isProtected = false;
    for (;;) {
      if (rest.starts_with("NO_ACCESS_CONTROL")) {
        isNull = true;
        rest.remove_prefix(17);
      } else if (rest.starts_with("AI") || rest.starts_with("AR")) {
        rest.remove_prefix(2);
      } else if (rest.starts_with("P") && !atPart(rest)) {
        isProtected = true;
        rest.remove_prefix(1);
      } else {
        break;
      }
    }
    if (Error err = parseAces(text, rest, part == 'D' ? &out.dacl : nullptr)) return err;
    if (part == 'D') {
      dacl = true;
      if (isNull && !out.dacl.empty()) return malformed(text, "a null access list with entries");
      out.nullDacl = isNull;
      out.daclProtected = isProtected;
    }
  }
  // A descriptor without an access list grants everything, as a null one does.
  if (!dacl) out.nullDacl = true;
  return {};
}

std::uint32_t mapGeneric(std::uint32_t mask) {
  std::uint32_t out = mask & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
  if (mask & kGenericRead) out |= kFileGenericRead;
  if (mask & kGenericWrite) out |= kFileGenericWrite;
  if (mask & kGenericExecute) out |= kFileGenericExecute;
  if (mask & kGenericAll) out |= kFileAllAccess;
  return out;
}

std::string accountName(std::string_view sid) {
  for (const Name& n : kNames) {
    if (sid == n.sid) return n.name;
  }
  return sid.empty() ? std::string("an unnamed account") : std::string(sid);
}

bool trustedOwner(const Descriptor& d, const std::string& stepAccount) {
  // CREATOR OWNER and OWNER RIGHTS are never an owner.
  return !d.owner.empty() && d.owner != "S-1-3-0" && d.owner != "S-1-3-4" && trustedSid(d.owner, stepAccount);
}

Verdict judgeFolder(const Descriptor& d, const std::string& folder, const std::string& stepAccount, Use use,
                    bool fileProtected) {
  Verdict v;
  if (!trustedOwner(d, stepAccount)) {
    v.reason = refused(folder, d.owner.empty() ? std::string("it names no owner")
                                               : format("it belongs to %s, who may change who has access to it",
                                                        accountName(d.owner)));
    return v;
  }
  if (d.nullDacl) {
    v.reason = refused(folder, "it has no access list, so every account has every right");
    return v;
  }
  for (const Ace& ace : d.dacl) {
    // A denial only takes rights away.
    if (isDenied(ace.type)) continue;
    if (ace.type != kAccessAllowed) {
      v.reason = refused(folder, format("it holds an access entry of a kind not checked here (type %d)", ace.type));
      return v;
    }
    if (trustedSid(ace.sid, stepAccount)) continue;
    const std::uint32_t mask = mapGeneric(ace.mask);
    // An inherit-only entry is for what is made below, not for the folder.
    if (!(ace.flags & kInheritOnly)) {
      for (const Right& r : kReplaceRights) {
        if (mask & r.bit) {
          v.reason = refused(folder, format("%s may %s", accountName(ace.sid), r.may));
          return v;
        }
      }
    }
    // A new file takes every object-inheritable entry of its folder,
    // inherit-only or not, and no-propagate stops only below its children.
    if (use == Use::writeInto && !fileProtected && (ace.flags & kObjectInherit)) {
      for (const Right& r : kFileRights) {
        if (mask & r.bit) {
          v.reason = refused(folder, format("%s may %s a file written there", accountName(ace.sid), r.may));
          return v;
        }
      }
    }
  }
  v.allowed = true;
  return v;
}

bool othersMayWrite(const Descriptor& d, const std::string& stepAccount) {
  if (d.nullDacl) return true;
  constexpr std::uint32_t kWriteRights = kWriteData | kAppendData | kWriteEa | kWriteAttributes | kDeleteChild |
                                         kDelete | kWriteDac | kWriteOwner | kMaximumAllowed;
  for (const Ace& ace : d.dacl) {
    if (isDenied(ace.type)) continue;
    if (ace.type != kAccessAllowed) return true;
    if (!trustedSid(ace.sid, stepAccount) && (mapGeneric(ace.mask) & kWriteRights)) return true;
  }
  return false;
}

}  // namespace ost::security
