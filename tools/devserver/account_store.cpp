/*
 * Keeps accounts, their external identities, tokens and e-mail codes in one SQLite database,
 * together with the format checks that decide which names, addresses and channel lists may be
 * stored. open() comes first, since it makes the connection and the tables the other methods work
 * on. The mutex mu_ guards that connection: helpers ending in Locked expect it held, and a method
 * that builds on another locking method must let go of it first. A token or code leaves as text
 * when it is made, and is later hashed again and matched against the stored digest. Expiry is
 * judged against the time the caller passes in.
 */
#include "tools/devserver/account_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/crypto.h"
#include "platform/files.h"
#include "tools/devserver/password.h"
#include "tools/devserver/sql.h"
#include "tools/devserver/store.h"

namespace ost::devserver {

// Methods wrap these in a message with the details, and callers tell the cases apart with is(), so
// the message may change while the error it wraps must stay.
const Error ErrNameTaken = Error::New("the account name is taken");
const Error ErrEmailTaken = Error::New("the e-mail address is used by another account");
const Error ErrIdentityLinked = Error::New("the identity is linked to another account");
const Error ErrExpired = Error::New("expired");

namespace {

constexpr size_t kTokenBytes = 32;
// Expired tokens are kept this long, so that using one reads "expired"
// rather than "unknown", then purged.
constexpr std::int64_t kKeepExpired = 24 * 3600;
// Seconds between two purges, so that a run of issued tokens does not pay for two deletes each
// time.
constexpr std::int64_t kPurgeEvery = 60;

// Folds ASCII letters only and leaves other bytes alone, whatever the locale. The name_key and
// email_key columns hold its result, so lookups must fold the same way or stored rows are no
// longer found.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// These strings are stored in the tokens table, and endSession spells two of them out in its SQL.
// Renaming one makes the tokens already stored under it unknown.
const char* kindName(TokenKind k) {
  switch (k) {
    case TokenKind::Session: return "session";
    case TokenKind::Remember: return "remember";
    case TokenKind::Patch: return "patch";
    case TokenKind::Launch: return "launch";
  }
  return "";
}

// The reverse of parseChannels. Names that passed it are not empty and hold no comma, so the
// stored text splits back into the same list.
std::string joinChannels(const std::vector<std::string>& channels) {
  std::string s;
  for (const std::string& c : channels) s += (s.empty() ? "" : ",") + c;
  return s;
}

// The columns every account query selects, in this order.
constexpr const char* kAccountColumns = "id, name, email, verified, password, channels, banned, ban_reason";

// The column numbers follow the order of kAccountColumns; a column added there in the middle
// shifts the ones after it here. The row must already have been stepped to.
void readAccount(Stmt& st, Account& a) {
  a = Account{};
  a.id = st.integer(0);
  a.name = st.text(1);
  a.email = st.text(2);
  a.verified = st.integer(3) != 0;
  a.passwordHash = st.text(4);
  parseChannels(st.text(5), a.channels);  // written by us
  a.banned = st.integer(6) != 0;
  a.banReason = st.text(7);
}

// The digest an e-mail code is kept as; bound to the account, so equal codes
// of two accounts differ.
std::string codeDigest(std::int64_t account, const std::string& code) {
  // Account 7 with code 000042 hashes the text "7:000042". newCode and verifyCode both come
  // through here, so a change to the layout makes pending codes fail.
  return sha256Hex(format("%d:%s", account, code));
}

}  // namespace

bool validUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 20) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Checks the form only, in three steps: one "@" with 1 to 64 bytes before it, no forbidden byte
// anywhere, then a domain with a dot inside it. No mail is sent and no domain is looked up.
bool validEmail(std::string_view email) {
  if (email.size() > 254) return false;
  size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at > 64 || email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : email) {
    // Refuses control characters, line breaks among them, blanks, bytes outside ASCII, and the
    // punctuation that has a meaning of its own in mail headers.
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '\\') {
      return false;
    }
  }
  std::string_view domain = email.substr(at + 1);
  size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= domain.size()) return false;
  // No empty labels ("a@b..c", "a@.b.c").
  return domain.find("..") == std::string_view::npos && domain.front() != '.';
}

std::string emailHint(const std::string& email) {
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0) return "";
  // The number of stars is fixed, so the hint does not give away how long the local part is.
  return email.substr(0, 1) + "***" + email.substr(at);
}

// Empty entries are skipped and repeats dropped, keeping the first: "live, test,,live" gives live
// and test. Empty text is a valid, empty list. On false, out may hold the names read before the
// bad one.
bool parseChannels(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  // With "<=" a trailing comma leads to one more round with an empty name, which is skipped. The
  // loop ends because start moves past the comma, or past the end when there is none.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view name = text.substr(start, comma - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) {
      if (name.size() > 32) return false;
      for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
      }
      if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    }
    start = comma + 1;
  }
  return true;
}

AccountStore::~AccountStore() {
  // db_ is still null when open() fails before SQLite is asked for a connection.
  if (db_) sqlite3_close(db_);
}

Error AccountStore::dbError(const char* what) { return sqlError(db_, what); }

Error AccountStore::exec(const char* sql) { return sqlExec(db_, sql); }

Error AccountStore::open(const std::string& dataDir, std::unique_ptr<AccountStore>& out) {
  std::unique_ptr<AccountStore> s(new AccountStore);
  if (Error err = files::mkdirAll(dataDir, 0700)) return err;
  std::string dbPath = dataDir + "/devserver.db";
  // The handle goes straight into s, since SQLite can return one even when opening fails; the
  // destructor then closes it. NOMUTEX turns off SQLite's own lock on the connection, which makes
  // holding mu_ a must for its users.
  if (sqlite3_open_v2(dbPath.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return Errorf("open %s: %s", dbPath, s->db_ ? sqlite3_errmsg(s->db_) : "out of memory");
  }
  // Waits up to 5 seconds when another connection to the same file holds a lock, instead of
  // failing at once.
  sqlite3_busy_timeout(s->db_, 5000);
  // Runs at every start, so each statement must be harmless on an existing database. IF NOT EXISTS
  // also means that a column added here does not reach a table made earlier. In WAL mode,
  // synchronous=NORMAL may lose the last commits in a power cut but keeps the database consistent.
  Error err = s->exec(
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS accounts ("
      "  id INTEGER PRIMARY KEY, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE,"
      "  email TEXT NOT NULL, email_key TEXT NOT NULL, verified INTEGER NOT NULL,"
      "  password TEXT NOT NULL, channels TEXT NOT NULL, banned INTEGER NOT NULL,"
      "  ban_reason TEXT NOT NULL, created INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS accounts_email ON accounts (email_key);"
      "CREATE TABLE IF NOT EXISTS identities ("
      "  provider TEXT NOT NULL, subject TEXT NOT NULL, account INTEGER NOT NULL,"
      "  PRIMARY KEY (provider, subject));"
      "CREATE TABLE IF NOT EXISTS tokens ("
      "  digest TEXT PRIMARY KEY, kind TEXT NOT NULL, account INTEGER NOT NULL,"
      "  session TEXT NOT NULL, expires INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS tokens_session ON tokens (session);"
      "CREATE INDEX IF NOT EXISTS tokens_expires ON tokens (expires);"
      "CREATE TABLE IF NOT EXISTS email_codes ("
      "  account INTEGER PRIMARY KEY, digest TEXT NOT NULL, expires INTEGER NOT NULL);");
  if (err) return Errorf("open %s: %w", dbPath, err);
  // Password hashes are for this user's eyes only (SQLite gives its journal
  // files the database's mode when it makes them).
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((dbPath + suffix).c_str(), 0600);
  // out is set only here, so a caller never gets a store whose tables are not set up.
  out = std::move(s);
  return {};
}

// ---- accounts ------------------------------------------------------------------------------

Error AccountStore::addAccount(const NewAccount& a, std::int64_t now, Account& out) {
  if (!validUsername(a.name)) {
    return Error::Wrap(format("%q is not a valid account name (3-20 letters, digits or underscores)", a.name),
                       ErrInvalid);
  }
  if (!a.email.empty() && !validEmail(a.email)) {
    return Error::Wrap(format("%q is not a valid e-mail address", a.email), ErrInvalid);
  }
  std::vector<std::string> channels;
  if (!parseChannels(a.channels, channels)) {
    return Error::Wrap(format("%q is not a list of channel names", a.channels), ErrInvalid);
  }
  // Hashing is slow on purpose; it runs before the lock.
  std::string hash;
  if (!a.password.empty()) {
    if (Error err = hashPassword(a.password, hash)) return err;
  }

  // Held from the lookups through the insert, so no other thread using this store can take the
  // name, address or identity in between. The lookups exist to give each conflict its own error.
  std::lock_guard lock(mu_);
  {
    Stmt st(db_, "SELECT 1 FROM accounts WHERE name_key = ?");
    st.bind(1, lower(a.name));
    int rc = st.step();
    if (rc == SQLITE_ROW) return Error::Wrap(format("the account name %s is taken", a.name), ErrNameTaken);
    if (rc != SQLITE_DONE) return dbError("look up an account");
  }
  // Accounts without an address all share the same empty email_key, so they are not compared with
  // each other. For the same reason the index on that column is not UNIQUE.
  if (!a.email.empty()) {
    Stmt st(db_, "SELECT 1 FROM accounts WHERE email_key = ?");
    st.bind(1, lower(a.email));
    int rc = st.step();
    if (rc == SQLITE_ROW) return Error::Wrap(format("the e-mail %s is used by another account", a.email), ErrEmailTaken);
    if (rc != SQLITE_DONE) return dbError("look up an e-mail address");
  }
  if (!a.provider.empty()) {
    Stmt st(db_, "SELECT 1 FROM identities WHERE provider = ? AND subject = ?");
    st.bind(1, a.provider).bind(2, a.subject);
    int rc = st.step();
    if (rc == SQLITE_ROW) return ErrIdentityLinked;
    if (rc != SQLITE_DONE) return dbError("look up an identity");
  }

  // The account and its identity are stored together or not at all; otherwise a failed link would
  // leave an account that holds the name but cannot be reached through its provider.
  if (Error err = exec("BEGIN")) return err;
  Error err;
  std::int64_t id = 0;
  {
    Stmt st(db_,
            "INSERT INTO accounts (name, name_key, email, email_key, verified, password, channels, banned,"
            " ban_reason, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, a.name)
        .bind(2, lower(a.name))
        .bind(3, a.email)
        .bind(4, lower(a.email))
        .bind(5, std::int64_t(a.verified))
        .bind(6, hash)
        .bind(7, joinChannels(channels))
        .bind(8, std::int64_t(a.banned))
        .bind(9, a.banReason)
        .bind(10, now);
    if (st.step() != SQLITE_DONE) err = dbError("store an account");
    // Must be read before the identity is inserted, because that insert sets the last row id anew.
    // After a failed insert the value means nothing, and err keeps it from being used.
    id = sqlite3_last_insert_rowid(db_);
  }
  if (!err && !a.provider.empty()) {
    Stmt st(db_, "INSERT INTO identities (provider, subject, account) VALUES (?, ?, ?)");
    st.bind(1, a.provider).bind(2, a.subject).bind(3, id);
    if (st.step() != SQLITE_DONE) err = dbError("link an identity");
  }
  if (!err) err = exec("COMMIT");
  if (err) {
    (void)exec("ROLLBACK");  // `err` is what went wrong; a failed rollback ends the transaction too
    return err;
  }
  // Filled by position, so the order must match the fields of Account. It carries the parsed
  // channels, not the caller's text.
  out = Account{id, a.name, a.email, a.verified, hash, channels, a.banned, a.banReason};
  return {};
}

Error AccountStore::account(std::string_view name, Account& out) {
  std::lock_guard lock(mu_);
  Stmt st(db_, format("SELECT %s FROM accounts WHERE name_key = ?", kAccountColumns).c_str());
  st.bind(1, lower(name));
  int rc = st.step();
  // SQLITE_DONE on the first step means no row matched, which is an answer and not a database
  // failure; the other lookups here read it the same way.
  if (rc == SQLITE_DONE) return Error::Wrap(format("no account %q", name), ErrUnknown);
  if (rc != SQLITE_ROW) return dbError("read an account");
  readAccount(st, out);
  return {};
}

Error AccountStore::account(std::int64_t id, Account& out) {
  std::lock_guard lock(mu_);
  Stmt st(db_, format("SELECT %s FROM accounts WHERE id = ?", kAccountColumns).c_str());
  st.bind(1, id);
  int rc = st.step();
  if (rc == SQLITE_DONE) return Error::Wrap(format("no account %d", id), ErrUnknown);
  if (rc != SQLITE_ROW) return dbError("read an account");
  readAccount(st, out);
  return {};
}

// ---- identities ----------------------------------------------------------------------------

Error AccountStore::linkedAccount(const std::string& provider, const std::string& subject, Account& out) {
  std::int64_t id = 0;
  {
    // The inner block releases the lock before account() takes it again. std::mutex is not
    // recursive, so calling it from inside the block would deadlock.
    std::lock_guard lock(mu_);
    Stmt st(db_, "SELECT account FROM identities WHERE provider = ? AND subject = ?");
    st.bind(1, provider).bind(2, subject);
    int rc = st.step();
    if (rc == SQLITE_DONE) return Error::Wrap("the identity is not linked", ErrUnknown);
    if (rc != SQLITE_ROW) return dbError("read an identity");
    id = st.integer(0);
  }
  return account(id, out);
}

Error AccountStore::link(const std::string& provider, const std::string& subject, std::int64_t account) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "INSERT INTO identities (provider, subject, account) VALUES (?, ?, ?) ON CONFLICT DO NOTHING");
  st.bind(1, provider).bind(2, subject).bind(3, account);
  if (st.step() != SQLITE_DONE) return dbError("link an identity");
  // One changed row means the link is new. Zero means the pair was there already, and the query
  // below finds out whether it belongs to this same account, which counts as success.
  if (sqlite3_changes(db_) == 1) return {};
  Stmt check(db_, "SELECT account FROM identities WHERE provider = ? AND subject = ?");
  check.bind(1, provider).bind(2, subject);
  if (check.step() == SQLITE_ROW && check.integer(0) == account) return {};
  return ErrIdentityLinked;
}

// ---- tokens --------------------------------------------------------------------------------

void AccountStore::purgeLocked(std::int64_t now) {
  if (now - lastPurge_ < kPurgeEvery) return;
  lastPurge_ = now;
  Stmt tokens(db_, "DELETE FROM tokens WHERE expires < ?");
  // With now at 100000, rows that expired before 13600 go. The results are not checked, as a
  // failed purge must not stop a token from being issued; the rows wait for a later one.
  tokens.bind(1, now - kKeepExpired);
  tokens.step();
  Stmt codes(db_, "DELETE FROM email_codes WHERE expires < ?");
  codes.bind(1, now - kKeepExpired);
  codes.step();
}

// For endSession to find the token later, sessionDigest must be the sha256Hex of the session
// token's text, the same form as the digest column.
Error AccountStore::issue(TokenKind kind, std::int64_t account, const std::string& sessionDigest,
                          std::int64_t expires, std::int64_t now, std::string& token) {
  std::string bytes;
  if (Error err = randomBytes(kTokenBytes, bytes)) return err;
  std::string t = base64URLEncode(bytes);
  std::lock_guard lock(mu_);
  purgeLocked(now);
  Stmt st(db_, "INSERT INTO tokens (digest, kind, account, session, expires) VALUES (?, ?, ?, ?, ?)");
  // The digest is taken over the Base64 text and not the raw bytes, because that text is what
  // lookup() and take() get back.
  st.bind(1, sha256Hex(t)).bind(2, kindName(kind)).bind(3, account).bind(4, sessionDigest).bind(5, expires);
  if (st.step() != SQLITE_DONE) return dbError("store a token");
  // Set only once the row is stored, so the caller never holds a token the database does not know.
  token = std::move(t);
  return {};
}

// Needs mu_ held. A token of another kind reads as unknown, so a patch token cannot pass for a
// session.
Error AccountStore::lookupLocked(TokenKind kind, const std::string& digest, std::int64_t now, TokenInfo& out) {
  Stmt st(db_, "SELECT account, session, expires FROM tokens WHERE digest = ? AND kind = ?");
  st.bind(1, digest).bind(2, kindName(kind));
  int rc = st.step();
  if (rc == SQLITE_DONE) return Error::Wrap("unknown token", ErrUnknown);
  if (rc != SQLITE_ROW) return dbError("read a token");
  out.account = st.integer(0);
  out.session = st.text(1);
  out.expires = st.integer(2);
  // A token is good up to the second before expires: with expires at 1000 it works at 999 and not
  // at 1000. out is already filled by then, so the caller can still see whose token it was.
  if (out.expires <= now) return Error::Wrap("the token has expired", ErrExpired);
  return {};
}

Error AccountStore::lookup(TokenKind kind, const std::string& token, std::int64_t now, TokenInfo& out) {
  if (token.empty()) return Error::Wrap("no token", ErrUnknown);
  std::lock_guard lock(mu_);
  return lookupLocked(kind, sha256Hex(token), now, out);
}

Error AccountStore::take(TokenKind kind, const std::string& token, std::int64_t now, TokenInfo& out) {
  if (token.empty()) return Error::Wrap("no token", ErrUnknown);
  const std::string digest = sha256Hex(token);
  // One lock covers the lookup and the delete, so of two threads taking the same token only one
  // succeeds.
  std::lock_guard lock(mu_);
  Error err = lookupLocked(kind, digest, now, out);
  // An unknown token leaves nothing to delete. An expired one goes on to be deleted, and the last
  // line then returns its ErrExpired. Because the kind was part of the lookup, taking a token as
  // the wrong kind does not use it up.
  if (is(err, ErrUnknown)) return err;
  Stmt st(db_, "DELETE FROM tokens WHERE digest = ?");
  st.bind(1, digest);
  if (st.step() != SQLITE_DONE) return dbError("use up a token");
  return err;
}

Error AccountStore::endSession(const std::string& token) {
  const std::string digest = sha256Hex(token);
  std::lock_guard lock(mu_);
  // The same digest is matched twice: as the session's own row, and in the session column of
  // tokens issued to it. Launch tokens are not in the list and live on until taken or expired. A
  // token that matches nothing is no error.
  Stmt st(db_, "DELETE FROM tokens WHERE digest = ? OR (session = ? AND kind IN ('remember', 'patch'))");
  st.bind(1, digest).bind(2, digest);
  if (st.step() != SQLITE_DONE) return dbError("end a session");
  return {};
}

// Any failure, database errors included, means no. The account is read afresh on each call, so a
// ban or a changed channel list counts at once for patch tokens already issued. mu_ is not held
// here, since both calls lock it themselves.
bool AccountStore::patchAllows(const std::string& token, const std::string& channel, std::int64_t now) {
  TokenInfo info;
  if (lookup(TokenKind::Patch, token, now, info)) return false;
  Account a;
  if (account(info.account, a) || a.banned) return false;
  return std::find(a.channels.begin(), a.channels.end(), channel) != a.channels.end();
}

// ---- e-mail codes --------------------------------------------------------------------------

Error AccountStore::newCode(std::int64_t account, std::int64_t expires, std::string& code) {
  // Uniform over 000000-999999: values past the last whole million are drawn again.
  std::uint32_t v = 0;
  // Four bytes give 4294967296 values. Below 4294000000 each of the million codes comes up exactly
  // 4294 times; the 967296 values above would favour the low codes. A redraw is needed about once
  // in 4400 draws.
  do {
    std::string bytes;
    if (Error err = randomBytes(4, bytes)) return err;
    // Without the unsigned char casts, a byte of 0x80 or more could be negative where char is
    // signed, and its sign bits would overwrite the higher bytes.
    v = std::uint32_t((unsigned char)bytes[0]) << 24 | std::uint32_t((unsigned char)bytes[1]) << 16 |
        std::uint32_t((unsigned char)bytes[2]) << 8 | std::uint32_t((unsigned char)bytes[3]);
  } while (v >= 4294000000u);
  // Adding 1000000 and cutting the first digit keeps leading zeros: a remainder of 42 becomes
  // 1000042, then "000042".
  std::string c = format("%d", 1000000 + v % 1000000).substr(1);
  std::lock_guard lock(mu_);
  // account is the primary key, so REPLACE leaves one code per account, the newest.
  Stmt st(db_, "INSERT OR REPLACE INTO email_codes (account, digest, expires) VALUES (?, ?, ?)");
  st.bind(1, account).bind(2, codeDigest(account, c)).bind(3, expires);
  if (st.step() != SQLITE_DONE) return dbError("store an e-mail code");
  code = std::move(c);
  return {};
}

Error AccountStore::verifyCode(std::int64_t account, const std::string& code, std::int64_t now) {
  std::lock_guard lock(mu_);
  std::string want;
  std::int64_t expires = 0;
  {
    Stmt st(db_, "SELECT digest, expires FROM email_codes WHERE account = ?");
    st.bind(1, account);
    int rc = st.step();
    if (rc == SQLITE_DONE) return Error::Wrap("no code was sent", ErrUnknown);
    if (rc != SQLITE_ROW) return dbError("read an e-mail code");
    want = st.text(0);
    expires = st.integer(1);
  }
  // Digests of equal length compare in the same time wherever they differ.
  const std::string got = codeDigest(account, code);
  unsigned diff = want.size() == got.size() ? 0 : 1;
  for (size_t i = 0; i < want.size() && i < got.size(); i++) diff |= unsigned(want[i] ^ got[i]);
  // Checked before the expiry, so only someone with the right code learns that it is too old.
  // Neither refusal removes the row.
  if (diff != 0) return Error::Wrap("wrong code", ErrUnknown);
  if (expires <= now) return Error::Wrap("the code has expired", ErrExpired);

  // Using up the code and marking the address verified must happen together; a code deleted
  // without the update would leave the user unverified with nothing left to enter.
  if (Error err = exec("BEGIN")) return err;
  Stmt del(db_, "DELETE FROM email_codes WHERE account = ?");
  del.bind(1, account);
  Stmt upd(db_, "UPDATE accounts SET verified = 1 WHERE id = ?");
  upd.bind(1, account);
  Error err;
  // The update runs only if the delete went through, and a failure of either ends in the rollback
  // below, which brings the code back.
  if (del.step() != SQLITE_DONE || upd.step() != SQLITE_DONE) err = dbError("confirm an e-mail address");
  if (!err) err = exec("COMMIT");
  if (err) (void)exec("ROLLBACK");  // `err` is what went wrong
  return err;
}

}  // namespace ost::devserver
