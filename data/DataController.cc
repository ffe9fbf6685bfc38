#include "data/DataController.h"

#include "platform/FastPath.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "data/DataSetXml.h"
#include "data/Trace.h"
#include "platform/CodePage.h"
#include "platform/drivers/Sql.h"
#include "support/AlertLog.h"
#include "support/GatewayConfigU.h"
#include "support/StrUtils.h"

namespace shift {

namespace {

constexpr const char kCode[] = "TDataController";

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

}  // namespace

// The connection text as the trace shows it: every item stays as written,
// except that the value of a "Password" (or ODBC "PWD") item is emptied. A
// value in quotes or braces may hold ";"; it is skipped whole so that no
// part of a password can leak into the next item.
std::string ConnectionTextForTrace(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eq = text.find_first_of("=;", pos);
    if (eq == std::string::npos || text[eq] == ';') {
      // An item without "=": copied as it is.
      size_t end = eq == std::string::npos ? text.size() : eq;
      out.append(text, pos, end - pos);
      if (eq == std::string::npos) break;
      out += ';';
      pos = end + 1;
      continue;
    }
    const std::string name = Trim(std::string_view(text).substr(pos, eq - pos));
    // Find the end of the value, honouring one enclosing pair of quotes or
    // braces.
    size_t v = eq + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    size_t end = v;
    if (v < text.size() && (text[v] == '"' || text[v] == '\'' || text[v] == '{')) {
      // The closing mark doubled stands for itself inside the value.
      const char close = text[v] == '{' ? '}' : text[v];
      size_t q = v + 1;
      for (;;) {
        q = text.find(close, q);
        if (q == std::string::npos) {
          end = text.size();
          break;
        }
        if (q + 1 < text.size() && text[q + 1] == close) {
          q += 2;
          continue;
        }
        end = q + 1;
        break;
      }
    }
    end = text.find(';', end);
    if (end == std::string::npos) end = text.size();
    bool secret = SameText(name, "Password") || SameText(name, "PWD");
    out.append(text, pos, (secret ? eq + 1 : end) - pos);
    if (end == text.size()) break;
    out += ';';
    pos = end + 1;
  }
  return out;
}

std::string ReplacePrefix(const std::string& statement, const std::string& database) {
  const std::string replacement = IsBlank(database) ? std::string() : database + "..";
  std::string out;
  const std::string_view sql(statement);
  if (sql.find("$$") == std::string_view::npos) return statement;
  out.reserve(statement.size() + 16);
  size_t i = 0;
  while (i < sql.size()) {
    size_t skip = db::SkipOpaque(sql, i);
    if (skip != i) {
      out.append(sql, i, skip - i);
      i = skip;
      continue;
    }
    if (sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] == '$') {
      out += replacement;
      i += 2;
      continue;
    }
    size_t len = codepage::CharLength(sql, i);
    out.append(sql, i, len);
    i += len;
  }
  return out;
}

std::string EscapeQuotedLineBreaks(std::string_view statement) {
  std::string out;
  out.reserve(statement.size());
  size_t i = 0;
  while (i < statement.size()) {
    const char c = statement[i];
    size_t skip = db::SkipOpaque(statement, i);
    if (skip != i && (c == '\'' || c == '"' || c == '`' || c == '[')) {
      for (size_t k = i; k < skip; ++k) {
        if (statement[k] == '\r')
          out += "\\r";
        else if (statement[k] == '\n')
          out += "\\n";
        else
          out += statement[k];
      }
      i = skip;
      continue;
    }
    if (skip != i) {
      out.append(statement, i, skip - i);
      i = skip;
      continue;
    }
    // A double-byte character outside quotes is copied whole: its second
    // byte may look like "[" or "`".
    const size_t len = codepage::CharLength(statement, i);
    out.append(statement, i, len);
    i += len;
  }
  return out;
}

std::string EscapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// --- TMyAdoQuery

TMyAdoQuery::TMyAdoQuery(TADOConnection* connection) : TADOQuery(connection) {
  DisableControls();
}

TMyAdoQuery::~TMyAdoQuery() {
  if (OnDestroy) OnDestroy(this);
}

// --- TDataController

TDataController::TDataController() = default;

TDataController::TDataController(TADOConnection* connection) : Connection(connection) {}

TDataController::~TDataController() {
  // Queries first: their data sets refer to the connection.
  while (!Queries.empty()) {
    std::unique_ptr<TMyAdoQuery> query = std::move(Queries.front());
    Queries.erase(Queries.begin());
    query.reset();
  }
  if (OwnsConnection && Connection != nullptr) {
    try {
      Connection->CloseDataSets();
      if (Connection->Connected()) Connection->Close();
    } catch (...) {
    }
    try {
      owned_connection_.reset();
    } catch (...) {
    }
    Connection = nullptr;
  }
}

void TDataController::EnsureConnection() {
  if (Connection != nullptr) return;
  owned_connection_ = std::make_unique<TADOConnection>();
  Connection = owned_connection_.get();
  Connection->SetLoginPrompt(false);
  OwnsConnection = true;
  SetConnectionParam();
}

TMyAdoQuery* TDataController::GetQuery(bool create_new) {
  if (!create_new) {
    for (const auto& query : Queries)
      if (query && !query->Active()) {
        // A free query runs the library's own statements unless its caller
        // sets a policy again.
        query->SetReadPolicy(nullptr);
        return query.get();
      }
  }
  EnsureConnection();
  auto query = std::make_unique<TMyAdoQuery>(Connection);
  query->SetLockType(ltBatchOptimistic);
  query->OnDestroy = [this](TMyAdoQuery* q) { QueryDestroyed(q); };
  Queries.push_back(std::move(query));
  return Queries.back().get();
}

void TDataController::SetConnectionParam() {
  GatewayConfig->LoadFromFile(GatewayConfigFileName());
  const std::string& text = GatewayConfig->Provider;
  WriteTrace(ClassName(), kCode, "SetConnectionParam", "Connection.ConnectionString",
             ConnectionTextForTrace(text));
  if (Connection == nullptr) return;
  // A relative SQLite file lives below the installation root.
  Connection->SetBaseFolder(RootPath());
  Connection->SetConnectionString(DecodeConnectionPassword(text));
  Connection->SetCommandTimeout(GatewayConfig->CommandTimeout);
  Connection->SetAllowPrivilegedLogin(GatewayConfig->AllowPrivilegedLogin);
  // Without a configuration file read, the library's default.
  SetSqliteTempFileLimit(GatewayConfig->MaxTempBytes > 0 ? GatewayConfig->MaxTempBytes : 256LL << 20);
}

void TDataController::SetSQL(TMyAdoQuery* query, const std::string& statement) {
  try {
    query->SetSQLText(ReplacePrefix(statement, Database));
    // One append for the statement's two lines.
    WriteAlertLogLines("ProgramList",
                       {" Database :" + Database,
                        " Query.SQL.Text :" + EscapeQuotedLineBreaks(query->SQLText())},
                       "D");
  } catch (...) {
    // A statement is never refused because it could not be logged.
  }
}

void TDataController::ReportRejected(const Exception& error, const std::string& statement) {
  // The engine's own message, on one line, for whoever reads the logs.
  try {
    const std::string message = EscapeLineBreaks(error.Message());
    WriteTrace(ClassName(), kCode, "QueryData", "Error", message);
    std::vector<EDatabaseError::Item> items;
    if (const auto* db_error = dynamic_cast<const EDatabaseError*>(&error))
      for (const EDatabaseError::Item& item : db_error->Errors())
        items.push_back({item.native_code, EscapeLineBreaks(item.message)});
    if (items.empty()) items.push_back({error.Code(), message});
    const EDatabaseError report(message, std::move(items));
    WriteExceptionReport(&report, "TDataController.QueryData", EscapeQuotedLineBreaks(statement));
  } catch (...) {
    // A report that cannot be written is lost.
  }
}

void TDataController::CloseIdleConnection() {
  bool idle = OwnsConnection && Connection != nullptr && !Connection->InTransaction();
  for (const auto& other : Queries) idle = idle && !other->Active();
  if (!idle) return;
  try {
    Connection->Close();
  } catch (...) {
  }
}

void TDataController::QueryDestroyed(TMyAdoQuery* query) {
  if (query == nullptr) return;
  auto it = std::find_if(Queries.begin(), Queries.end(),
                         [query](const auto& q) { return q.get() == query; });
  if (it == Queries.end()) return;
  // The query is being destroyed already: let go of it without deleting it.
  it->release();
  Queries.erase(it);
}

int TDataController::ExecuteSQL(const std::string& statement) {
  TMyAdoQuery* query = GetQuery(false);
  if (query->ExecuteOptions() & eoExecuteNoRecords)
    query->SetExecuteOptions(query->ExecuteOptions() & ~eoExecuteNoRecords);
  SetSQL(query, statement);
  if (TraceEnabled()) WriteTrace(ClassName(), kCode, "ExecuteSQL", "SQL", EscapeQuotedLineBreaks(statement));
  query->SetPrepared(true);
  int64_t rows = 0;
  try {
    rows = query->ExecSQL();
  } catch (...) {
    query->SetPrepared(false);
    throw;
  }
  query->SetPrepared(false);
  return static_cast<int>(rows);
}

template <class OpenFn>
TMyAdoQuery* TDataController::Query(const std::string& statement, const TReadPolicy* policy, OpenFn&& open,
                                    bool rows_written) {
  TMyAdoQuery* query = GetQuery(false);
  query->Close();
  rejected_text_.clear();
  const int64_t budget = ResponseBudget();
  query->SetRecordBudget(budget > 0 ? static_cast<size_t>(budget) : 0, [budget] { RaiseResponseTooLarge(budget); });
  query->SetLockType(ltBatchOptimistic);
  query->SetReadPolicy(policy);
  SetSQL(query, statement);
  if (TraceEnabled()) WriteTrace(ClassName(), kCode, "QueryData", "SQL", EscapeQuotedLineBreaks(statement));
  if (!Connection->Connected()) Connection->Open();
  try {
    open(*query);
    query->First();
  } catch (const EDatabaseError& error) {
    try {
      query->Close();
    } catch (...) {
    }
    ReportRejected(error, statement);
    if (error.AboutTheTextOnly()) rejected_text_ = EscapeLineBreaks(error.Message());
    // A statement over its deadline or refused by the request policy is
    // the request's failure, and says so; any other rejected statement is
    // no error here: the caller tests Active().
    if (error.DeadlineExceeded())
      throw Exception("The statement was stopped at its deadline of " +
                      std::to_string(Connection->CommandTimeout()) +
                      " seconds ([Options] CommandTimeout): " + EscapeLineBreaks(error.Message()));
    if (error.FailureKind() == EDatabaseError::kRefused) {
      // The database layer's own refusals say so already; the engine's
      // messages ("not authorized") get the word.
      static constexpr std::string_view kRefused = "The statement is refused: ";
      const std::string message = EscapeLineBreaks(error.Message());
      throw Exception(message.rfind(kRefused, 0) == 0 ? message : std::string(kRefused) + message);
    }
    // The connection itself broke (the server went away, the database file
    // was replaced): while nothing else uses it, it is closed, so that the
    // next statement connects afresh instead of failing on the broken one
    // for ever, and the request fails with the cause (the driver's state
    // and text). A statement that was merely rejected keeps the session and
    // its temporary objects.
    if (error.ConnectionFailure()) {
      CloseIdleConnection();
      throw Exception("The connection to the database failed: " + EscapeLineBreaks(error.Message()));
    }
  } catch (const EResponseTooLarge&) {
    // The rows written (or kept) while the statement was read went over the
    // response budget: the statement stops there.
    try {
      query->Close();
    } catch (...) {
    }
    if (!rows_written) throw;
  } catch (const Exception& error) {
    try {
      query->Close();
    } catch (...) {
    }
    ReportRejected(error, statement);
  }
  return query;
}

TMyAdoQuery* TDataController::QueryData(const std::string& statement, const TReadPolicy* policy) {
  return Query(statement, policy, [](TMyAdoQuery& query) { query.Open(); });
}

TMyAdoQuery* TDataController::QueryDataXML(const std::string& statement, const TReadPolicy* policy,
                                           const std::vector<std::string>& field_list,
                                           const std::string& node_name, TWrittenRows& written,
                                           const TRequestParams& params) {
  written = TWrittenRows();
  std::unique_ptr<TDataSetXmlWriter> writer;
  std::exception_ptr failure;
  // A failure of the writer is not the statement's: the rows are still read
  // to their end (a failing row fails the run as it would have), and the
  // writer's failure is kept for whoever asks for the text.
  auto attempt = [&failure](auto&& write) {
    if (failure != nullptr) return;
    try {
      write();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  // Over the response budget, no further row is read.
  auto stop_when_over = [&failure] {
    if (failure == nullptr) return;
    try {
      std::rethrow_exception(failure);
    } catch (const EResponseTooLarge&) {
      throw;
    } catch (...) {
    }
  };
  TMyAdoQuery* query = Query(statement, policy, [&](TMyAdoQuery& q) {
    auto on_fields = [&] {
      attempt([&] {
        std::vector<std::string> names = field_list;
        if (names.empty()) {
          names.reserve(static_cast<size_t>(q.FieldCount()));
          for (int i = 0; i < q.FieldCount(); ++i) names.push_back(q.Fields(i).FieldName());
        }
        writer = std::make_unique<TDataSetXmlWriter>(q, names, false, node_name, true, 0, params);
      });
    };
    // The rows go from the statement to the writer; the plain way stands
    // each one in the query as its only record first.
    if (SHIFT_FAST(RowsInPlace)) {
      q.ReadRows(on_fields, [&](const TQueryRow& row) {
        if (failure == nullptr) {
          try {
            writer->Add(row);
            return;
          } catch (const EDatabaseError&) {
            // A cell that cannot be read fails the statement.
            throw;
          } catch (...) {
            failure = std::current_exception();
          }
        }
        // After the writer failed, the rows are still read to their end.
        row.ReadAll();
        stop_when_over();
      });
    } else {
      q.OpenRows(on_fields, [&] {
        attempt([&] { writer->Add(); });
        stop_when_over();
      });
    }
  }, true);
  if (!query->Active()) {
    written.Failure = failure;
    return query;
  }
  attempt([&] {
    written.Parts = writer->FinishParts(&written.WellFormed);
    for (const std::string& part : written.Parts) written.Size += part.size();
  });
  written.Failure = failure;
  if (failure != nullptr) {
    written.Parts.clear();
    written.Size = 0;
    written.WellFormed = false;
  }
  return query;
}

std::string TWrittenRows::Joined(size_t slack) const {
  std::string text;
  if (Size == 0) return text;
  text.reserve(Size + slack);
  for (const std::string& part : Parts) text += part;
  return text;
}

}  // namespace shift
