// The ODBC driver: any ODBC data source through unixODBC's driver manager,
// with the narrow calls and UTF-8 texts. One environment and one connection
// handle per session; autocommit is on outside transactions. A statement
// under a read policy may hold no "?" marker (neither by this layer's
// reading nor by the driver's, SQLNumParams) and runs with the connection in
// the driver's read-only mode (SQL_ATTR_ACCESS_MODE, put back after the run;
// with a driver that refuses the attribute it runs as it is). The deadline of a
// run is the statement's SQL_ATTR_QUERY_TIMEOUT, where the driver keeps it.
#ifndef SHIFT_PLATFORM_DRIVERS_ODBC_BACKEND_H_
#define SHIFT_PLATFORM_DRIVERS_ODBC_BACKEND_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/drivers/Driver.h"

namespace shift::db::odbc {

// ODBC handles, kept opaque here so that sql.h stays inside this folder.
using Handle = void*;

// Raises EDatabaseError with the diagnostics of `handle` (of ODBC handle
// type `handle_type`); `what` names the action in the message. An SQLSTATE
// of class 08 makes it kConnection, HYT00 and HYT01 kDeadline.
[[noreturn]] void RaiseError(short handle_type, Handle handle, std::string_view what);

class OdbcSession : public Session {
 public:
  // Connects with an ODBC connection string (UTF-8), never prompting.
  explicit OdbcSession(const std::string& utf8_connection_string);
  ~OdbcSession() override;

  std::unique_ptr<Statement> Prepare(const std::string& utf8_sql, const TReadPolicy* policy) override;
  void Begin() override;
  void Commit() override;
  void Rollback() override;
  std::string DbmsName() override { return dbms_name_; }

 private:
  void EndTransaction(bool commit);
  Handle env_ = nullptr;
  Handle dbc_ = nullptr;
  std::string dbms_name_;
  bool sqlite_ = false;
};

class OdbcStatement : public Statement {
 public:
  // `sqlite` tells that the database is SQLite (date-times are bound as
  // texts); `read_only` that the statement runs under a read policy.
  OdbcStatement(Handle dbc, const std::string& utf8_sql, bool sqlite, bool read_only);
  ~OdbcStatement() override;

  void Bind(int index, const TVariant& value) override;
  bool Execute() override;
  const std::vector<Column>& Columns() override { return columns_; }
  bool Fetch() override;
  bool GetInt(int column, int64_t* value) override;
  bool GetFloat(int column, double* value) override;
  bool GetText(int column, std::string_view* utf8) override;
  bool GetBytes(int column, std::string_view* bytes) override;
  bool GetDateTime(int column, TDateTime* value) override;
  int64_t RowsAffected() override { return rows_affected_; }
  void Reset() override;
  void SetTimeout(int seconds) override;

 private:
  struct Buffer;  // a bound parameter's storage (Statement.cc)
  void BindAll();
  void Describe(short count);
  bool GetLong(int column, short c_type, std::string_view* out);

  // Puts the connection back into read-write mode after a read-only run.
  void EndReadOnly();

  Handle dbc_;
  Handle stmt_ = nullptr;
  bool sqlite_;
  bool read_only_;
  bool in_read_only_ = false;  // the connection is in read-only mode for this run
  int timeout_seconds_ = 0;    // as set on the handle
  std::vector<TVariant> values_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::vector<Column> columns_;
  std::string cell_;
  int64_t rows_affected_ = 0;
  bool has_row_ = false;
};

}  // namespace shift::db::odbc

#endif  // SHIFT_PLATFORM_DRIVERS_ODBC_BACKEND_H_
