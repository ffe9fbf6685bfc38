/*
 * Runs one SQL text on an ODBC statement handle, from preparing it to reading single cells of its
 * rows. Construction checks and prepares the text; Execute then ends the earlier run, binds the
 * kept values, runs, skips to the first result with columns, describes these and fetches the first
 * row. A statement made with a policy runs inside a read-only bracket, which changes the access
 * mode, and on PostgreSQL the transaction state, of the connection it shares with the session, so
 * Reset or the destructor must close it. A connection failure met before the statement was sent
 * may be answered by one reconnect and a second attempt.
 */
#include <sql.h>
#include <sqlext.h>

#include "platform/CodePage.h"
#include "platform/drivers/PostgresRules.h"
#include "platform/drivers/ReadPolicy.h"
#include "platform/drivers/Sql.h"
#include "platform/drivers/odbc/Backend.h"

namespace shift::db::odbc {

// What one bound parameter points at. SQLBindParameter keeps the addresses and the driver reads
// them in SQLExecute, so a Buffer must neither move nor die before then; buffers_ holds them by
// pointer, and its growth leaves them in place.
struct OdbcStatement::Buffer {
  std::string text;
  SQLBIGINT integer = 0;
  double number = 0;
  SQLLEN indicator = 0;
};

namespace {

// SQL_NO_DATA is an answer, not a failure: SQLExecute gives it for an update or delete that
// touched no row, SQLMoreResults after the last result.
bool Failed(SQLRETURN rc) { return !SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA; }

// The kind of a described SQL type, for type names not in the table.
TFieldKind KindOfSqlType(SQLSMALLINT type) {
  switch (type) {
    case SQL_WCHAR:
    case SQL_WVARCHAR: return fkWideString;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: return fkMemo;
    case SQL_INTEGER: return fkInteger;
    case SQL_SMALLINT: return fkSmallint;
    case SQL_TINYINT: return fkWord;
    case SQL_BIGINT: return fkLargeint;
    case SQL_NUMERIC:
    case SQL_DECIMAL: return fkBCD;
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE: return fkFloat;
    case SQL_BIT: return fkBoolean;
    case SQL_TYPE_DATE:
    case SQL_DATE: return fkDate;
    case SQL_TYPE_TIME:
    case SQL_TIME: return fkTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return fkDateTime;
    case SQL_BINARY:
    case SQL_VARBINARY: return fkBytes;
    case SQL_LONGVARBINARY: return fkBlob;
    // Plain character types end here, and so do the codes a driver defines for itself.
    default: return fkString;
  }
}

// Decides whether a statement without a policy may run again after a reconnect. Leading blanks and
// parentheses are skipped, so " (SELECT 1)" counts; a text that opens with WITH or a comment does
// not and gets no second attempt.
bool StartsWithSelect(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n' || sql[i] == '('))
    ++i;
  return sql.size() - i >= 6 && SameText(sql.substr(i, 6), "select");
}

}  // namespace

OdbcStatement::OdbcStatement(OdbcSession* session, const std::string& utf8_sql, const TReadPolicy* policy)
    : session_(session),
      dbc_(session->Dbc()),
      sql_(utf8_sql),
      sqlite_(session->Sqlite()),
      read_only_(policy != nullptr),
      reads_only_(policy != nullptr || StartsWithSelect(utf8_sql)) {
  policy::CheckStatementText(utf8_sql, policy, session_->Postgres());
  try {
    Compile();
  } catch (const EDatabaseError& e) {
    if (!Revive(e)) throw;
    Compile();
  }
  // Counted only once nothing can throw any more: a constructor that fails runs no destructor, so
  // StatementGone would never take the count back. counted_ tells Revive whether the session's
  // count includes this statement.
  session_->StatementMade();
  counted_ = true;
}

void OdbcStatement::Compile() {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_))) {
    stmt_ = nullptr;
    RaiseError(SQL_HANDLE_DBC, dbc_, "statement");
  }
  SQLRETURN rc = SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(sql_.data()), static_cast<SQLINTEGER>(sql_.size()));
  SQLSMALLINT markers = 0;
  // The markers can be counted only after SQLPrepare; a text under a policy that has one is
  // refused here, before anything is bound or run.
  const bool refused = SQL_SUCCEEDED(rc) && read_only_ && SQL_SUCCEEDED(SQLNumParams(stmt_, &markers)) && markers > 0;
  if (!SQL_SUCCEEDED(rc) || refused) {
    try {
      if (refused) policy::RefuseMarkers();
      RaiseError(SQL_HANDLE_STMT, stmt_, "prepare");
    } catch (...) {
      // Freed only after the error was raised, because the diagnostics belong to the handle. The
      // null makes the destructor skip it and lets Execute compile again.
      SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
      stmt_ = nullptr;
      throw;
    }
  }
  // The timeout belongs to the handle, so one made after a reconnect must be given it again.
  if (timeout_seconds_ != 0)
    SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout_seconds_)), SQL_IS_UINTEGER);
}

// Answers whether the caller may compile and run again, having reconnected by then. The
// statement's own entry in the count is allowed for: a count of 1 passes when it comes from
// Execute, but not from the constructor, where it means another statement.
bool OdbcStatement::Revive(const EDatabaseError& failure) {
  // Only a statement that changes nothing runs twice, only outside the
  // library's transactions (whose work went with the connection), and only
  // when no other statement holds a handle of the old connection.
  if (failure.FailureKind() != EDatabaseError::kConnection || !reads_only_ || session_->InTransaction() ||
      session_->LiveStatements() > (counted_ ? 1 : 0) || sent_)
    return false;
  // Must precede Reconnect, since disconnecting frees the statement handles of the connection and
  // this one would be freed twice.
  if (stmt_ != nullptr) {
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = nullptr;
  }
  // Forgotten rather than ended: the bracket went with the old connection, and EndReadOnly would
  // otherwise send its rollback to the new one.
  in_read_only_ = false;
  read_only_scope_ = kNoTransaction;
  session_->Reconnect();
  return true;
}

// The cursor is closed first because ending the bracket runs other statements on the same
// connection.
OdbcStatement::~OdbcStatement() {
  if (stmt_ != nullptr) {
    SQLFreeStmt(stmt_, SQL_CLOSE);
    EndReadOnly();
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  }
  session_->StatementGone();
}

void OdbcStatement::SetTimeout(int seconds) {
  // ODBC reads 0 as no timeout, so a negative value means the same.
  if (seconds < 0) seconds = 0;
  if (seconds == timeout_seconds_) return;
  // A driver without query timeouts answers with an error or "option value
  // changed"; the statement then runs without a deadline.
  SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)),
                 SQL_IS_UINTEGER);
  timeout_seconds_ = seconds;
}

void OdbcStatement::BeginReadOnly() {
  // A reset still owed from an earlier request must run before the bracket opens, or the bracket's
  // rollback would undo it.
  session_->BeginRequest();
  // The driver's read-only hint for this run; a driver that refuses it runs
  // the statement as it is.
  in_read_only_ = SQL_SUCCEEDED(SQLSetConnectAttr(
      dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), SQL_IS_UINTEGER));
  if (!session_->Postgres()) return;
  // PostgreSQL ignores the hint: the run gets a read-only transaction, or a
  // read-only savepoint inside the library's transaction (which may hold the
  // temporary table the statement reads). Rolling the savepoint back ends
  // the read-only mode with it.
  in_read_only_ = true;
  if (session_->InTransaction()) {
    // Noted before the savepoint is made, so that a failure in the steps after it still gets the
    // rollback; if the savepoint itself failed, EndReadOnly swallows the error of rolling back to
    // it.
    read_only_scope_ = kSavepoint;
    session_->ExecDirect(pg::kReadOnlySavepoint, "read-only savepoint");
  } else {
    SQLRETURN rc = SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                     SQL_IS_UINTEGER);
    if (!SQL_SUCCEEDED(rc)) RaiseError(SQL_HANDLE_DBC, dbc_, "read-only transaction");
    read_only_scope_ = kOwnTransaction;
  }
  session_->ExecDirect(pg::kReadOnlyTransaction, "read-only transaction");
}

void OdbcStatement::EndReadOnly() {
  if (!in_read_only_) return;
  // Cleared first, so that Reset followed by the destructor ends the bracket once.
  in_read_only_ = false;
  SQLSetConnectAttr(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_WRITE),
                    SQL_IS_UINTEGER);
  const auto scope = read_only_scope_;
  read_only_scope_ = kNoTransaction;
  try {
    if (scope == kSavepoint) {
      session_->ExecDirect(pg::kReadOnlySavepointRollback, "read-only savepoint");
      // Rolling back to a savepoint leaves it defined; without the release each run would leave
      // one more in the transaction.
      session_->ExecDirect(pg::kReadOnlySavepointRelease, "read-only savepoint");
    }
  } catch (const EDatabaseError&) {
    // A broken connection fails the statements that follow.
  }
  if (scope == kOwnTransaction) {
    SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
  }
  // Comes after the bracket is closed, so that the session reset is not rolled back with it.
  session_->EndRequest();
}

// The index counts from 0, and gaps are filled with default values: a first Bind(2, x) makes three
// entries. Values stay for later runs until bound again.
void OdbcStatement::Bind(int index, const TVariant& value) {
  if (index < 0) return;
  if (static_cast<size_t>(index) >= values_.size()) values_.resize(static_cast<size_t>(index) + 1);
  values_[static_cast<size_t>(index)] = value;
}

void OdbcStatement::BindAll() {
  SQLSMALLINT count = 0;
  // The driver's count decides: with three markers and two values the third gets a default
  // TVariant, and surplus values are ignored. The number of values serves only when the driver
  // cannot count.
  if (!SQL_SUCCEEDED(SQLNumParams(stmt_, &count))) count = static_cast<SQLSMALLINT>(values_.size());
  buffers_.clear();
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  for (SQLSMALLINT k = 0; k < count; ++k) {
    buffers_.push_back(std::make_unique<Buffer>());
    Buffer& b = *buffers_.back();
    // Either branch yields a temporary that lives for this pass only, which is why the driver is
    // pointed at copies in b and not at v.
    const TVariant& v = static_cast<size_t>(k) < values_.size() ? values_[static_cast<size_t>(k)] : TVariant();
    SQLSMALLINT c_type = SQL_C_CHAR, sql_type = SQL_VARCHAR, digits = 0;
    SQLULEN size = 1;
    SQLPOINTER data = nullptr;
    SQLLEN length = 0;
    switch (v.kind()) {
      case TVariant::vkNull:
        b.indicator = SQL_NULL_DATA;
        data = b.text.data();
        break;
      case TVariant::vkBool:
      case TVariant::vkInt:
        b.integer = v.AsInt64();
        c_type = SQL_C_SBIGINT;
        sql_type = SQL_BIGINT;
        size = 19;
        data = &b.integer;
        break;
      case TVariant::vkFloat:
        b.number = v.AsFloat();
        c_type = SQL_C_DOUBLE;
        sql_type = SQL_DOUBLE;
        size = 15;
        data = &b.number;
        break;
      case TVariant::vkText:
        b.text = v.AsText();
        b.indicator = static_cast<SQLLEN>(b.text.size());
        // Some drivers refuse a column size of 0; the indicator of 0 still sends an empty text.
        size = b.text.empty() ? 1 : b.text.size();
        if (size > 8000) sql_type = SQL_LONGVARCHAR;
        data = b.text.data();
        length = static_cast<SQLLEN>(b.text.size());
        break;
      case TVariant::vkDateTime: {
        b.text = FormatIsoDateTime(v.AsDateTime());
        // SQLite has no timestamp type and gets the plain text. For the others the driver converts
        // the text: 19 characters plus ".000" give a size of 23 with three fractional digits.
        if (!sqlite_) {
          // The ODBC timestamp form always carries the milliseconds.
          if (b.text.size() == 19) b.text += ".000";
          sql_type = SQL_TYPE_TIMESTAMP;
          digits = 3;
        }
        b.indicator = static_cast<SQLLEN>(b.text.size());
        size = b.text.size();
        data = b.text.data();
        length = static_cast<SQLLEN>(b.text.size());
        break;
      }
    }
    SQLRETURN rc = SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT, c_type, sql_type,
                                    size, digits, data, length, &b.indicator);
    if (!SQL_SUCCEEDED(rc)) RaiseError(SQL_HANDLE_STMT, stmt_, "bind");
  }
}

short OdbcStatement::Run() {
  BindAll();
  // Must precede the read-only bracket: set inside it, the timeout would be rolled back with it
  // while the session still remembered it as in force.
  if (session_->Postgres()) session_->ServerTimeout(timeout_seconds_);
  if (read_only_) BeginReadOnly();
  // From here on the server may have the statement: it is never run again.
  sent_ = true;
  run_start_ = std::chrono::steady_clock::now();
  SQLRETURN rc = SQLExecute(stmt_);
  if (Failed(rc)) RaiseRunError("execute");
  return rc;
}

bool OdbcStatement::Execute() {
  Reset();
  sent_ = false;
  if (stmt_ == nullptr) Compile();  // a connection made again after a failure
  columns_.clear();
  rows_affected_ = 0;
  SQLRETURN rc = SQL_SUCCESS;
  // Failures while binding, setting the timeout or opening the bracket come before sent_ is set
  // and may be revived; one from SQLExecute never is. A failure of the second Run goes to the
  // caller.
  try {
    rc = Run();
  } catch (const EDatabaseError& e) {
    if (!Revive(e)) throw;
    Compile();
    rc = Run();
  }
  SQLSMALLINT count = 0;
  for (;;) {
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &count))) count = 0;
    if (count > 0) break;
    // Rows inserted, changed or deleted; a result set changes none (some
    // drivers count its rows here).
    SQLLEN rows = 0;
    // Counts add up over a batch: updates of 2 and 3 rows before a select give 5. A driver that
    // does not know the count reports -1, which is left out.
    if (rc != SQL_NO_DATA && SQL_SUCCEEDED(SQLRowCount(stmt_, &rows)) && rows > 0) rows_affected_ += rows;
    // A batch: skip the results without columns (row counts).
    rc = SQLMoreResults(stmt_);
    if (rc == SQL_NO_DATA) break;
    if (Failed(rc)) RaiseRunError("execute");
  }
  if (count == 0) return false;
  Describe(count);
  // Fetch answers false without this flag. For an empty result Execute returns false too, but the
  // columns are described.
  has_row_ = true;
  return Fetch();
}

void OdbcStatement::Describe(SQLSMALLINT count) {
  columns_.resize(static_cast<size_t>(count));
  for (SQLSMALLINT i = 0; i < count; ++i) {
    Column& c = columns_[static_cast<size_t>(i)];
    SQLCHAR name[512] = {0};
    SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLRETURN rc = SQLDescribeCol(stmt_, static_cast<SQLUSMALLINT>(i + 1), name, static_cast<SQLSMALLINT>(sizeof name),
                                  &name_length, &type, &size, &digits, &nullable);
    if (!SQL_SUCCEEDED(rc)) RaiseError(SQL_HANDLE_STMT, stmt_, "describe");
    c.name = reinterpret_cast<const char*>(name);
    // PostgreSQL folds unquoted names to lower case, so a name without capitals is looked up in
    // the statement's text; one with a capital has kept its case already.
    if (session_->Postgres() && c.name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos)
      c.name = SpellingInStatement(sql_, c.name);
    char type_name[256] = {0};
    SQLSMALLINT type_name_length = 0;
    SQLColAttribute(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_TYPE_NAME, type_name,
                    static_cast<SQLSMALLINT>(sizeof type_name), &type_name_length, nullptr);
    int declared_size = 0;
    // The declared type name goes first because it can say more than the described code, which is
    // the fallback.
    if (!KindOfDeclaredType(type_name, &c.kind, &declared_size)) c.kind = KindOfSqlType(type);
    SQLLEN auto_unique = SQL_FALSE;
    if (SQL_SUCCEEDED(SQLColAttribute(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_AUTO_UNIQUE_VALUE, nullptr,
                                      0, nullptr, &auto_unique)) &&
        auto_unique == SQL_TRUE && FieldKindIsA(c.kind, fkInteger))
      c.kind = fkAutoInc;
    bool sized = FieldKindIsA(c.kind, fkString) || c.kind == fkBytes;
    // 0 stands for no usable size. A column of 40 characters gives 40; a reported 2147483647, as
    // for unbounded text, gives 0, and the limit keeps the cast within int.
    c.size = sized && size > 0 && size < (1u << 30) ? static_cast<int>(size) : 0;
  }
}

bool OdbcStatement::Fetch() {
  // Once the end was met, further calls stop here and do not reach the driver.
  if (!has_row_) return false;
  SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) {
    has_row_ = false;
    return false;
  }
  if (!SQL_SUCCEEDED(rc)) RaiseRunError("fetch");
  return true;
}

// Raises the driver's error only to catch it and throw what JudgeRunFailure makes of it, given the
// seconds since the run began and the timeout asked for.
void OdbcStatement::RaiseRunError(const char* what) {
  try {
    RaiseError(SQL_HANDLE_STMT, stmt_, what);
  } catch (const EDatabaseError& e) {
    throw pg::JudgeRunFailure(e, std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start_).count(),
                              timeout_seconds_);
  }
}

// Columns count from 0 here and from 1 in ODBC. For null it returns false and leaves *value as it
// was.
bool OdbcStatement::GetInt(int column, int64_t* value) {
  SQLBIGINT v = 0;
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column + 1), SQL_C_SBIGINT, &v, 0, &indicator);
  if (!SQL_SUCCEEDED(rc)) RaiseError(SQL_HANDLE_STMT, stmt_, "read");
  if (indicator == SQL_NULL_DATA) return false;
  *value = v;
  return true;
}

bool OdbcStatement::GetFloat(int column, double* value) {
  double v = 0;
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column + 1), SQL_C_DOUBLE, &v, 0, &indicator);
  if (!SQL_SUCCEEDED(rc)) RaiseError(SQL_HANDLE_STMT, stmt_, "read");
  if (indicator == SQL_NULL_DATA) return false;
  *value = v;
  return true;
}

// Collects a cell of any length in cell_, so the view handed out holds only until the next text,
// bytes or date is read. A text of 10000 bytes arrives as 4095, 4095 and 1810: the indicator gives
// what was left before each call, so anything above the room means a full piece.
bool OdbcStatement::GetLong(int column, short c_type, std::string_view* out) {
  cell_.clear();
  // Character data ends with a terminator that the driver counts out of each
  // piece.
  const size_t terminator = c_type == SQL_C_CHAR ? 1 : 0;
  char piece[4096];
  for (;;) {
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column + 1), c_type, piece,
                              static_cast<SQLLEN>(sizeof piece), &indicator);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) RaiseError(SQL_HANDLE_STMT, stmt_, "read");
    if (indicator == SQL_NULL_DATA) return false;
    size_t room = sizeof piece - terminator;
    size_t got = indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) > room ? room
                                                                                    : static_cast<size_t>(indicator);
    cell_.append(piece, got);
    if (rc == SQL_SUCCESS) break;  // the last piece
  }
  *out = cell_;
  return true;
}

bool OdbcStatement::GetText(int column, std::string_view* utf8) { return GetLong(column, SQL_C_CHAR, utf8); }
bool OdbcStatement::GetBytes(int column, std::string_view* bytes) { return GetLong(column, SQL_C_BINARY, bytes); }

// Goes through GetText and so overwrites cell_, ending any view handed out before.
bool OdbcStatement::GetDateTime(int column, TDateTime* value) {
  std::string_view text;
  if (!GetText(column, &text)) return false;
  return ColumnDateTime(text, columns_[static_cast<size_t>(column)].name, value);
}

// Closes the cursor before the bracket, as the destructor does. The prepared text and the bound
// values remain, so the statement can be executed again.
void OdbcStatement::Reset() {
  SQLFreeStmt(stmt_, SQL_CLOSE);
  EndReadOnly();
  has_row_ = false;
}

}  // namespace shift::db::odbc
