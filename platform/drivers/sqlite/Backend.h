// The SQLite driver: the embedded engine through its C API. A statement text
// holds exactly one statement: anything but blanks after it is refused. A
// compiled statement is kept by the session when its statement object goes,
// for the next Prepare of the same text under the same read policy.
//
// Every connection is opened hardened: values, LIKE patterns and statement
// texts are bounded (SQLITE_LIMIT_LENGTH, SQLITE_LIMIT_LIKE_PATTERN_LENGTH,
// SQLITE_LIMIT_SQL_LENGTH: the request limits of platform/Database.h, the
// larger kSqlite*Bytes below while a statement of the library's own
// compiles or steps), the defensive mode
// is on, extensions cannot be loaded and the schema is not trusted. One
// authorizer and one progress handler are installed for the life of the
// connection; they consult the session's Guard, which each statement sets
// around its own calls into the engine:
//   - the read rule of the statement (null for the library's own
//     statements, which may do anything): while it is set the authorizer
//     lets a statement select, read the rule's tables of the rule's
//     database and call the functions of the SQLite list of the read policy
//     (platform/drivers/ReadPolicy.h),
//     and denies everything else;
//   - the deadline of the current run: the progress handler stops the
//     statement once the steady clock passes it.
// A statement under a read rule that builds a value over the length limit
// fails as refused (kRefused), not as a plain statement failure.
#ifndef SHIFT_PLATFORM_DRIVERS_SQLITE_BACKEND_H_
#define SHIFT_PLATFORM_DRIVERS_SQLITE_BACKEND_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/drivers/Driver.h"

struct sqlite3;
struct sqlite3_stmt;

namespace shift::db::sqlite {

// Raises EDatabaseError with the connection's last error (`what` names the
// action in the message). The kind follows the primary result code:
// SQLITE_IOERR, SQLITE_CANTOPEN, SQLITE_NOTADB and SQLITE_CORRUPT are
// kConnection, SQLITE_INTERRUPT (the deadline) kDeadline, SQLITE_AUTH (the
// read rule) kRefused, everything else kStatement.
[[noreturn]] void RaiseError(sqlite3* db, int rc, std::string_view what);
// As RaiseError, with the kind given.
[[noreturn]] void RaiseError(sqlite3* db, int rc, std::string_view what, EDatabaseError::Kind kind);
// The kind of a failure with this (primary or extended) result code.
EDatabaseError::Kind KindOfResult(int rc);

// A read policy in the engine's names: the schema ("main" for the main
// database) and the tables, ASCII lower case. `key` tells rules apart in the
// statement cache.
struct ReadRule {
  std::string schema;
  std::vector<std::string> tables;
  std::string key;
  static ReadRule From(const TReadPolicy& policy);
};

using Clock = std::chrono::steady_clock;

// What the library's own statements may build: values and statement texts
// of 64 MB (requests of up to 16 MB, and quoting can double a text), LIKE
// patterns as long as the engine's default allows.
inline constexpr int kSqliteValueBytes = 64 * 1024 * 1024;
inline constexpr int kSqliteSqlBytes = 64 * 1024 * 1024;
inline constexpr int kSqlitePatternBytes = 50000;

// What the authorizer and the progress handler consult.
struct Guard {
  const ReadRule* rule = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  // Set by the authorizer when it denies an action: the failure that
  // follows is a refusal, whatever result code the engine gives it.
  bool denied = false;
};

// The compiled statements a session keeps, by text and read rule, most
// recently kept first.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The kept statement of exactly this text and rule key, or null; it then
  // belongs to the caller.
  sqlite3_stmt* Take(const std::string& utf8_sql, const std::string& rule_key);
  // Keeps a statement (reset, bindings cleared); beyond the capacity the
  // least recently kept one is finalized.
  void Keep(const std::string& utf8_sql, const std::string& rule_key, sqlite3_stmt* stmt);

 private:
  struct Entry {
    std::string sql;
    std::string rule_key;
    sqlite3_stmt* stmt;
  };
  static constexpr size_t kCapacity = 16;
  std::vector<Entry> entries_;
};

// The state a session shares with its statements, so that a statement that
// outlives its session just finalizes.
struct Shared {
  StatementCache cache;
  Guard guard;
};

// Puts the deadline-checking versions of the text functions whose work
// grows with the product of their arguments' lengths (instr, replace, trim,
// ltrim, rtrim, like, glob) in place of the engine's own on `db`
// (Functions.cc). They consult the guard of `shared`.
void RegisterBoundedFunctions(sqlite3* db, Shared* shared);

// The name of the VFS every connection opens its files with: the system's
// default one with the temporary files of the process bounded together by
// kSqliteTempBytes (TempFiles.cc); null when it cannot be made.
const char* CappedVfs();
// The bytes the temporary files of the process hold now.
long long TempFileBytes();

class SqliteSession : public Session {
 public:
  // Opens an existing database file (UTF-8 path). Raises (kConnection) when
  // it cannot.
  explicit SqliteSession(const std::string& utf8_path);
  ~SqliteSession() override;

  std::unique_ptr<Statement> Prepare(const std::string& utf8_sql, const TReadPolicy* policy) override;
  void Begin() override;
  void Commit() override;
  void Rollback() override;
  std::string DbmsName() override { return "SQLite"; }

 private:
  void Exec(const char* sql);
  sqlite3* db_ = nullptr;
  std::shared_ptr<Shared> shared_;
};

class SqliteStatement : public Statement {
 public:
  // Takes the compiled statement of the same text and rule from the
  // session's cache when it holds one, and gives it back there when
  // destroyed. `policy` null: a statement of the library itself.
  SqliteStatement(sqlite3* db, std::string utf8_sql, const TReadPolicy* policy, std::weak_ptr<Shared> shared);
  ~SqliteStatement() override;

  void Bind(int index, const TVariant& value) override;
  bool Execute() override;
  const std::vector<Column>& Columns() override { return columns_; }
  bool Fetch() override;
  bool GetInt(int column, int64_t* value) override;
  bool GetFloat(int column, double* value) override;
  bool GetText(int column, std::string_view* utf8) override;
  bool GetBytes(int column, std::string_view* bytes) override;
  bool GetDateTime(int column, TDateTime* value) override;
  bool GetDateTimeText(int column, std::string_view* text) override;
  int64_t RowsAffected() override;
  void Reset() override;
  void SetTimeout(int seconds) override { timeout_seconds_ = seconds < 0 ? 0 : seconds; }

 private:
  // Sets the session's guard to this statement's rule and deadline for the
  // life of the scope, and puts back what was there.
  class GuardScope;
  // Compiles the text (the statement must be null) and checks it.
  void Compile();
  // Compiles the text afresh in place of a kept statement.
  void Recompile();
  void BindAll();
  void Describe();
  bool Step();
  // Whether a failure with this result code is a request statement's going
  // over a limit of the request (a value, a pattern or the text too long).
  bool OverRequestLimit(int rc) const;
  // Raises that failure as a refusal that names the limits.
  [[noreturn]] void RaiseOverRequestLimit(int rc, std::string_view what);

  sqlite3* db_;
  std::weak_ptr<Shared> shared_;
  std::string sql_;
  std::unique_ptr<ReadRule> rule_;  // null: the library's own statement
  sqlite3_stmt* stmt_ = nullptr;    // null for a text of blanks only
  bool from_cache_ = false;
  std::vector<TVariant> values_;
  std::vector<Column> columns_;
  bool has_row_ = false;
  int64_t changes_before_ = 0;
  int timeout_seconds_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace shift::db::sqlite

#endif  // SHIFT_PLATFORM_DRIVERS_SQLITE_BACKEND_H_
