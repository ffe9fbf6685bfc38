#include <sqlite3.h>

#include <mutex>

#include "platform/CodePage.h"
#include "platform/drivers/ReadPolicy.h"
#include "platform/drivers/Sql.h"
#include "platform/drivers/sqlite/Backend.h"

namespace shift::db::sqlite {

namespace {

// The progress handler runs every this many virtual-machine steps.
constexpr int kProgressSteps = 1000;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool StartsWithSqlite(const char* name) {
  static const char kPrefix[] = "sqlite_";
  for (size_t i = 0; i + 1 < sizeof kPrefix; ++i)
    if (name[i] == '\0' || LowerAscii(name[i]) != kPrefix[i]) return false;
  return true;
}

// The functions a statement under a read rule may call: the SQLite list of
// the one read policy of every engine (platform/drivers/ReadPolicy.h).
bool AllowedFunction(const char* name) {
  return name != nullptr && policy::Allows(policy::Sqlite().functions, name);
}

// The authorizer of every connection. Without a rule (the library's own
// statements) everything is allowed; under a rule only what a read of the
// rule's tables needs.
int Check(const ReadRule* rule, int action, const char* first, const char* second, const char* database) {
  switch (action) {
    case SQLITE_SELECT: return SQLITE_OK;
    case SQLITE_READ: {
      // first: the table, second: the column, database: the schema the
      // table was found in. A table of which no column is read is reported
      // with the column "" and without its schema: it cannot be told from
      // a table of the same name in another database, so it is denied.
      if (first == nullptr || database == nullptr || StartsWithSqlite(first)) return SQLITE_DENY;
      if (!SameText(database, rule->schema)) return SQLITE_DENY;
      for (const std::string& table : rule->tables)
        if (SameText(first, table)) return SQLITE_OK;
      return SQLITE_DENY;
    }
    case SQLITE_FUNCTION:
      // second: the function's name.
      return AllowedFunction(second) ? SQLITE_OK : SQLITE_DENY;
    default:
      // Writes, schema changes, ATTACH and DETACH, PRAGMA, transactions,
      // recursive queries, virtual tables.
      return SQLITE_DENY;
  }
}

int Authorize(void* context, int action, const char* first, const char* second, const char* database,
              const char* /*trigger_or_view*/) {
  Guard& guard = static_cast<Shared*>(context)->guard;
  if (guard.rule == nullptr) return SQLITE_OK;
  const int answer = Check(guard.rule, action, first, second, database);
  if (answer != SQLITE_OK) guard.denied = true;
  return answer;
}

int Progress(void* context) {
  const Guard& guard = static_cast<Shared*>(context)->guard;
  if (guard.deadline == Clock::time_point::max()) return 0;
  return Clock::now() > guard.deadline ? 1 : 0;
}

}  // namespace

ReadRule ReadRule::From(const TReadPolicy& policy) {
  ReadRule rule;
  rule.schema = policy.database.empty() ? std::string("main") : Lower(policy.database);
  rule.key = rule.schema;
  for (const std::string& table : policy.tables) {
    rule.tables.push_back(Lower(table));
    rule.key.push_back('\n');
    rule.key += rule.tables.back();
  }
  return rule;
}

SqliteSession::SqliteSession(const std::string& utf8_path) {
  static std::once_flag limits_set;
  std::call_once(limits_set, [] {
    if (sqlite3_hard_heap_limit64(-1) == 0) sqlite3_hard_heap_limit64(kSqliteHeapBytes);
    if (sqlite3_soft_heap_limit64(-1) == 0) sqlite3_soft_heap_limit64(kSqliteSoftHeapBytes);
  });
  // Read-write without create: a missing database is an error, never a new
  // empty file. URI names let ATTACH open company files with mode=rw. A
  // session serves one caller at a time (the library takes no locks), so
  // SQLite need not lock the connection around every call.
  int rc = sqlite3_open_v2(utf8_path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, CappedVfs());
  if (rc != SQLITE_OK) {
    std::string message = codepage::FromUtf8(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close(db_);
    db_ = nullptr;
    std::string path = codepage::FromUtf8(utf8_path);
    throw EDatabaseError("[SQLite] " + message + ": " + path, {{code, message}}, EDatabaseError::kConnection);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  // The request limits; the library's own statements run with the larger
  // ones (Statement.cc).
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kSqliteRequestValueBytes);
  sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kSqliteRequestPatternBytes);
  sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, kSqliteRequestSqlBytes);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
#ifdef SQLITE_DBCONFIG_TRUSTED_SCHEMA
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
#endif
  // Whole tables are read: a larger page cache, and the file read through a
  // memory mapping (platform/Database.h).
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(kSqlitePageCacheKiB);
  const std::string mmap = "PRAGMA mmap_size = " + std::to_string(kSqliteMmapBytes);
  sqlite3_exec(db_, cache.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db_, mmap.c_str(), nullptr, nullptr, nullptr);
  shared_ = std::make_shared<Shared>();
  RegisterBoundedFunctions(db_, shared_.get());
  // Installed once, before any statement exists: installing an authorizer
  // expires every prepared statement of the connection.
  sqlite3_set_authorizer(db_, Authorize, shared_.get());
  sqlite3_progress_handler(db_, kProgressSteps, Progress, shared_.get());
}

SqliteSession::~SqliteSession() {
  // Statements that outlive the session run without a guard.
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  sqlite3_set_authorizer(db_, nullptr, nullptr);
  shared_.reset();
  sqlite3_close_v2(db_);
}

std::unique_ptr<Statement> SqliteSession::Prepare(const std::string& utf8_sql, const TReadPolicy* policy) {
  return std::make_unique<SqliteStatement>(db_, utf8_sql, policy, shared_);
}

StatementCache::~StatementCache() {
  for (Entry& entry : entries_) sqlite3_finalize(entry.stmt);
}

sqlite3_stmt* StatementCache::Take(const std::string& utf8_sql, const std::string& rule_key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->sql != utf8_sql || it->rule_key != rule_key) continue;
    sqlite3_stmt* stmt = it->stmt;
    entries_.erase(it);
    return stmt;
  }
  return nullptr;
}

void StatementCache::Keep(const std::string& utf8_sql, const std::string& rule_key, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  entries_.insert(entries_.begin(), Entry{utf8_sql, rule_key, stmt});
  while (entries_.size() > kCapacity) {
    sqlite3_finalize(entries_.back().stmt);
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
