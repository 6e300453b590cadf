// The development account service's storage, in the data folder's
// "devserver.db" beside the update server's tables: accounts, the external
// identities linked to them, e-mail codes and tokens. Tokens and codes are
// kept only as SHA-256 digests; passwords as scrypt hashes (password.h).
// Times are seconds since 1970 and come from the caller, so a test can move
// its clock. One lock guards the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct sqlite3;

namespace ost::devserver {

// Refusals the service maps to its error codes; ErrInvalid and ErrUnknown
// (store.h) are used as well.
extern const Error ErrNameTaken;
extern const Error ErrEmailTaken;
extern const Error ErrIdentityLinked;  // the identity belongs to another account
extern const Error ErrExpired;         // a token or code that was valid once

// Account names: 3-20 ASCII letters, digits or underscores.
bool validUsername(std::string_view name);
// A plain name@domain.tld address without blanks, at most 254 bytes.
bool validEmail(std::string_view email);
// The address with its local part masked: "p***@example.com".
std::string emailHint(const std::string& email);
// A comma-separated channel list ("live,test"): names of lower-case letters,
// digits, "_" or "-", blanks around them dropped. False when a name is not.
bool parseChannels(std::string_view text, std::vector<std::string>& out);

struct Account {
  std::int64_t id = 0;
  std::string name;  // as created
  std::string email;  // may be empty: the account has none
  bool verified = false;
  std::string passwordHash;  // empty: no password sign-in (made through a provider)
  std::vector<std::string> channels;
  bool banned = false;
  std::string banReason;  // may be empty while banned
};

struct NewAccount {
  std::string name;
  std::string password;  // in the clear, hashed by addAccount; empty for none
  std::string email;
  bool verified = true;
  std::string channels = "live";
  bool banned = false;
  std::string banReason;
  // An external identity to link in the same step; none when provider is empty.
  std::string provider, subject;
};

enum class TokenKind { Session, Remember, Patch, Launch };

struct TokenInfo {
  std::int64_t account = 0;
  std::string session;  // digest of the session the token was issued to; empty for none
  std::int64_t expires = 0;
};

class AccountStore {
 public:
  static Error open(const std::string& dataDir, std::unique_ptr<AccountStore>& out);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // Checks, hashes the password and stores. ErrInvalid for a bad name, e-mail
  // or channel list, ErrNameTaken (names compare without case),
  // ErrEmailTaken, ErrIdentityLinked.
  Error addAccount(const NewAccount& a, std::int64_t now, Account& out);
  // By name, without regard to case; ErrUnknown when there is none.
  Error account(std::string_view name, Account& out);
  Error account(std::int64_t id, Account& out);

  // The account an identity of a provider is linked to; ErrUnknown when none.
  Error linkedAccount(const std::string& provider, const std::string& subject, Account& out);
  // Links an identity to an account (again to the same one is fine).
  Error link(const std::string& provider, const std::string& subject, std::int64_t account);

  // Makes a new random token of 256 bits (URL-safe Base64) for the account.
  Error issue(TokenKind kind, std::int64_t account, const std::string& sessionDigest, std::int64_t expires,
              std::int64_t now, std::string& token);
  // A token's record; ErrUnknown, or ErrExpired when its time is over.
  Error lookup(TokenKind kind, const std::string& token, std::int64_t now, TokenInfo& out);
  // As lookup, and the token is used up (also when it had expired).
  Error take(TokenKind kind, const std::string& token, std::int64_t now, TokenInfo& out);
  // Ends a session with the remember and patch tokens issued to it.
  Error endSession(const std::string& token);
  // Whether a patch token is valid and its account, not banned, lists the channel.
  bool patchAllows(const std::string& token, const std::string& channel, std::int64_t now);

  // Makes a new 6-digit e-mail code for the account; earlier ones stop working.
  Error newCode(std::int64_t account, std::int64_t expires, std::string& code);
  // Checks a code; a match uses it up and marks the e-mail verified.
  // ErrUnknown for a wrong code or none, ErrExpired for an old one.
  Error verifyCode(std::int64_t account, const std::string& code, std::int64_t now);

 private:
  AccountStore() = default;
  Error exec(const char* sql);
  Error dbError(const char* what);
  Error lookupLocked(TokenKind kind, const std::string& digest, std::int64_t now, TokenInfo& out);
  void purgeLocked(std::int64_t now);

  sqlite3* db_ = nullptr;
  std::int64_t lastPurge_ = 0;
  std::mutex mu_;
};

}  // namespace ost::devserver
