// The ODBC driver: any ODBC data source through unixODBC's driver manager,
// with the narrow calls and UTF-8 texts. One environment and one connection
// handle per session; autocommit is on outside transactions. A statement
// under a read policy may hold no "?" marker (neither by this layer's
// reading nor by the driver's, SQLNumParams) and runs with the connection in
// the driver's read-only mode (SQL_ATTR_ACCESS_MODE, put back after the run;
// with a driver that refuses the attribute it runs as it is). The deadline of a
// run is the statement's SQL_ATTR_QUERY_TIMEOUT, where the driver keeps it.
// A connection waits at most kLoginTimeoutSeconds for the server.
//
// PostgreSQL (the driver reports "PostgreSQL" as the DBMS name): a statement
// under a read policy runs in a read-only transaction of its own (SET
// TRANSACTION READ ONLY, rolled back after the run), or, inside a transaction
// of the library, in a read-only savepoint rolled back after the run; result
// column names that the server folded to lower case get back the spelling of
// the statement's text. On every driver a statement that only reads and runs
// outside a transaction, on a connection that turns out to be broken (the
// server restarted) before the statement itself was sent, connects again and
// runs, provided no other statement of the session is open. A statement
// whose execution was sent is never sent again: the connection's failure is
// its failure (on PostgreSQL the settings before each request statement find
// a broken connection first).
#ifndef SHIFT_PLATFORM_DRIVERS_ODBC_BACKEND_H_
#define SHIFT_PLATFORM_DRIVERS_ODBC_BACKEND_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drivers/Driver.h"

namespace shift::db::odbc {

// ODBC handles, kept opaque here so that sql.h stays inside this folder.
using Handle = void*;

// Raises EDatabaseError with the diagnostics of `handle` (of ODBC handle
// type `handle_type`); `what` names the action in the message. An SQLSTATE
// of class 08, PostgreSQL's shutdown states 57P01-57P03 and a general error
// that says the connection to the server was lost make it kConnection;
// HYT00, HYT01 and PostgreSQL's cancellation 57014 kDeadline.
[[noreturn]] void RaiseError(short handle_type, Handle handle, std::string_view what);

// The kind of a failure of one diagnostic record.
EDatabaseError::Kind KindOfDiagnostic(std::string_view sqlstate, std::string_view message);

inline constexpr int kLoginTimeoutSeconds = 5;  // as pg::kLoginTimeoutSeconds

class OdbcSession : public Session {
 public:
  // Connects with an ODBC connection string (UTF-8), never prompting.
  OdbcSession(const std::string& utf8_connection_string, const ConnectOptions& options);
  ~OdbcSession() override;

  std::unique_ptr<Statement> Prepare(const std::string& utf8_sql, const TReadPolicy* policy) override;
  void Begin() override;
  void Commit() override;
  void Rollback() override;
  std::string DbmsName() override { return dbms_name_; }

  Handle Dbc() const { return dbc_; }
  bool Sqlite() const { return sqlite_; }
  bool Postgres() const { return postgres_; }
  // A transaction of the library is open.
  bool InTransaction() const { return in_transaction_; }
  // The statements of this session that exist now.
  int LiveStatements() const { return live_statements_; }
  void StatementMade() { ++live_statements_; }
  void StatementGone() { --live_statements_; }
  // Runs a text without result on a statement handle of its own.
  void ExecDirect(const char* sql, std::string_view what);
  // Drops the connection and connects again with the same string.
  void Reconnect();
  // PostgreSQL: makes the server stop the next statement after `seconds`
  // (0: never) through its statement_timeout, set for the session outside
  // a transaction and for the transaction inside one. The driver's query
  // timeout is a client-side timer that does not always fire, and the
  // session's value does not survive every cancel, so a deadline is set
  // again before each statement (a timeout of 0 only once).
  void ServerTimeout(int seconds);
  // The first column of the first row of a text of the library; empty for
  // null or no row.
  std::string QueryText(const char* sql, std::string_view what);
  // PostgreSQL, around every request statement: after it, nothing the
  // statement could have left in the session stays (session advisory locks
  // released, every setting back to what the session had after it
  // connected, standard_conforming_strings on and read back); a reset that
  // fails is made again by the next BeginRequest, which raises when it
  // fails again. Nothing on other servers.
  void BeginRequest();
  void EndRequest();

 private:
  void Connect();
  // What every session of the server gets after it connects (PostgreSQL:
  // StandardLiterals). Raises kConnection when the session cannot serve.
  void PrepareSession();
  // PostgreSQL: standard_conforming_strings on, and read back: a literal
  // the library writes (quotes doubled, backslashes as they are) is then
  // one literal whatever the server's default.
  void StandardLiterals();
  void ResetSessionState();
  // PostgreSQL: raises kConnection for a superuser or BYPASSRLS login
  // unless the options allow it.
  void CheckLogin();
  void EndTransaction(bool commit);
  std::string connection_string_;
  ConnectOptions options_;
  Handle env_ = nullptr;
  Handle dbc_ = nullptr;
  std::string dbms_name_;
  bool sqlite_ = false;
  bool postgres_ = false;
  bool in_transaction_ = false;
  int live_statements_ = 0;
  int server_timeout_ = -1;  // the session's statement_timeout in seconds; -1: not set
  std::string restore_settings_;  // puts back the settings of PrepareSession
  bool clean_ = true;             // the last reset succeeded
};

class OdbcStatement : public Statement {
 public:
  // `policy`: the read policy of a request statement (null for the
  // library's own); on PostgreSQL the text is judged against it before it
  // is prepared (platform/drivers/ReadPolicy.h).
  OdbcStatement(OdbcSession* session, const std::string& utf8_sql, const TReadPolicy* policy);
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
  // Cells are read with SQLGetData: once each, in column order.
  bool CellsReadAgain() const override { return false; }
  int64_t RowsAffected() override { return rows_affected_; }
  void Reset() override;
  void SetTimeout(int seconds) override;

 private:
  struct Buffer;  // a bound parameter's storage (Statement.cc)
  void BindAll();
  void Describe(short count);
  bool GetLong(int column, short c_type, std::string_view* out);

  // Allocates and prepares the handle.
  void Compile();
  // Binds, starts the read-only mode of a request statement and runs; the
  // driver's return code.
  short Run();
  void BeginReadOnly();
  // Puts the connection back into read-write mode after a read-only run.
  void EndReadOnly();
  // After a connection failure: true when the statement may run again on a
  // new connection, which is then made.
  bool Revive(const EDatabaseError& failure);
  // RaiseError for a failure of the run; a cancellation before the run's
  // deadline is a statement failure, not kDeadline.
  [[noreturn]] void RaiseRunError(const char* what);

  OdbcSession* session_;
  Handle dbc_;
  Handle stmt_ = nullptr;
  std::string sql_;
  bool sqlite_;
  bool read_only_;
  bool reads_only_;            // a request statement or a select of the library
  bool counted_ = false;       // among the session's live statements
  bool in_read_only_ = false;  // the connection is in read-only mode for this run
  bool sent_ = false;          // this run's SQLExecute was called
  std::chrono::steady_clock::time_point run_start_;
  enum { kNoTransaction, kOwnTransaction, kSavepoint } read_only_scope_ = kNoTransaction;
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
