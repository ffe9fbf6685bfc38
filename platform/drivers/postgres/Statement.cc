#include "platform/drivers/postgres/Libpq.h"

#include <charconv>
#include <cstdlib>

#include "platform/CodePage.h"
#include "platform/drivers/PostgresRules.h"
#include "platform/drivers/ReadPolicy.h"
#include "platform/drivers/postgres/Backend.h"

namespace shift::db::postgres {

namespace {

// Type OIDs of pg_type (fixed in every server).
enum : unsigned {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
  kXml = 142, kFloat4 = 700, kFloat8 = 701, kMoney = 790, kBpchar = 1042, kVarchar = 1043, kDate = 1082,
  kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184, kInterval = 1186, kNumeric = 1700, kUuid = 2950,
};

// The kind and size of a result column, as the ODBC path reports the same
// column through psqlODBC (its type names through the table of declared
// types, its SQL types for the rest), so that both paths fill the same
// fields.
void KindOfType(unsigned type, int modifier, TFieldKind* kind, int* size) {
  *size = 0;
  switch (type) {
    case kBool: *kind = fkBoolean; return;
    case kBytea: *kind = fkBlob; return;
    case kInt8: *kind = fkLargeint; return;
    case kInt2: *kind = fkSmallint; return;
    case kInt4:
    case kOid: *kind = fkInteger; return;
    case kText:
    case kXml: *kind = fkMemo; return;
    case kFloat4:
    case kFloat8: *kind = fkFloat; return;
    case kMoney: *kind = fkCurrency; return;
    case kNumeric: *kind = fkBCD; return;
    case kDate: *kind = fkDate; return;
    case kTime: *kind = fkTime; return;
    case kTimestamp:
    case kTimestamptz: *kind = fkDateTime; return;
    case kChar: *kind = fkString; *size = 1; return;
    case kName: *kind = fkString; *size = 63; return;
    case kUuid: *kind = fkString; *size = 37; return;
    case kInterval: *kind = fkString; *size = 32; return;
    case kBpchar:
    case kVarchar: *kind = fkString; *size = modifier >= 4 ? modifier - 4 : 255; return;
    default: *kind = fkString; *size = 255; return;
  }
}

// The "?" markers of the library's text numbered "$1", "$2"... for the
// extended protocol; none is looked for inside '...' literals (E'...' with
// its backslash escapes), "..." identifiers and comments.
std::string NumberMarkers(const std::string& sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  *count = 0;
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      const bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
      size_t j = i + 1;
      while (j < n) {
        if (escapes && sql[j] == '\\') {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      if (j > n) j = n;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      j = j == std::string::npos ? n : j + 1;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      j = j == std::string::npos ? n : j + 2;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '?') {
      out.push_back('$');
      out.append(std::to_string(++*count));
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

bool HasUpperCase(std::string_view name) {
  for (char c : name)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

bool StartsWithSelect(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n' || sql[i] == '('))
    ++i;
  return sql.size() - i >= 6 && SameText(sql.substr(i, 6), "select");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void BadValue(std::string_view text, const Column& column, const char* wanted) {
  const std::string message = "[22018] Invalid " + std::string(wanted) + " '" + codepage::FromUtf8(text) +
                              "' in column " + codepage::FromUtf8(column.name);
  throw EDatabaseError(message, {{0, message}});
}

}  // namespace

PgStatement::PgStatement(PgSession* session, const std::string& utf8_sql, const TReadPolicy* policy)
    : session_(session),
      original_(utf8_sql),
      request_(policy != nullptr),
      reads_only_(policy != nullptr || StartsWithSelect(utf8_sql)) {
  policy::CheckStatementText(utf8_sql, policy, true);
  // The extended protocol takes one statement without its ";" and what
  // follows (blanks the server may not read as blanks).
  sql_ = NumberMarkers(utf8_sql.substr(0, policy::StatementEnd(utf8_sql)), &markers_);
  if (request_ && markers_ > 0) policy::RefuseMarkers();
  session_->StatementMade();
}

PgStatement::~PgStatement() {
  try {
    Finish(true);
  } catch (const EDatabaseError&) {
    // The connection's failure is the next statement's.
  }
  if (row_ != nullptr) Pq().clear(row_);
  for (pg_result* r : buffered_) Pq().clear(r);
  session_->StatementGone(this);
}

void PgStatement::Bind(int index, const TVariant& value) {
  if (index < 0) return;
  if (static_cast<size_t>(index) >= values_.size()) values_.resize(static_cast<size_t>(index) + 1);
  values_[static_cast<size_t>(index)] = value;
}

Clock::time_point PgStatement::Deadline() const {
  if (timeout_seconds_ == 0) return Clock::time_point::max();
  return run_start_ + std::chrono::seconds(timeout_seconds_);
}

void PgStatement::SendBefore() {
  session_->QueueTimeout(timeout_seconds_);
  if (!request_) return;
  // The read-only bracket travels with the statement.
  in_read_only_ = true;
  reset_due_ = true;
  if (!session_->InTransaction()) {
    session_->Queue(pg::kReadOnlyBegin, PgSession::Answer::kRequired, false);
    return;
  }
  session_->Queue(pg::kReadOnlySavepoint, PgSession::Answer::kRequired, false);
  session_->Queue(pg::kReadOnlyTransaction, PgSession::Answer::kRequired, false);
}

void PgStatement::Send() {
  // The parameters as texts; the server gives each the type its place
  // asks for.
  std::vector<std::string> texts(static_cast<size_t>(markers_));
  std::vector<const char*> values(static_cast<size_t>(markers_), nullptr);
  std::vector<int> lengths(static_cast<size_t>(markers_), 0);
  for (size_t k = 0; k < static_cast<size_t>(markers_); ++k) {
    const TVariant v = k < values_.size() ? values_[k] : TVariant();
    std::string& t = texts[k];
    switch (v.kind()) {
      case TVariant::vkNull: continue;
      case TVariant::vkBool:
      case TVariant::vkInt: t = std::to_string(v.AsInt64()); break;
      case TVariant::vkFloat: {
        char buffer[64];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, v.AsFloat());
        t.assign(buffer, end.ptr);
        break;
      }
      case TVariant::vkText: t = v.AsText(); break;
      case TVariant::vkDateTime: t = FormatIsoDateTime(v.AsDateTime()); break;
    }
    values[k] = t.c_str();
    lengths[k] = static_cast<int>(t.size());
  }
  pg_conn* conn = session_->Conn();
  running_ = true;
  ended_ = 0;
  closing_ = 0;
  bool sent = Pq().sendQueryParams(conn, sql_.c_str(), markers_, nullptr, values.data(), lengths.data(), nullptr, 0) == 1;
  if (request_ && sent) {
    // The bracket ends in the statement's step: the server rolls the
    // read-only transaction (or savepoint) back once the rows are made.
    // After a failure these texts are skipped, and EndRun ends it.
    std::vector<const char*> closers;
    if (session_->InTransaction())
      closers = {pg::kReadOnlySavepointRollback, pg::kReadOnlySavepointRelease};
    else
      closers = {"ROLLBACK"};
    for (const char* text : closers) {
      sent = sent && Pq().sendQueryParams(conn, text, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
      ++closing_;
    }
  }
  if (!sent || Pq().pipelineSync(conn) != 1) {
    running_ = false;
    session_->Raise(nullptr, "execute");
  }
  // A statement of the library may change anything in the session.
  if (!request_) session_->Touched();
  session_->SetStreaming(this);
}

bool PgStatement::Execute() {
  // Judged before the answers still waiting are read.
  const bool idle = session_->Idle();
  Reset();
  columns_.clear();
  types_.clear();
  rows_affected_ = 0;
  failure_.reset();
  // Up to the statement's own text nothing of it is sent: one that only
  // reads, outside a transaction, with no other statement open, runs on a
  // new connection when the connection turns out broken before.
  const bool may_retry = reads_only_ && !session_->InTransaction() && session_->LiveStatements() <= 1;
  for (int attempt = 0;; ++attempt) {
    try {
      session_->BeforeSend(this, request_);
      run_start_ = Clock::now();
      stopped_ = false;
      SendBefore();
      if (may_retry && idle) session_->Prove(Deadline());
      break;
    } catch (const EDatabaseError& e) {
      if (e.FailureKind() != EDatabaseError::kConnection || !may_retry || attempt > 0) {
        EndRun();  // a bracket begun is ended
        throw;
      }
      in_read_only_ = false;
      session_->Reconnect();
    }
  }
  Send();
  try {
    session_->ReadQueued(Deadline(), &stopped_);
  } catch (const EDatabaseError& e) {
    Finish(false);
    throw pg::JudgeRunFailure(e, std::chrono::duration<double>(Clock::now() - run_start_).count(),
                              timeout_seconds_);
  }
  // The statement's answers are next: its rows come one at a time.
  Pq().setSingleRowMode(session_->Conn());
  return ReadRow();
}

pg_result* PgStatement::ReadNext() {
  while (running_) {
    pg_result* r = session_->NextResult(Deadline(), &stopped_);
    if (r == nullptr) {
      if (session_->Conn() == nullptr || Pq().status(session_->Conn()) == CONNECTION_BAD) {
        running_ = false;
        session_->Raise(nullptr, "fetch");
      }
      ++ended_;
      continue;  // the end of a text's answers; the step's sync comes last
    }
    switch (Pq().resultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        if (types_.empty()) Describe(r);
        return r;
      case PGRES_TUPLES_OK:
        if (types_.empty()) Describe(r);
        break;
      case PGRES_COMMAND_OK:
        if (ended_ == 0) {
          if (Pq().nfields(r) == 0) rows_affected_ += std::atoll(Pq().cmdTuples(r));
        } else if (--closing_ == 0) {
          in_read_only_ = false;  // the bracket ended with the step
        }
        break;
      case PGRES_PIPELINE_SYNC:
        running_ = false;
        Pq().clear(r);
        session_->Answered();
        EndRun();
        return nullptr;
      case PGRES_EMPTY_QUERY: break;
      default:
        // The failure; its sync still follows unless the connection went.
        try {
          RaiseRun(r, "execute");
        } catch (const EDatabaseError&) {
          Pq().clear(r);
          Finish(false);
          throw;
        }
    }
    Pq().clear(r);
  }
  return nullptr;
}

void PgStatement::Describe(const pg_result* result) {
  const int count = Pq().nfields(result);
  columns_.resize(static_cast<size_t>(count));
  types_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Column& c = columns_[static_cast<size_t>(i)];
    c.name = Pq().fname(result, i);
    // Names the server folded to lower case get back the statement's
    // spelling.
    if (!HasUpperCase(c.name)) c.name = SpellingInStatement(original_, c.name);
    types_[static_cast<size_t>(i)] = Pq().ftype(result, i);
    KindOfType(Pq().ftype(result, i), Pq().fmod(result, i), &c.kind, &c.size);
  }
}

bool PgStatement::ReadRow() {
  if (row_ != nullptr) {
    Pq().clear(row_);
    row_ = nullptr;
  }
  if (!buffered_.empty()) {
    row_ = buffered_.front();
    buffered_.pop_front();
    return true;
  }
  if (failure_ != nullptr) {
    const EDatabaseError failure = *failure_;
    failure_.reset();
    throw failure;
  }
  row_ = ReadNext();
  return row_ != nullptr;
}

bool PgStatement::Fetch() { return ReadRow(); }

void PgStatement::Buffer() {
  try {
    while (running_)
      if (pg_result* r = ReadNext()) buffered_.push_back(r);
  } catch (const EDatabaseError& e) {
    // Raised when the reader gets to it.
    failure_ = std::make_unique<EDatabaseError>(e);
  }
  session_->StopStreaming(this);
}

void PgStatement::EndRun() {
  session_->StopStreaming(this);
  if (!reset_due_) return;
  reset_due_ = false;
  const bool bracket_open = in_read_only_;
  in_read_only_ = false;
  if (session_->Conn() == nullptr || Pq().status(session_->Conn()) != CONNECTION_OK) return;
  try {
    // The bracket is still open when the statement's step failed.
    if (bracket_open && session_->InTransaction()) {
      session_->Queue(pg::kReadOnlySavepointRollback, PgSession::Answer::kNone, false);
      session_->Queue(pg::kReadOnlySavepointRelease, PgSession::Answer::kNone, true);
    } else if (bracket_open) {
      session_->Queue("ROLLBACK", PgSession::Answer::kNone, true);
    }
    session_->QueueReset();
  } catch (const EDatabaseError&) {
    // A broken connection fails the statements that follow.
  }
}

void PgStatement::Finish(bool cancel) {
  if (running_ && session_->Conn() != nullptr) {
    if (cancel && !stopped_) {
      // The rest of the rows are not wanted.
      char error[256];
      if (pg_cancel* c = Pq().getCancel(session_->Conn())) {
        Pq().cancel(c, error, static_cast<int>(sizeof error));
        Pq().freeCancel(c);
      }
      stopped_ = true;
    }
    while (running_) {
      pg_result* r = session_->NextResult(Clock::now() + std::chrono::seconds(5), &stopped_);
      if (r == nullptr) {
        if (session_->Conn() == nullptr || Pq().status(session_->Conn()) == CONNECTION_BAD) break;
        continue;
      }
      if (Pq().resultStatus(r) == PGRES_PIPELINE_SYNC) running_ = false;
      Pq().clear(r);
    }
  }
  running_ = false;
  EndRun();
}

void PgStatement::RaiseRun(const pg_result* result, const char* what) {
  try {
    session_->Raise(result, what);
  } catch (const EDatabaseError& e) {
    throw pg::JudgeRunFailure(e, std::chrono::duration<double>(Clock::now() - run_start_).count(),
                              timeout_seconds_);
  }
}

void PgStatement::Reset() {
  Finish(true);
  if (row_ != nullptr) Pq().clear(row_);
  row_ = nullptr;
  for (pg_result* r : buffered_) Pq().clear(r);
  buffered_.clear();
  failure_.reset();
}

bool PgStatement::Cell(int column, std::string_view* text) {
  if (row_ == nullptr || column < 0 || static_cast<size_t>(column) >= types_.size()) return false;
  // A null has no text: only an empty one may be null.
  const int length = Pq().getlength(row_, 0, column);
  if (length == 0 && Pq().getisnull(row_, 0, column)) return false;
  *text = std::string_view(Pq().getvalue(row_, 0, column), static_cast<size_t>(length));
  return true;
}

bool PgStatement::GetInt(int column, int64_t* value) {
  std::string_view text;
  if (!Cell(column, &text)) return false;
  if (types_[static_cast<size_t>(column)] == kBool) {
    *value = text == "t" ? 1 : 0;
    return true;
  }
  int64_t v = 0;
  const auto end = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end.ec == std::errc() && end.ptr == text.data() + text.size()) {
    *value = v;
    return true;
  }
  double d = 0;
  if (!GetFloat(column, &d)) return false;
  *value = static_cast<int64_t>(d);
  return true;
}

bool PgStatement::GetFloat(int column, double* value) {
  std::string_view text;
  if (!Cell(column, &text)) return false;
  const unsigned type = types_[static_cast<size_t>(column)];
  if (type == kBool) {
    *value = text == "t" ? 1 : 0;
    return true;
  }
  if (type == kMoney) {
    // "$1,234.50", "-$3.00": the digits, the sign and the point.
    cell_.clear();
    for (char c : text)
      if ((c >= '0' && c <= '9') || c == '-' || c == '.') cell_.push_back(c);
    text = cell_;
  }
  double v = 0;
  const auto end = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end.ec != std::errc() || end.ptr != text.data() + text.size())
    BadValue(text, columns_[static_cast<size_t>(column)], "number");
  *value = v;
  return true;
}

bool PgStatement::GetText(int column, std::string_view* utf8) {
  std::string_view text;
  if (!Cell(column, &text)) return false;
  switch (types_[static_cast<size_t>(column)]) {
    case kBool:
      // As psqlODBC gives booleans.
      *utf8 = text == "t" ? "1" : "0";
      return true;
    case kBytea:
      *utf8 = text.substr(0, 2) == "\\x" ? text.substr(2) : text;
      return true;
    case kTimestamptz: {
      // The session's time zone is dropped: the time as the server shows
      // it, as through psqlODBC.
      const size_t colon = text.find(':');
      const size_t zone = text.find_last_of("+-");
      *utf8 = colon != std::string_view::npos && zone != std::string_view::npos && zone > colon ? text.substr(0, zone)
                                                                                                 : text;
      return true;
    }
    case kUuid:
      cell_.assign(text);
      for (char& c : cell_)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      *utf8 = cell_;
      return true;
    default: *utf8 = text; return true;
  }
}

bool PgStatement::GetBytes(int column, std::string_view* bytes) {
  std::string_view text;
  if (!Cell(column, &text)) return false;
  if (types_[static_cast<size_t>(column)] != kBytea || text.substr(0, 2) != "\\x") {
    *bytes = text;
    return true;
  }
  cell_.clear();
  cell_.reserve(text.size() / 2);
  for (size_t i = 2; i + 1 < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) BadValue(text, columns_[static_cast<size_t>(column)], "bytea");
    cell_.push_back(static_cast<char>(high * 16 + low));
  }
  *bytes = cell_;
  return true;
}

bool PgStatement::GetDateTime(int column, TDateTime* value) {
  std::string_view text;
  if (!GetText(column, &text)) return false;
  return ColumnDateTime(text, columns_[static_cast<size_t>(column)].name, value);
}

bool PgStatement::GetDateTimeText(int column, std::string_view* text) { return GetText(column, text); }

}  // namespace shift::db::postgres
