#include <sqlite3.h>

#include <array>
#include <utility>

#include "platform/CodePage.h"
#include "platform/drivers/Sql.h"
#include "platform/drivers/sqlite/Backend.h"

namespace shift::db::sqlite {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool OnlyBlanks(std::string_view rest) {
  for (char c : rest)
    if (!IsBlank(c)) return false;
  return true;
}

[[noreturn]] void Refuse(const std::string& message) {
  throw EDatabaseError(message, {{SQLITE_AUTH, message}}, EDatabaseError::kRefused);
}

}  // namespace

class SqliteStatement::GuardScope {
 public:
  explicit GuardScope(SqliteStatement& statement) : shared_(statement.shared_.lock()) {
    if (shared_ == nullptr) return;
    saved_ = shared_->guard;
    shared_->guard.rule = statement.rule_.get();
    shared_->guard.deadline = statement.deadline_;
    shared_->guard.denied = false;
    // The connection holds the request limits (a request statement runs
    // many steps); the library's own statements get the larger ones of the
    // connection for what they compile and build.
    if (statement.rule_ == nullptr) {
      db_ = statement.db_;
      for (size_t i = 0; i < kLimits.size(); ++i) saved_limits_[i] = sqlite3_limit(db_, kLimits[i].first, kLimits[i].second);
    }
  }
  // Whether the authorizer denied something within the scope.
  bool Denied() const { return shared_ != nullptr && shared_->guard.denied; }
  ~GuardScope() {
    if (shared_ != nullptr) shared_->guard = saved_;
    if (db_ != nullptr)
      for (size_t i = 0; i < kLimits.size(); ++i) sqlite3_limit(db_, kLimits[i].first, saved_limits_[i]);
  }
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;

 private:
  static constexpr std::array<std::pair<int, int>, 3> kLimits = {{
      {SQLITE_LIMIT_LENGTH, kSqliteValueBytes},
      {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kSqlitePatternBytes},
      {SQLITE_LIMIT_SQL_LENGTH, kSqliteSqlBytes},
  }};
  std::shared_ptr<Shared> shared_;
  Guard saved_;
  sqlite3* db_ = nullptr;
  std::array<int, kLimits.size()> saved_limits_{};
};

SqliteStatement::SqliteStatement(sqlite3* db, std::string utf8_sql, const TReadPolicy* policy,
                                 std::weak_ptr<Shared> shared)
    : db_(db), shared_(std::move(shared)), sql_(std::move(utf8_sql)) {
  if (policy != nullptr) rule_ = std::make_unique<ReadRule>(ReadRule::From(*policy));
  if (std::shared_ptr<Shared> kept = shared_.lock()) {
    if (sqlite3_stmt* stmt = kept->cache.Take(sql_, rule_ != nullptr ? rule_->key : std::string())) {
      stmt_ = stmt;
      from_cache_ = true;
      return;
    }
  }
  // Compiled now, so that a syntax error or a refusal shows at once.
  Compile();
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ == nullptr) return;
  if (std::shared_ptr<Shared> kept = shared_.lock()) {
    kept->cache.Keep(sql_, rule_ != nullptr ? rule_->key : std::string(), stmt_);
    return;
  }
  sqlite3_finalize(stmt_);
}

void SqliteStatement::Compile() {
  const char* tail = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc;
  bool denied;
  {
    GuardScope guard(*this);
    rc = sqlite3_prepare_v2(db_, sql_.c_str(), static_cast<int>(sql_.size()), &stmt, &tail);
    denied = guard.Denied();
  }
  if (rc != SQLITE_OK) {
    if (OverRequestLimit(rc)) RaiseOverRequestLimit(rc, "prepare");
    if (denied) RaiseError(db_, rc, "prepare", EDatabaseError::kRefused);
    RaiseError(db_, rc, "prepare");
  }
  // One text, one statement: whatever follows the first one (the engine
  // stops at its ";", or at a zero byte) may only be blanks.
  const size_t end = tail != nullptr ? static_cast<size_t>(tail - sql_.c_str()) : sql_.size();
  if (!OnlyBlanks(std::string_view(sql_).substr(end))) {
    sqlite3_finalize(stmt);
    const std::string message = "[SQLite] the text holds more than one statement (prepare)";
    throw EDatabaseError(message, {{SQLITE_ERROR, message}},
                         rule_ != nullptr ? EDatabaseError::kRefused : EDatabaseError::kStatement);
  }
  if (rule_ != nullptr && stmt != nullptr) {
    // The engine's own reading of the text decides: a marker that some
    // other reader would take for text is a marker here.
    if (sqlite3_bind_parameter_count(stmt) != 0) {
      sqlite3_finalize(stmt);
      Refuse("The statement is refused: it holds parameter markers");
    }
    // VACUUM and REINDEX of everything pass the authorizer without asking
    // it: a request statement must be a read that returns rows.
    if (!sqlite3_stmt_readonly(stmt)) {
      sqlite3_finalize(stmt);
      Refuse("The statement is refused: it changes the database");
    }
    if (sqlite3_column_count(stmt) == 0) {
      sqlite3_finalize(stmt);
      Refuse("The statement is refused: it returns no rows");
    }
  }
  stmt_ = stmt;  // null for a text of blanks or comments only
}

bool SqliteStatement::OverRequestLimit(int rc) const {
  if (rule_ == nullptr) return false;
  switch (rc & 0xFF) {
    case SQLITE_TOOBIG:
    case SQLITE_NOMEM:
    case SQLITE_FULL: return true;
    default: return false;
  }
}

void SqliteStatement::RaiseOverRequestLimit(int rc, std::string_view what) {
  std::string message = codepage::FromUtf8(sqlite3_errmsg(db_)) + " (" + std::string(what) + "): ";
  switch (rc & 0xFF) {
    case SQLITE_NOMEM:
      message += "over the database engine's memory limit of " + std::to_string(kSqliteHeapBytes >> 20) + " MB";
      break;
    case SQLITE_FULL:
      message += "over the limit of " + std::to_string(SqliteTempFileLimit() >> 20) +
                 " MB on the database engine's temporary files";
      break;
    default:
      message += "over the limits of a request statement: values of at most " + std::to_string(kSqliteRequestValueBytes) +
                 " bytes and patterns of at most " + std::to_string(kSqliteRequestPatternBytes) +
                 " bytes, in a text of at most " + std::to_string(kSqliteRequestSqlBytes) + " bytes";
      break;
  }
  throw EDatabaseError("[SQLite] " + message, {{rc, message}}, EDatabaseError::kRefused);
}

void SqliteStatement::Recompile() {
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  from_cache_ = false;
  Compile();
}

void SqliteStatement::Bind(int index, const TVariant& value) {
  if (index < 0) return;
  if (static_cast<size_t>(index) >= values_.size()) values_.resize(static_cast<size_t>(index) + 1);
  values_[static_cast<size_t>(index)] = value;
}

void SqliteStatement::BindAll() {
  sqlite3_stmt* s = stmt_;
  int count = sqlite3_bind_parameter_count(s);
  for (int k = 1; k <= count; ++k) {
    size_t index = static_cast<size_t>(k - 1);
    const TVariant& v = index < values_.size() ? values_[index] : TVariant();
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case TVariant::vkNull: rc = sqlite3_bind_null(s, k); break;
      case TVariant::vkBool:
      case TVariant::vkInt: rc = sqlite3_bind_int64(s, k, v.AsInt64()); break;
      case TVariant::vkFloat: rc = sqlite3_bind_double(s, k, v.AsFloat()); break;
      case TVariant::vkText:
        rc = sqlite3_bind_text64(s, k, v.AsText().data(), v.AsText().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case TVariant::vkDateTime: {
        std::string text = FormatIsoDateTime(v.AsDateTime());
        rc = sqlite3_bind_text64(s, k, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) RaiseError(db_, rc, "bind");
  }
}

bool SqliteStatement::Step() {
  int rc;
  bool denied;
  {
    // The rule also covers a compilation the engine makes again by itself
    // (after a schema change), and the deadline every step.
    GuardScope guard(*this);
    rc = sqlite3_step(stmt_);
    denied = guard.Denied();
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_reset leaves the error of the step for sqlite3_errmsg.
  sqlite3_reset(stmt_);
  // A request statement that builds a value over the length limit asked for
  // more than a request may have.
  if (OverRequestLimit(rc)) RaiseOverRequestLimit(rc, "step");
  if (denied) RaiseError(db_, rc, "step", EDatabaseError::kRefused);
  RaiseError(db_, rc, "step");
}

bool SqliteStatement::Execute() {
  Reset();
  deadline_ = timeout_seconds_ > 0 ? Clock::now() + std::chrono::seconds(timeout_seconds_)
                                   : Clock::time_point::max();
  changes_before_ = sqlite3_total_changes64(db_);
  columns_.clear();
  has_row_ = false;
  if (stmt_ == nullptr) return false;
  if (from_cache_) {
    // A kept statement that no longer fits the database (a table it reads
    // went away, say) fails its first step; compiled afresh it fails, or
    // runs, as a new statement would.
    from_cache_ = false;
    BindAll();
    int rc;
    {
      GuardScope guard(*this);
      rc = sqlite3_step(stmt_);
    }
    // A denial in the engine's own recompilation shows again, as a
    // refusal, when the text is compiled afresh.
    if ((rc & 0xFF) == SQLITE_ERROR || (rc & 0xFF) == SQLITE_SCHEMA || (rc & 0xFF) == SQLITE_AUTH) {
      Recompile();
    } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      sqlite3_reset(stmt_);
      if (OverRequestLimit(rc)) RaiseOverRequestLimit(rc, "step");
      RaiseError(db_, rc, "step");
    } else {
      has_row_ = rc == SQLITE_ROW;
      Describe();
      return has_row_;
    }
    if (stmt_ == nullptr) return false;
  }
  BindAll();
  has_row_ = Step();
  Describe();
  return has_row_;
}

void SqliteStatement::Describe() {
  if (stmt_ == nullptr) return;
  int count = sqlite3_column_count(stmt_);
  columns_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Column& c = columns_[static_cast<size_t>(i)];
    const char* name = sqlite3_column_name(stmt_, i);
    c.name = name != nullptr ? name : "";
    const char* decl = sqlite3_column_decltype(stmt_, i);
    if (decl != nullptr && KindOfDeclaredType(decl, &c.kind, &c.size)) continue;
    c.size = 0;
    switch (has_row_ ? sqlite3_column_type(stmt_, i) : SQLITE_NULL) {
      case SQLITE_INTEGER: c.kind = fkLargeint; break;
      case SQLITE_FLOAT: c.kind = fkFloat; break;
      case SQLITE_BLOB: c.kind = fkBlob; break;
      default: c.kind = fkString; break;
    }
  }
}

bool SqliteStatement::Fetch() {
  if (!has_row_ || stmt_ == nullptr) return false;
  has_row_ = Step();
  return has_row_;
}

bool SqliteStatement::GetInt(int column, int64_t* value) {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return false;
  *value = sqlite3_column_int64(stmt_, column);
  return true;
}

bool SqliteStatement::GetFloat(int column, double* value) {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return false;
  *value = sqlite3_column_double(stmt_, column);
  return true;
}

bool SqliteStatement::GetText(int column, std::string_view* utf8) {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return false;
  *utf8 = std::string_view(reinterpret_cast<const char*>(text),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  return true;
}

bool SqliteStatement::GetBytes(int column, std::string_view* bytes) {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return false;
  const void* data = sqlite3_column_blob(stmt_, column);
  size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
  *bytes = std::string_view(data != nullptr ? static_cast<const char*>(data) : "", size);
  return true;
}

bool SqliteStatement::GetDateTime(int column, TDateTime* value) {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_NULL: return false;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      // A number is taken as the library's own day count.
      *value = sqlite3_column_double(stmt_, column);
      return true;
    default: break;
  }
  std::string_view text;
  GetText(column, &text);
  return ColumnDateTime(text, sqlite3_column_name(stmt_, column), value);
}

bool SqliteStatement::GetDateTimeText(int column, std::string_view* text) {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL || type == SQLITE_INTEGER || type == SQLITE_FLOAT) return false;
  return GetText(column, text);
}

int64_t SqliteStatement::RowsAffected() { return sqlite3_total_changes64(db_) - changes_before_; }

void SqliteStatement::Reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
  has_row_ = false;
}

}  // namespace shift::db::sqlite
