#include <sqlite3.h>

#include "platform/CodePage.h"
#include "platform/drivers/sqlite/Backend.h"

namespace shift::db::sqlite {

SqliteSession::SqliteSession(const std::string& utf8_path) {
  // Read-write without create: a missing database is an error, never a new
  // empty file. URI names let ATTACH open company files with mode=rw. A
  // session serves one caller at a time (the library takes no locks), so
  // SQLite need not lock the connection around every call.
  int rc = sqlite3_open_v2(utf8_path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = codepage::FromUtf8(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close(db_);
    db_ = nullptr;
    std::string path = codepage::FromUtf8(utf8_path);
    throw EDatabaseError("[SQLite] " + message + ": " + path, {{code, message}});
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  cache_ = std::make_shared<StatementCache>();
}

SqliteSession::~SqliteSession() {
  cache_.reset();
  sqlite3_close_v2(db_);
}

std::unique_ptr<Statement> SqliteSession::Prepare(const std::string& utf8_sql) {
  return std::make_unique<SqliteStatement>(db_, utf8_sql, cache_);
}

StatementCache::~StatementCache() {
  for (auto& entry : entries_) sqlite3_finalize(entry.second);
}

sqlite3_stmt* StatementCache::Take(const std::string& utf8_sql) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != utf8_sql) continue;
    sqlite3_stmt* stmt = it->second;
    entries_.erase(it);
    return stmt;
  }
  return nullptr;
}

void StatementCache::Keep(const std::string& utf8_sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  entries_.insert(entries_.begin(), {utf8_sql, stmt});
  while (entries_.size() > kCapacity) {
    sqlite3_finalize(entries_.back().second);
    entries_.pop_back();
  }
}

void SqliteSession::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) RaiseError(db_, rc, sql);
}

void SqliteSession::Begin() { Exec("BEGIN"); }
void SqliteSession::Commit() { Exec("COMMIT"); }
void SqliteSession::Rollback() { Exec("ROLLBACK"); }

}  // namespace shift::db::sqlite
