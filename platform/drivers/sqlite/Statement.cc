#include <sqlite3.h>

#include "platform/CodePage.h"
#include "platform/drivers/Sql.h"
#include "platform/drivers/sqlite/Backend.h"

namespace shift::db::sqlite {

namespace {

// True when `rest` holds nothing but blanks, ";" and comments.
bool OnlyBlanks(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '\f' || c == '\v') {
      ++i;
    } else if (rest.compare(i, 2, "--") == 0) {
      size_t end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.compare(i, 2, "/*") == 0) {
      size_t end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, std::string utf8_sql, std::weak_ptr<StatementCache> cache)
    : db_(db), cache_(std::move(cache)), sql_(std::move(utf8_sql)) {
  if (std::shared_ptr<StatementCache> kept = cache_.lock()) {
    if (sqlite3_stmt* stmt = kept->Take(sql_)) {
      parts_.push_back(Part{stmt, 0});
      compiled_to_ = sql_.size();
      all_compiled_ = true;
      from_cache_ = true;
      return;
    }
  }
  // Compile the first part now so that a syntax error shows at once.
  CompileNext();
}

SqliteStatement::~SqliteStatement() {
  if (parts_.size() == 1 && all_compiled_) {
    if (std::shared_ptr<StatementCache> kept = cache_.lock()) {
      kept->Keep(sql_, parts_[0].stmt);
      return;
    }
  }
  for (Part& part : parts_) sqlite3_finalize(part.stmt);
}

void SqliteStatement::Recompile() {
  for (Part& part : parts_) sqlite3_finalize(part.stmt);
  parts_.clear();
  compiled_to_ = 0;
  all_compiled_ = false;
  from_cache_ = false;
  CompileNext();
}

bool SqliteStatement::CompileNext() {
  while (!all_compiled_) {
    const char* start = sql_.c_str() + compiled_to_;
    const char* tail = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, start, static_cast<int>(sql_.size() - compiled_to_), &stmt, &tail);
    if (rc != SQLITE_OK) RaiseError(db_, rc, "prepare");
    compiled_to_ = tail != nullptr ? static_cast<size_t>(tail - sql_.c_str()) : sql_.size();
    if (OnlyBlanks(std::string_view(sql_).substr(compiled_to_))) all_compiled_ = true;
    if (stmt == nullptr) continue;  // blanks or comments only
    Part part;
    part.stmt = stmt;
    if (!parts_.empty())
      part.first_marker = parts_.back().first_marker + sqlite3_bind_parameter_count(parts_.back().stmt);
    parts_.push_back(part);
    return true;
  }
  return false;
}

void SqliteStatement::Bind(int index, const TVariant& value) {
  if (index < 0) return;
  if (static_cast<size_t>(index) >= values_.size()) values_.resize(static_cast<size_t>(index) + 1);
  values_[static_cast<size_t>(index)] = value;
}

void SqliteStatement::BindPart(const Part& part) {
  sqlite3_stmt* s = part.stmt;
  int count = sqlite3_bind_parameter_count(s);
  for (int k = 1; k <= count; ++k) {
    size_t index = static_cast<size_t>(part.first_marker + k - 1);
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

bool SqliteStatement::Step(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_reset leaves the error of the step for sqlite3_errmsg.
  sqlite3_reset(stmt);
  RaiseError(db_, rc, "step");
}

bool SqliteStatement::Execute() {
  Reset();
  changes_before_ = sqlite3_total_changes64(db_);
  columns_.clear();
  current_ = nullptr;
  has_row_ = false;
  if (from_cache_) {
    // A kept statement that no longer fits the database (a table it reads
    // went away, say) fails its first step; compiled afresh it fails, or
    // runs, as a new statement would.
    from_cache_ = false;
    BindPart(parts_[0]);
    int rc = sqlite3_step(parts_[0].stmt);
    if ((rc & 0xFF) == SQLITE_ERROR || (rc & 0xFF) == SQLITE_SCHEMA) {
      Recompile();
    } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      sqlite3_reset(parts_[0].stmt);
      RaiseError(db_, rc, "step");
    } else {
      current_ = parts_[0].stmt;
      has_row_ = rc == SQLITE_ROW;
      Describe();
      return has_row_;
    }
  }
  for (size_t i = 0;; ++i) {
    if (i == parts_.size() && !CompileNext()) break;
    sqlite3_stmt* stmt = parts_[i].stmt;
    BindPart(parts_[i]);
    bool row = Step(stmt);
    if (all_compiled_ && i + 1 == parts_.size()) {
      current_ = stmt;
      has_row_ = row;
      break;
    }
    // More text follows and may need what this part does: finish it before
    // the next part is compiled.
    while (row) row = Step(stmt);
    sqlite3_reset(stmt);
  }
  Describe();
  return has_row_;
}

void SqliteStatement::Describe() {
  if (current_ == nullptr) return;
  int count = sqlite3_column_count(current_);
  columns_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Column& c = columns_[static_cast<size_t>(i)];
    const char* name = sqlite3_column_name(current_, i);
    c.name = name != nullptr ? name : "";
    const char* decl = sqlite3_column_decltype(current_, i);
    if (decl != nullptr && KindOfDeclaredType(decl, &c.kind, &c.size)) continue;
    c.size = 0;
    switch (has_row_ ? sqlite3_column_type(current_, i) : SQLITE_NULL) {
      case SQLITE_INTEGER: c.kind = fkLargeint; break;
      case SQLITE_FLOAT: c.kind = fkFloat; break;
      case SQLITE_BLOB: c.kind = fkBlob; break;
      default: c.kind = fkString; break;
    }
  }
}

bool SqliteStatement::Fetch() {
  if (!has_row_ || current_ == nullptr) return false;
  has_row_ = Step(current_);
  return has_row_;
}

bool SqliteStatement::GetInt(int column, int64_t* value) {
  if (sqlite3_column_type(current_, column) == SQLITE_NULL) return false;
  *value = sqlite3_column_int64(current_, column);
  return true;
}

bool SqliteStatement::GetFloat(int column, double* value) {
  if (sqlite3_column_type(current_, column) == SQLITE_NULL) return false;
  *value = sqlite3_column_double(current_, column);
  return true;
}

bool SqliteStatement::GetText(int column, std::string_view* utf8) {
  const unsigned char* text = sqlite3_column_text(current_, column);
  if (text == nullptr) return false;
  *utf8 = std::string_view(reinterpret_cast<const char*>(text),
                           static_cast<size_t>(sqlite3_column_bytes(current_, column)));
  return true;
}

bool SqliteStatement::GetBytes(int column, std::string_view* bytes) {
  if (sqlite3_column_type(current_, column) == SQLITE_NULL) return false;
  const void* data = sqlite3_column_blob(current_, column);
  size_t size = static_cast<size_t>(sqlite3_column_bytes(current_, column));
  *bytes = std::string_view(data != nullptr ? static_cast<const char*>(data) : "", size);
  return true;
}

bool SqliteStatement::GetDateTime(int column, TDateTime* value) {
  switch (sqlite3_column_type(current_, column)) {
    case SQLITE_NULL: return false;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      // A number is taken as the library's own day count.
      *value = sqlite3_column_double(current_, column);
      return true;
    default: break;
  }
  std::string_view text;
  GetText(column, &text);
  if (text.find_first_not_of(" \t") == std::string_view::npos) return false;
  if (!ParseIsoDateTime(text, value)) {
    std::string message = "Invalid date-time '" + codepage::FromUtf8(text) + "' in column " +
                          codepage::FromUtf8(sqlite3_column_name(current_, column));
    throw EDatabaseError(message, {{0, message}});
  }
  return true;
}

int64_t SqliteStatement::RowsAffected() { return sqlite3_total_changes64(db_) - changes_before_; }

void SqliteStatement::Reset() {
  for (Part& part : parts_) sqlite3_reset(part.stmt);
  has_row_ = false;
}

}  // namespace shift::db::sqlite
