// The PostgreSQL driver over libpq ("Provider=PostgreSQL;..."): the same
// sessions as PostgreSQL through ODBC (platform/drivers/PostgresRules.h:
// the login check, standard_conforming_strings on and read back, the reset
// after request statements, the read-only bracket, statement_timeout; the
// judge of request texts), carried over one libpq connection in pipeline
// mode: the texts of one step travel together (the deadline, the read-only
// bracket, the statement and the bracket's end in one round trip), each
// text still a statement of its own through the extended protocol, which
// runs one statement per text. The reset after a request is made when a
// statement of the library ran since the last one (a request statement
// cannot change the session: see QueueReset), and the deadline is set
// when the session's value may have changed; the answers of the reset are
// read when the connection is next used; a reset that failed is made
// again, failing that request when it fails again. Rows come one at a
// time (single-row mode) as text and are handed to the caller as they
// come; when another statement of the session must run first, the rows
// not read yet are read into memory.
//
// The deadline of a run is the server's statement_timeout and a wait on
// the socket that ends at the deadline (with a moment of grace), cancels
// the statement (PQcancel) and, when the server does not answer the
// cancel either, drops the connection. Failures carry "[SQLSTATE] text";
// a connection that is broken is kConnection (libpq's own message under
// 08006 when the server sent none). A statement that only reads, outside
// a transaction, with no other statement of the session open, connects
// again and runs when its connection turns out broken before the
// statement was written: the socket shows the server's end, or (after the
// connection was idle for kIdleProof) a round trip before the statement
// fails. A statement once written to the connection is never sent again.
#ifndef SHIFT_PLATFORM_DRIVERS_POSTGRES_BACKEND_H_
#define SHIFT_PLATFORM_DRIVERS_POSTGRES_BACKEND_H_

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drivers/Driver.h"
#include "platform/drivers/ConnectionString.h"
#include "platform/drivers/Sql.h"

// libpq's types, kept opaque here so that libpq-fe.h stays inside this
// folder.
struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace shift::db::postgres {

using Clock = std::chrono::steady_clock;

class PgStatement;

// libpq's message without its line break at the end.
std::string TrimmedMessage(const char* text);

class PgSession : public Session {
 public:
  // `items`: libpq keywords and values (ConnectionString.h, LibpqItems).
  PgSession(std::vector<ConnectionItem> items, const ConnectOptions& options);
  ~PgSession() override;

  std::unique_ptr<Statement> Prepare(const std::string& utf8_sql, const TReadPolicy* policy) override;
  void Begin() override;
  void Commit() override;
  void Rollback() override;
  std::string DbmsName() override { return "PostgreSQL"; }

  // What a queued text does with its answer.
  enum class Answer {
    kNone,       // nothing: a failure is dropped
    kRequired,   // a failure raises when the answer is read
    kReset,      // a failure marks the session for another reset
    kResetLast,  // as kReset, and the value is judged by pg::CheckReset
  };
  // Sends one text (with its parameters as UTF-8 texts, null for SQL
  // null) without waiting; `sync` ends the step: a failure inside a step
  // skips the texts after it up to its end.
  void Queue(const std::string& sql, Answer answer, bool sync);
  void Queue(const std::string& sql, const std::vector<const char*>& values, const std::vector<int>& lengths,
             Answer answer, bool sync);
  // Reads the answers of every text queued before the current statement;
  // raises for a failure of a kRequired one. With `stopped` the texts are
  // the current statement's own (the server holds their answers until the
  // statement's step ends): they are awaited as its rows are (Await).
  void ReadQueued(Clock::time_point deadline, bool* stopped = nullptr);
  // Waits for an answer: for a text of the library (`stopped` null) until
  // `deadline` and at most kLibraryWait, then the connection is dropped
  // (kConnection); for a statement as NextResult says.
  // Before a statement is sent: the queued answers read, another open
  // statement's rows read into memory, a failed reset made again (when
  // `request`), and the connection shown alive. Raises kConnection when
  // it is not: nothing of the statement was sent then.
  void BeforeSend(PgStatement* statement, bool request);
  // A connection that answered last more than kIdleProof ago is shown
  // alive by a round trip before a statement that may run again on a new
  // connection is sent (Prove: a sync point and its answer, after the texts
  // queued so far); under load the texts travel with the statement.
  static constexpr auto kIdleProof = std::chrono::milliseconds(1);
  bool Idle() const { return Clock::now() - last_answer_ > kIdleProof; }
  void Prove(Clock::time_point deadline);
  void Answered() { last_answer_ = Clock::now(); }
  // The texts before a statement: its deadline (pg::TimeoutText).
  void QueueTimeout(int seconds);
  // After a request statement: the reset, queued, when anything since the
  // last one may have changed the session. A request statement cannot: the
  // judge lets it call only functions that compute a value, so it takes no
  // lock and changes no setting; a statement of the library may do
  // anything (Touched).
  void QueueReset();
  void Touched() {
    touched_ = true;
    server_timeout_ = -1;
  }

  // Raises the failure of `result` (null: of the connection) as
  // EDatabaseError; `what` names the action.
  [[noreturn]] void Raise(const pg_result* result, std::string_view what);
  // Waits until a result can be read without blocking or `deadline`
  // passes; false then.
  bool WaitForResult(Clock::time_point deadline);
  // The next result; at `deadline` the statement is cancelled, and when
  // the server does not answer within a grace the connection is dropped
  // and kDeadline raised. `stopped` is set once the cancel was sent.
  pg_result* NextResult(Clock::time_point deadline, bool* stopped);
  void Await(Clock::time_point deadline, bool* stopped);
  // Drops the connection: the next statement connects afresh.
  void Drop();

  pg_conn* Conn() const { return conn_; }
  bool InTransaction() const { return in_transaction_; }
  int LiveStatements() const { return live_statements_; }
  void StatementMade() { ++live_statements_; }
  void StatementGone(PgStatement* statement);
  // The statement whose rows are being read (null: none).
  void SetStreaming(PgStatement* statement) { streaming_ = statement; }
  void StopStreaming(PgStatement* statement) {
    if (streaming_ == statement) streaming_ = nullptr;
  }
  // Connects again (after a connection failure found before sending).
  void Reconnect();

 private:
  void Connect();
  // The session's setup (pg::CheckLogin, standard literals, the settings
  // the reset puts back).
  void PrepareSession();
  // Sends, ends the step and reads the answer; the first cell of the
  // first row (empty for none).
  std::string QueryText(const std::string& sql, std::string_view what);
  // A reset made now: raises when it fails.
  void ResetNow();
  void EndTransaction(bool commit);

  struct Queued {
    Answer answer;
    bool sync;  // a step's end: its answer is the pipeline's sync
  };

  std::vector<ConnectionItem> items_;
  ConnectOptions options_;
  pg_conn* conn_ = nullptr;
  pg_cancel* cancel_ = nullptr;
  std::deque<Queued> queued_;
  PgStatement* streaming_ = nullptr;
  bool in_transaction_ = false;
  int live_statements_ = 0;
  int server_timeout_ = -1;  // the session's statement_timeout in seconds; -1: not known
  std::string restore_settings_;
  std::string last_value_;
  Clock::time_point last_answer_;  // the value of the last kRequired text read
  bool clean_ = true;  // the last reset succeeded (as far as read)
  bool touched_ = false;  // a statement of the library ran since the last reset
};

class PgStatement : public Statement {
 public:
  PgStatement(PgSession* session, const std::string& utf8_sql, const TReadPolicy* policy);
  ~PgStatement() override;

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
  int64_t RowsAffected() override { return rows_affected_; }
  void Reset() override;
  void SetTimeout(int seconds) override { timeout_seconds_ = seconds < 0 ? 0 : seconds; }

  // Reads the rows not read yet into memory (another statement must run).
  void Buffer();

 private:
  // The cell's text as the server sent it; false for null.
  bool Cell(int column, std::string_view* text);
  void Describe(const pg_result* result);
  // Queues the texts before the statement (its deadline, the read-only
  // bracket of a request).
  void SendBefore();
  // Sends the statement and ends its step; from here on it is never sent
  // again.
  void Send();
  // The next row (buffered or from the connection) into row_; false at
  // the end of the rows (or of a statement without rows).
  bool ReadRow();
  // The next row from the connection; null at the end of the answers.
  pg_result* ReadNext();
  // The answers are all read: the read-only bracket is ended and the
  // reset queued.
  void EndRun();
  // Ends the run: every answer of the statement read (the rest of the
  // rows cancelled when `cancel`), the read-only bracket ended.
  void Finish(bool cancel);
  [[noreturn]] void RaiseRun(const pg_result* result, const char* what);
  Clock::time_point Deadline() const;

  PgSession* session_;
  std::string sql_;       // with $n markers
  std::string original_;  // as given, for the column names' spelling
  int markers_ = 0;
  bool request_;
  bool reads_only_;
  std::vector<TVariant> values_;
  std::vector<Column> columns_;
  std::vector<unsigned> types_;  // the columns' type OIDs
  std::deque<pg_result*> buffered_;
  std::unique_ptr<EDatabaseError> failure_;  // met while the rows were buffered
  pg_result* row_ = nullptr;
  std::string cell_;
  int64_t rows_affected_ = 0;
  int timeout_seconds_ = 0;
  Clock::time_point run_start_;
  bool running_ = false;     // answers of this run remain on the connection
  bool stopped_ = false;     // the cancel of this run was sent
  bool in_read_only_ = false;  // the server holds this run's read-only bracket
  bool reset_due_ = false;     // a request's run: the reset follows it
  int ended_ = 0;    // texts of the step whose answers are all read
  int closing_ = 0;  // texts ending the bracket in the step, not answered yet
};

}  // namespace shift::db::postgres

#endif  // SHIFT_PLATFORM_DRIVERS_POSTGRES_BACKEND_H_
