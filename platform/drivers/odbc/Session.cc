#include <sql.h>
#include <sqlext.h>

#include "platform/CodePage.h"
#include "platform/drivers/PostgresRules.h"
#include "platform/drivers/Sql.h"
#include "platform/drivers/odbc/Backend.h"

namespace shift::db::odbc {

namespace {

// Whether an ODBC connection string sets the item `item` ("Name=").
bool NamesItem(const std::string& text, std::string_view item) {
  for (size_t i = 0; i + item.size() <= text.size(); ++i)
    if ((i == 0 || text[i - 1] == ';' || text[i - 1] == ' ') && SameText(std::string_view(text).substr(i, item.size()), item))
      return true;
  return false;
}

// Whether it sets psqlODBC's Protocol item (which carries the level of
// rollback on errors).
bool NamesRollbackLevel(const std::string& text) { return NamesItem(text, "Protocol="); }

// The libpq options of every PostgreSQL session (pg::SessionOptions) as
// psqlODBC's pqopt item, so that the driver's own reading of a text and the
// server's agree on where every literal ends from the first statement on.
std::string PostgresOptions() {
  std::string out = "pqopt={";
  for (const pg::LibpqOption& option : pg::SessionOptions()) {
    const std::string_view value = option.value;
    const bool quoted = value.find(' ') != std::string_view::npos;
    if (out.back() != '{') out.push_back(' ');
    out.append(option.keyword).append(quoted ? "='" : "=").append(value);
    if (quoted) out.push_back('\'');
  }
  return out + "}";
}

}  // namespace

OdbcSession::OdbcSession(const std::string& utf8_connection_string, const ConnectOptions& options)
    : connection_string_(utf8_connection_string), options_(options) {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
    throw EDatabaseError("ODBC: cannot allocate an environment handle");
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    throw EDatabaseError("ODBC: cannot allocate a connection handle");
  }
  try {
    Connect();
  } catch (...) {
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    throw;
  }
  char name[256] = {0};
  SQLSMALLINT name_length = 0;
  if (SQL_SUCCEEDED(SQLGetInfo(dbc_, SQL_DBMS_NAME, name, static_cast<SQLSMALLINT>(sizeof name), &name_length)))
    dbms_name_ = name;
  sqlite_ = DialectFor(dbms_name_) == &SqliteDialect();
  postgres_ = DialectFor(dbms_name_) == &PostgresDialect();
  if (postgres_ && (!NamesRollbackLevel(connection_string_) || !NamesItem(connection_string_, "pqopt="))) {
    // psqlODBC wraps each statement of a transaction in a savepoint of its
    // own by default, and a SET TRANSACTION READ ONLY inside one ends with
    // it. The library rolls its transactions back itself: the driver is
    // told to leave them alone ("Protocol=7.4-0", its level of rollback on
    // errors). A connection string with libpq options of its own keeps
    // them.
    auto add = [this](const std::string& item) {
      connection_string_ += connection_string_.empty() || connection_string_.back() == ';' ? "" : ";";
      connection_string_ += item;
    };
    if (!NamesRollbackLevel(connection_string_)) add("Protocol=7.4-0");
    if (!NamesItem(connection_string_, "pqopt=")) add(PostgresOptions());
    SQLDisconnect(dbc_);
    try {
      Connect();
    } catch (...) {
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      SQLFreeHandle(SQL_HANDLE_ENV, env_);
      throw;
    }
  }
  try {
    PrepareSession();
  } catch (...) {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    throw;
  }
}

void OdbcSession::PrepareSession() {
  if (!postgres_) return;
  CheckLogin();
  StandardLiterals();
  restore_settings_ = pg::RestoreQuery(QueryText(pg::kSettingsQuery, "session settings"));
  clean_ = true;
}

void OdbcSession::CheckLogin() {
  if (options_.allow_privileged_login) return;
  pg::CheckLogin(QueryText(pg::kLoginQuery, "login"));
}

void OdbcSession::ResetSessionState() {
  const std::vector<std::string> texts = pg::ResetTexts(restore_settings_);
  for (size_t i = 0; i + 1 < texts.size(); ++i) ExecDirect(texts[i].c_str(), "session reset");
  server_timeout_ = -1;
  pg::CheckReset(QueryText(texts.back().c_str(), "session reset"));
}

void OdbcSession::EndRequest() {
  if (!postgres_) return;
  try {
    ResetSessionState();
  } catch (const EDatabaseError&) {
    // Tried again, failing the request, before the next request runs.
    clean_ = false;
  }
}

void OdbcSession::BeginRequest() {
  if (!postgres_ || clean_) return;
  ResetSessionState();
  clean_ = true;
}

std::string OdbcSession::QueryText(const char* sql, std::string_view what) {
  SQLHANDLE stmt = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) RaiseError(SQL_HANDLE_DBC, dbc_, what);
  std::string text = sql;
  std::string value;
  SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(stmt);
  // The cell in pieces; each piece ends with a terminator that the driver
  // counts out.
  while (SQL_SUCCEEDED(rc)) {
    char piece[4096] = {0};
    SQLLEN indicator = 0;
    rc = SQLGetData(stmt, 1, SQL_C_CHAR, piece, static_cast<SQLLEN>(sizeof piece), &indicator);
    if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc) || indicator == SQL_NULL_DATA) break;
    const size_t room = sizeof piece - 1;
    value.append(piece, indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) > room ? room
                                                                                            : static_cast<size_t>(indicator));
    if (rc == SQL_SUCCESS) break;  // the last piece
  }
  if (rc == SQL_NO_DATA) rc = SQL_SUCCESS;
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    try {
      RaiseError(SQL_HANDLE_STMT, stmt, what);
    } catch (...) {
      SQLFreeHandle(SQL_HANDLE_STMT, stmt);
      throw;
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return value;
}

void OdbcSession::StandardLiterals() {
  ExecDirect(pg::kStandardLiteralsSet, "standard_conforming_strings");
  pg::CheckStandardLiterals(QueryText(pg::kStandardLiteralsShow, "standard_conforming_strings"));
}

void OdbcSession::Connect() {
  // A server that does not answer fails the connection within seconds; a
  // driver without login timeouts ignores the attribute.
  SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kLoginTimeoutSeconds)),
                    SQL_IS_UINTEGER);
  SQLCHAR out[1024];
  SQLSMALLINT out_length = 0;
  std::string in = connection_string_;
  SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS, out,
                                  static_cast<SQLSMALLINT>(sizeof out), &out_length, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) RaiseError(SQL_HANDLE_DBC, dbc_, "connect");
}

void OdbcSession::ServerTimeout(int seconds) {
  const std::string text = pg::TimeoutText(seconds, server_timeout_, in_transaction_);
  if (text.empty()) return;
  ExecDirect(text.c_str(), "statement timeout");
  // A value set inside a transaction ends with it; the session's stays.
  if (!in_transaction_) server_timeout_ = seconds;
}

void OdbcSession::Reconnect() {
  SQLDisconnect(dbc_);
  in_transaction_ = false;
  server_timeout_ = -1;
  try {
    Connect();
    PrepareSession();
  } catch (const EDatabaseError& e) {
    throw EDatabaseError(e.Message(), e.Errors(), EDatabaseError::kConnection);
  }
}

OdbcSession::~OdbcSession() {
  SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

std::unique_ptr<Statement> OdbcSession::Prepare(const std::string& utf8_sql, const TReadPolicy* policy) {
  return std::make_unique<OdbcStatement>(this, utf8_sql, policy);
}

void OdbcSession::ExecDirect(const char* sql, std::string_view what) {
  SQLHANDLE stmt = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) RaiseError(SQL_HANDLE_DBC, dbc_, what);
  std::string text = sql;
  SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    try {
      RaiseError(SQL_HANDLE_STMT, stmt, what);
    } catch (...) {
      SQLFreeHandle(SQL_HANDLE_STMT, stmt);
      throw;
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

void OdbcSession::Begin() {
  SQLRETURN rc = SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                   SQL_IS_UINTEGER);
  if (!SQL_SUCCEEDED(rc)) RaiseError(SQL_HANDLE_DBC, dbc_, "begin transaction");
  in_transaction_ = true;
}

void OdbcSession::EndTransaction(bool commit) {
  in_transaction_ = false;
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK);
  bool ok = SQL_SUCCEEDED(rc);
  if (!ok) {
    // Back to autocommit whatever happened, then report.
    try {
      RaiseError(SQL_HANDLE_DBC, dbc_, commit ? "commit" : "rollback");
    } catch (...) {
      SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                        SQL_IS_UINTEGER);
      throw;
    }
  }
  rc = SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                         SQL_IS_UINTEGER);
  if (!SQL_SUCCEEDED(rc)) RaiseError(SQL_HANDLE_DBC, dbc_, "autocommit");
}

void OdbcSession::Commit() { EndTransaction(true); }
void OdbcSession::Rollback() { EndTransaction(false); }

}  // namespace shift::db::odbc
