/*
 * Runs one PostgreSQL connection in libpq's pipeline mode. Texts are sent without waiting, and
 * queued_ records in the same order which answers are due; ReadQueued takes them off again before
 * a statement's own rows are read. One statement at a time may stream its rows, and BeforeSend
 * buffers it when another wants the connection. The session also tracks the server's timeout,
 * whether a transaction is open, and whether its settings are still clean for a request.
 */
#include "platform/drivers/postgres/Libpq.h"
#include <poll.h>

#include <cerrno>

#include "platform/CodePage.h"
#include "platform/drivers/PostgresRules.h"
#include "platform/drivers/postgres/Backend.h"

namespace shift::db::postgres {

namespace {

// How long a text of the library (the setup, the reset, a transaction's
// end) may wait for its answer before the connection counts as broken.
constexpr auto kLibraryWait = std::chrono::seconds(30);
// How long after a deadline the server's own stop (statement_timeout) is
// awaited before the statement is cancelled, and how long after the cancel
// before the connection is dropped.
constexpr auto kDeadlineGrace = std::chrono::milliseconds(250);
constexpr auto kCancelWait = std::chrono::seconds(2);

// Server settings of every session of this driver besides the common ones
// (pg::SessionOptions): the text forms that the cell readers read.
constexpr const char kTextForms[] = " -c DateStyle=ISO,MDY -c bytea_output=hex -c IntervalStyle=postgres";

// Replaces libpq's default processor, which prints the server's notices to stderr.
void IgnoreNotice(void*, const char*) {}

}  // namespace

// The items are kept because Reconnect needs them again. When Connect throws, the destructor does
// not run, so Connect releases whatever it had opened.
PgSession::PgSession(std::vector<ConnectionItem> items, const ConnectOptions& options)
    : items_(std::move(items)), options_(options) {
  Connect();
}

// Statements call back into the session when they are destroyed, so the session must outlive them.
PgSession::~PgSession() {
  if (cancel_ != nullptr) Pq().freeCancel(cancel_);
  if (conn_ != nullptr) Pq().finish(conn_);
}

void PgSession::Connect() {
  std::vector<std::string> keywords, values;
  for (const ConnectionItem& item : items_) {
    keywords.push_back(item.name);
    values.push_back(codepage::ToUtf8(item.value));
  }
  // The driver's own keywords follow the caller's: when a keyword is repeated, libpq takes the
  // later value.
  keywords.push_back("connect_timeout");
  values.push_back(std::to_string(pg::kLoginTimeoutSeconds));
  keywords.push_back("client_encoding");
  values.push_back("UTF8");
  for (const pg::LibpqOption& option : pg::SessionOptions()) {
    keywords.push_back(option.keyword);
    values.push_back(option.value);
    if (keywords.back() == "options") values.back() += kTextForms;
  }
  // The pointers are taken only once both string lists are complete, since a growing vector may
  // move its strings.
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keywords.size(); ++i) {
    k.push_back(keywords[i].c_str());
    v.push_back(values[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  // The final 0 keeps libpq from expanding a database name as a whole connection string.
  conn_ = Pq().connectdbParams(k.data(), v.data(), 0);
  if (conn_ == nullptr) throw EDatabaseError("libpq: out of memory", {}, EDatabaseError::kConnection);
  if (Pq().status(conn_) != CONNECTION_OK) {
    // The message belongs to the connection and must be copied out before finish frees it.
    const std::string message = "[08001] " + codepage::FromUtf8(TrimmedMessage(Pq().errorMessage(conn_))) + " (connect)";
    Pq().finish(conn_);
    conn_ = nullptr;
    throw EDatabaseError(message, {{0, message}}, EDatabaseError::kConnection);
  }
  Pq().setNoticeProcessor(conn_, IgnoreNotice, nullptr);
  // Made anew for each connection, since it names one server process. It may be null, and Await
  // then skips the cancel.
  cancel_ = Pq().getCancel(conn_);
  if (Pq().enterPipelineMode(conn_) != 1) {
    Drop();
    throw EDatabaseError("libpq: the connection does not take pipeline mode", {}, EDatabaseError::kConnection);
  }
  try {
    PrepareSession();
  } catch (...) {
    Drop();
    throw;
  }
}

// Brings a new connection to the state that later resets return to. The order matters: the login
// is judged first, and the settings to restore are read after the literal mode has been set.
void PgSession::PrepareSession() {
  if (!options_.allow_privileged_login) pg::CheckLogin(QueryText(pg::kLoginQuery, "login"));
  // Only queued here; its answer, or its failure, is read by the QueryText that follows.
  Queue(pg::kStandardLiteralsSet, Answer::kRequired, true);
  pg::CheckStandardLiterals(QueryText(pg::kStandardLiteralsShow, "standard_conforming_strings"));
  restore_settings_ = pg::RestoreQuery(QueryText(pg::kSettingsQuery, "session settings"));
  // -1 means the server's timeout is unknown, so the next QueueTimeout does not take it as already
  // set.
  server_timeout_ = -1;
  clean_ = true;
  touched_ = false;
}

// Leaves in_transaction_ as it was: BeforeSend uses it to tell a lost transaction, which must
// fail, from an idle session, which may reconnect.
void PgSession::Drop() {
  if (cancel_ != nullptr) Pq().freeCancel(cancel_);
  if (conn_ != nullptr) Pq().finish(conn_);
  cancel_ = nullptr;
  conn_ = nullptr;
  queued_.clear();
  streaming_ = nullptr;
  server_timeout_ = -1;
}

void PgSession::Reconnect() {
  Drop();
  in_transaction_ = false;
  try {
    Connect();
  } catch (const EDatabaseError& e) {
    // Whatever kind the failure had, even one from the session's setup, it is reported as a
    // connection failure.
    throw EDatabaseError(e.Message(), e.Errors(), EDatabaseError::kConnection);
  }
}

std::unique_ptr<Statement> PgSession::Prepare(const std::string& utf8_sql, const TReadPolicy* policy) {
  return std::make_unique<PgStatement>(this, utf8_sql, policy);
}

void PgSession::StatementGone(PgStatement* statement) {
  --live_statements_;
  if (streaming_ == statement) streaming_ = nullptr;
}

void PgSession::Queue(const std::string& sql, Answer answer, bool sync) { Queue(sql, {}, {}, answer, sync); }

// A null pointer in values is an SQL NULL. The texts are copied into libpq's buffer, so the caller
// may free them afterwards. With sync false the pipeline step stays open, and a failure in it
// makes the server skip the rest up to the next sync.
void PgSession::Queue(const std::string& sql, const std::vector<const char*>& values, const std::vector<int>& lengths,
                      Answer answer, bool sync) {
  if (conn_ == nullptr) Raise(nullptr, "send");
  if (Pq().sendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                        values.empty() ? nullptr : values.data(), lengths.empty() ? nullptr : lengths.data(), nullptr,
                        0) != 1)
    Raise(nullptr, "send");
  queued_.push_back({answer, false});
  if (!sync) return;
  if (Pq().pipelineSync(conn_) != 1) Raise(nullptr, "send");
  // The sync point has an answer of its own and so takes its own place in the queue.
  queued_.push_back({Answer::kNone, true});
}

// Returns false only when the deadline passes. True means that getResult will not block, which
// includes a broken connection: the caller finds that failure when it reads.
bool PgSession::WaitForResult(Clock::time_point deadline) {
  // What the socket holds already is read before any wait.
  if (Pq().isBusy(conn_) && Pq().consumeInput(conn_) != 1) return true;
  while (Pq().isBusy(conn_)) {
    if (Pq().status(conn_) == CONNECTION_BAD) return true;
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that the last fraction counts: with 0.4 ms left poll waits 1 ms instead of
      // spinning on 0.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
      if (deadline <= Clock::now()) return false;
      ms = static_cast<int>(left);
    }
    pollfd p{Pq().socket(conn_), POLLIN, 0};
    const int rc = poll(&p, 1, ms);
    if (rc < 0 && errno != EINTR) return true;  // PQconsumeInput reports it
    // A timeout or an interrupted poll goes back to the top, where the deadline is checked again.
    if (rc <= 0) continue;
    if (Pq().consumeInput(conn_) != 1) return true;
  }
  return true;
}

// With stopped null the wait is for a text of the library and is cut at kLibraryWait. Otherwise it
// is for a statement: with a 10 s deadline the server has until 10.25 s to stop by itself, then
// the cancel goes out, and about 2 s later the connection is dropped. The flag is shared across
// calls so that the cancel is sent once per run.
void PgSession::Await(Clock::time_point deadline, bool* stopped) {
  if (stopped == nullptr) {
    // A text of the library.
    if (!WaitForResult(std::min(deadline, Clock::now() + kLibraryWait))) {
      Drop();
      const std::string message = "[08006] The server did not answer (session texts)";
      throw EDatabaseError(message, {{0, message}}, EDatabaseError::kConnection);
    }
    return;
  }
  // The largest time point means no deadline; adding the grace to it would overflow.
  const Clock::time_point wait = deadline == Clock::time_point::max() ? deadline : deadline + kDeadlineGrace;
  if (WaitForResult(wait)) return;
  // The server did not stop the statement at its deadline: it is cancelled,
  // and the connection given up when that goes unanswered.
  char error[256];
  if (!*stopped && cancel_ != nullptr) Pq().cancel(cancel_, error, static_cast<int>(sizeof error));
  *stopped = true;
  if (!WaitForResult(Clock::now() + kCancelWait)) {
    Drop();
    const std::string message = "[57014] The statement did not stop at its deadline; the connection was closed";
    throw EDatabaseError(message, {{0, message}}, EDatabaseError::kDeadline);
  }
}

// The caller owns the result and must clear it. Null ends the answers of one text, not of the
// pipeline, unless the connection is broken.
pg_result* PgSession::NextResult(Clock::time_point deadline, bool* stopped) {
  if (conn_ == nullptr) Raise(nullptr, "read");
  Await(deadline, stopped);
  return Pq().getResult(conn_);
}

// Reads the answers due in the order they were sent. A failed required text is remembered and
// thrown only after the queue is empty; throwing at once would leave its successors' answers to be
// taken for the next statement's.
void PgSession::ReadQueued(Clock::time_point deadline, bool* stopped) {
  std::unique_ptr<EDatabaseError> failure;
  const bool any = !queued_.empty();

  while (!queued_.empty() && conn_ != nullptr) {
    const Queued q = queued_.front();
    queued_.pop_front();
    std::string value;
    bool failed = false;
    for (;;) {
      Await(deadline, stopped);
      PGresult* r = Pq().getResult(conn_);
      if (r == nullptr) {
        // Null from a broken connection is not the end of a text's answers, so nothing further can
        // be read.
        if (Pq().status(conn_) == CONNECTION_BAD) {
          queued_.clear();
          Raise(nullptr, "session texts");
        }
        break;
      }
      const ExecStatusType status = Pq().resultStatus(r);
      if (status == PGRES_TUPLES_OK && Pq().ntuples(r) > 0 && Pq().nfields(r) > 0 && !Pq().getisnull(r, 0, 0))
        value = Pq().getvalue(r, 0, 0);
      const bool bad = status == PGRES_FATAL_ERROR || status == PGRES_PIPELINE_ABORTED ||
                       status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR;
      if (bad && !failed) {
        failed = true;
        if (Pq().status(conn_) == CONNECTION_BAD) {
          queued_.clear();
          try {
            Raise(r, "session texts");
          } catch (...) {
            Pq().clear(r);
            throw;
          }
        }
        // Only the first failure is kept, as the aborted texts behind it merely follow from it. A
        // failed reset raises nothing here; it marks the session unclean below.
        if (q.answer == Answer::kRequired && failure == nullptr) {
          try {
            Raise(r, status == PGRES_PIPELINE_ABORTED ? "skipped after a failure" : "");
          } catch (const EDatabaseError& e) {
            failure = std::make_unique<EDatabaseError>(e);
          }
        }
      }
      Pq().clear(r);
      // A sync point has one answer, a text its answers and then none.
      if (q.sync || status == PGRES_PIPELINE_SYNC) break;
    }
    // Sync points are kNone and leave this value alone, so QueryText still finds its answer after
    // the sync has been read.
    if (q.answer == Answer::kRequired) last_value_ = value;
    if ((q.answer == Answer::kReset || q.answer == Answer::kResetLast) && failed) clean_ = false;
    if (q.answer == Answer::kResetLast && !failed) {
      try {
        pg::CheckReset(value);
      } catch (const EDatabaseError&) {
        clean_ = false;
      }
    }
  }
  if (conn_ == nullptr) Raise(nullptr, "session texts");
  if (any) Answered();
  if (failure != nullptr) throw EDatabaseError(*failure);
}

// Also drains whatever was queued earlier, so a failure raised here, though labelled with this
// text's name, may belong to an earlier one.
std::string PgSession::QueryText(const std::string& sql, std::string_view what) {
  Queue(sql, Answer::kRequired, true);
  try {
    // The sync's answer comes last: the text's value is kept before it.
    ReadQueued(Clock::time_point::max());
  } catch (const EDatabaseError& e) {
    throw EDatabaseError(e.Message() + " (" + std::string(what) + ")", e.Errors(), e.FailureKind())
        .SetAboutTheTextOnly(e.AboutTheTextOnly());
  }
  return last_value_;
}

// A bare sync makes a round trip that shows the connection works. Execute calls it before the
// statement's own text is sent, while a retry on a new connection is still possible.
void PgSession::Prove(Clock::time_point deadline) {
  if (conn_ == nullptr) Raise(nullptr, "connection");
  if (Pq().pipelineSync(conn_) != 1) Raise(nullptr, "connection");
  queued_.push_back({Answer::kNone, true});
  ReadQueued(deadline);
}

void PgSession::QueueTimeout(int seconds) {
  // The session's value stays until something may have changed it.
  if (!in_transaction_ && seconds == server_timeout_) return;
  const std::string text = pg::TimeoutText(seconds, server_timeout_, in_transaction_);
  if (text.empty()) return;
  Queue(text, Answer::kRequired, true);
  // A value set inside a transaction is not recorded, so calls there do not disturb what is known
  // of the session's own value.
  if (!in_transaction_) server_timeout_ = seconds;
}

// Sends the reset without waiting for it. Of three texts, the first two go as kReset and the third
// as kResetLast with the sync, all in one step: if the first fails, the others come back aborted
// and clean_ turns false.
void PgSession::QueueReset() {
  if (!touched_) return;
  touched_ = false;
  const std::vector<std::string> texts = pg::ResetTexts(restore_settings_);
  for (size_t i = 0; i < texts.size(); ++i) {
    const bool last = i + 1 == texts.size();
    Queue(texts[i], last ? Answer::kResetLast : Answer::kReset, last);
  }
  server_timeout_ = -1;
}

// The waiting form, used when an earlier reset failed. clean_ becomes true only after the check
// has passed; an exception leaves it false, and the next request tries again.
void PgSession::ResetNow() {
  touched_ = false;
  const std::vector<std::string> texts = pg::ResetTexts(restore_settings_);
  for (size_t i = 0; i + 1 < texts.size(); ++i) Queue(texts[i], Answer::kRequired, true);
  server_timeout_ = -1;
  pg::CheckReset(QueryText(texts.back(), "session reset"));
  clean_ = true;
}

// Clears the way for a new statement: reconnect if needed, buffer the rows of another open
// statement, close an open step, read the answers due, and only then reset and probe the socket.
// The probe needs the queue empty, or ordinary answers would be taken for the server's farewell.
void PgSession::BeforeSend(PgStatement* statement, bool request) {
  if (conn_ == nullptr) {
    // Dropped at a deadline: a transaction of the library went with it.
    if (in_transaction_) Raise(nullptr, "connection");
    Reconnect();
  }
  if (streaming_ != nullptr && streaming_ != statement) streaming_->Buffer();
  // The server answers a step once it ends (and libpq sends it then).
  if (!queued_.empty() && !queued_.back().sync) {
    if (Pq().pipelineSync(conn_) != 1) Raise(nullptr, "send");
    queued_.push_back({Answer::kNone, true});
  }
  ReadQueued(Clock::time_point::max());
  // Only a request's statement insists on a clean session; the library's own run without it.
  if (request && !clean_) ResetNow();
  // An idle connection has nothing to read: anything there (the server's
  // farewell, the end of the stream) is read now, so that a connection the
  // server closed fails here, before the statement is sent.
  for (int round = 0; round < 3 && Pq().status(conn_) == CONNECTION_OK; ++round) {
    pollfd p{Pq().socket(conn_), POLLIN, 0};
    // The zero timeout makes this a look at the socket, not a wait.
    if (poll(&p, 1, 0) <= 0) break;
    if (Pq().consumeInput(conn_) != 1) break;
  }
  if (Pq().status(conn_) != CONNECTION_OK) Raise(nullptr, "connection");
}

void PgSession::Begin() {
  BeforeSend(nullptr, false);
  // Its answer is read with the next statement's.
  Queue("BEGIN", Answer::kRequired, true);
  in_transaction_ = true;
}

void PgSession::EndTransaction(bool commit) {
  const bool was = in_transaction_;
  // Cleared before anything can throw, so a failed commit does not leave the session believing
  // that a transaction is open.
  in_transaction_ = false;
  if (conn_ == nullptr) {
    // A commit on a lost connection must fail, for its work is gone. A rollback has nothing left
    // to do, since the server undoes an unfinished transaction when its connection ends.
    if (commit && was) Raise(nullptr, "commit");
    return;
  }
  // The open statement's answers precede those of COMMIT or ROLLBACK on the connection, so they
  // are taken off first.
  if (streaming_ != nullptr) streaming_->Buffer();
  Queue(commit ? "COMMIT" : "ROLLBACK", Answer::kRequired, true);
  try {
    ReadQueued(Clock::time_point::max());
  } catch (const EDatabaseError& e) {
    throw EDatabaseError(e.Message() + (commit ? " (commit)" : " (rollback)"), e.Errors(), e.FailureKind())
        .SetAboutTheTextOnly(e.AboutTheTextOnly());
  }
}

void PgSession::Commit() { EndTransaction(true); }
void PgSession::Rollback() { EndTransaction(false); }

}  // namespace shift::db::postgres
