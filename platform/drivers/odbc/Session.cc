#include <sql.h>
#include <sqlext.h>

#include "platform/drivers/Sql.h"
#include "platform/drivers/odbc/Backend.h"

namespace shift::db::odbc {

OdbcSession::OdbcSession(const std::string& utf8_connection_string) {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
    throw EDatabaseError("ODBC: cannot allocate an environment handle");
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    throw EDatabaseError("ODBC: cannot allocate a connection handle");
  }
  SQLCHAR out[1024];
  SQLSMALLINT out_length = 0;
  std::string in = utf8_connection_string;
  SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS, out,
                                  static_cast<SQLSMALLINT>(sizeof out), &out_length, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    try {
      RaiseError(SQL_HANDLE_DBC, dbc_, "connect");
    } catch (...) {
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      SQLFreeHandle(SQL_HANDLE_ENV, env_);
      throw;
    }
  }
  char name[256] = {0};
  SQLSMALLINT name_length = 0;
  if (SQL_SUCCEEDED(SQLGetInfo(dbc_, SQL_DBMS_NAME, name, static_cast<SQLSMALLINT>(sizeof name), &name_length)))
    dbms_name_ = name;
  sqlite_ = dbms_name_.size() >= 6 && SameText(std::string_view(dbms_name_).substr(0, 6), "SQLite");
}

OdbcSession::~OdbcSession() {
  SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

std::unique_ptr<Statement> OdbcSession::Prepare(const std::string& utf8_sql, const TReadPolicy* policy) {
  return std::make_unique<OdbcStatement>(dbc_, utf8_sql, sqlite_, policy != nullptr);
}

void OdbcSession::Begin() {
  SQLRETURN rc = SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                   SQL_IS_UINTEGER);
  if (!SQL_SUCCEEDED(rc)) RaiseError(SQL_HANDLE_DBC, dbc_, "begin transaction");
}

void OdbcSession::EndTransaction(bool commit) {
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
