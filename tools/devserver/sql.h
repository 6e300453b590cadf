// A prepared SQLite statement, finalized on every way out; shared by the
// devserver's stores.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ost::devserver {

// "database: WHAT: REASON" with SQLite's last message for `db`.
inline Error sqlError(sqlite3* db, const char* what) {
  return Errorf("database: %s: %s", what, db ? sqlite3_errmsg(db) : "not open");
}

// Runs SQL text without results (schema, pragmas).
inline Error sqlExec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err = Errorf("database: %s", msg ? msg : "error");
    sqlite3_free(msg);
    return err;
  }
  return {};
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& bind(int i, std::string_view s) {
    // A null pointer would bind SQL NULL instead of an empty text.
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(st_, i, s.empty() ? "" : s.data(), int(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return rc_ == SQLITE_OK ? sqlite3_step(st_) : rc_; }
  std::string text(int col) {
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, size_t(sqlite3_column_bytes(st_, col))) : std::string();
  }
  std::int64_t integer(int col) { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

}  // namespace ost::devserver
