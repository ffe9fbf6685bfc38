// The SQLite driver: the embedded engine through its C API. A statement text
// may hold several statements separated by ";"; they run in order and the
// rows of the last one are the result. Each part is compiled when it first
// runs (so a part may use a table an earlier part creates) and kept for the
// next execution. A text of one statement is kept compiled by the session
// when its statement object goes, for the next Prepare of the same text.
#ifndef SHIFT_PLATFORM_DRIVERS_SQLITE_BACKEND_H_
#define SHIFT_PLATFORM_DRIVERS_SQLITE_BACKEND_H_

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
// action in the message).
[[noreturn]] void RaiseError(sqlite3* db, int rc, std::string_view what);

// The compiled statements a session keeps, by text, most recently kept
// first. Shared with the session's statements, so that a statement that
// outlives its session just finalizes.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The kept statement of exactly this text, or null; it then belongs to
  // the caller.
  sqlite3_stmt* Take(const std::string& utf8_sql);
  // Keeps a statement (reset, bindings cleared) for its text; beyond the
  // capacity the least recently kept one is finalized.
  void Keep(const std::string& utf8_sql, sqlite3_stmt* stmt);

 private:
  static constexpr size_t kCapacity = 16;
  std::vector<std::pair<std::string, sqlite3_stmt*>> entries_;
};

class SqliteSession : public Session {
 public:
  // Opens an existing database file (UTF-8 path). Raises when it cannot.
  explicit SqliteSession(const std::string& utf8_path);
  ~SqliteSession() override;

  std::unique_ptr<Statement> Prepare(const std::string& utf8_sql) override;
  void Begin() override;
  void Commit() override;
  void Rollback() override;
  std::string DbmsName() override { return "SQLite"; }

 private:
  void Exec(const char* sql);
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

class SqliteStatement : public Statement {
 public:
  // Takes the compiled statement of the same text from `cache` when it
  // holds one, and gives it back there when destroyed.
  SqliteStatement(sqlite3* db, std::string utf8_sql, std::weak_ptr<StatementCache> cache = {});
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
  int64_t RowsAffected() override;
  void Reset() override;

 private:
  struct Part {
    sqlite3_stmt* stmt = nullptr;
    int first_marker = 0;  // index of its first "?" in the whole text
  };
  // Compiles the part that starts at `offset` of the text; false when only
  // blanks or comments are left.
  bool CompileNext();
  void BindPart(const Part& part);
  void Describe();
  bool Step(sqlite3_stmt* stmt);
  // Compiles the text afresh in place of a kept statement.
  void Recompile();

  sqlite3* db_;
  std::weak_ptr<StatementCache> cache_;
  bool from_cache_ = false;  // the one part came compiled from the cache
  std::string sql_;
  size_t compiled_to_ = 0;  // bytes of sql_ compiled so far
  bool all_compiled_ = false;
  std::vector<Part> parts_;
  std::vector<TVariant> values_;
  std::vector<Column> columns_;
  sqlite3_stmt* current_ = nullptr;  // the part whose rows are read
  bool has_row_ = false;
  int64_t changes_before_ = 0;
};

}  // namespace shift::db::sqlite

#endif  // SHIFT_PLATFORM_DRIVERS_SQLITE_BACKEND_H_
