#include <sql.h>
#include <sqlext.h>

#include "platform/CodePage.h"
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

// The libpq options of every PostgreSQL session (psqlODBC's pqopt item):
// literals follow the standard from the first statement on, so that the
// driver's own reading of a text and the server's agree on where every
// literal ends; and a connection whose peer stops answering fails within
// seconds instead of waiting for ever (TCP keepalives, and a limit on
// unacknowledged data).
constexpr const char kPostgresOptions[] =
    "pqopt={options='-c standard_conforming_strings=on' keepalives=1 keepalives_idle=10 "
    "keepalives_interval=5 keepalives_count=3 tcp_user_timeout=30000}";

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
    auto add = [this](const char* item) {
      connection_string_ += connection_string_.empty() || connection_string_.back() == ';' ? "" : ";";
      connection_string_ += item;
    };
    if (!NamesRollbackLevel(connection_string_)) add("Protocol=7.4-0");
    if (!NamesItem(connection_string_, "pqopt=")) add(kPostgresOptions);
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
  // The settings the session holds now (the driver's own, such as DateStyle
  // and extra_float_digits, and the one above) are what every request finds.
  const std::string settings = QueryText(
      "SELECT string_agg(format('(%L, %L)', name, setting), ', ') FROM pg_settings "
      "WHERE source = 'session' AND name <> 'statement_timeout'",
      "session settings");
  restore_settings_ = "SELECT count(set_config(n, s, false)) || current_setting('standard_conforming_strings') FROM (VALUES " +
                      (settings.empty() ? std::string("('standard_conforming_strings', 'on')") : settings) +
                      ") AS v(n, s)";
  clean_ = true;
}

void OdbcSession::CheckLogin() {
  if (options_.allow_privileged_login) return;
  const std::string rights = QueryText(
      "SELECT CASE WHEN rolsuper THEN 'a superuser' WHEN rolbypassrls THEN 'allowed to bypass row-level security' "
      "ELSE '' END || '|' || rolname FROM pg_roles WHERE rolname = session_user",
      "login");
  const size_t bar = rights.find('|');
  if (bar == 0 || bar == std::string::npos) return;
  const std::string message = "The PostgreSQL login " + codepage::FromUtf8(rights.substr(bar + 1)) + " is " +
                              rights.substr(0, bar) +
                              ": such a login passes the server's access rules, and the library refuses it "
                              "([Options] AllowPrivilegedLogin=1 allows it; unsafe)";
  throw EDatabaseError(message, {{0, message}}, EDatabaseError::kConnection);
}

void OdbcSession::ResetSessionState() {
  // Session advisory locks outlive a rollback; settings made by SET do
  // outside a transaction. Temporary tables stay: the library's own
  // temporary table of a request lives until its transaction ends.
  ExecDirect("SELECT pg_advisory_unlock_all()", "session reset");
  ExecDirect("RESET ALL", "session reset");
  server_timeout_ = -1;
  const std::string checked = QueryText(restore_settings_.c_str(), "session reset");
  if (checked.size() < 2 || checked.compare(checked.size() - 2, 2, "on") != 0) {
    const std::string message = "The PostgreSQL session does not keep standard_conforming_strings on after a reset";
    throw EDatabaseError(message, {{0, message}}, EDatabaseError::kConnection);
  }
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
  ExecDirect("SET standard_conforming_strings = on", "standard_conforming_strings");
  const std::string value = QueryText("SHOW standard_conforming_strings", "standard_conforming_strings");
  if (value != "on") {
    const std::string message =
        "The PostgreSQL session does not keep standard_conforming_strings on (it is " + value +
        "): its string literals cannot be written safely";
    throw EDatabaseError(message, {{0, message}}, EDatabaseError::kConnection);
  }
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
  if (seconds == server_timeout_ && seconds == 0) return;
  const std::string ms = std::to_string(static_cast<long long>(seconds) * 1000);
  if (in_transaction_) {
    // Ends with the transaction; the session's own value stays as it is.
    ExecDirect(("SET LOCAL statement_timeout = " + ms).c_str(), "statement timeout");
    return;
  }
  ExecDirect(("SET statement_timeout = " + ms).c_str(), "statement timeout");
  server_timeout_ = seconds;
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
