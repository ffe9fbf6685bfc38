// The data controller: the library's only way to the company database.
//
// A TDataController owns one connection (made on the first statement and
// configured from the gateway configuration file) and a pool of queries
// that it hands out and takes back: a query that is closed is free and is
// reused before a new one is made. Before a statement runs, the "$$"
// company-database marker in it is replaced (ReplacePrefix), the statement
// is written to the "ProgramList" alert log, and a trace entry is written
// when the trace is on.
//
// Data sets returned by QueryData stay owned by the controller; the caller
// only refers to them and may close them. They live until the controller is
// destroyed. Nothing is locked: one call at a time.
#ifndef SHIFT_DATA_DATACONTROLLER_H_
#define SHIFT_DATA_DATACONTROLLER_H_

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/RequestParams.h"
#include "platform/Database.h"

namespace shift {

// A query of the controller's pool. Notifications to data-aware controls are
// disabled for its whole life; OnDestroy, when set, is called with the query
// at the start of its destruction.
class TMyAdoQuery : public TADOQuery {
 public:
  explicit TMyAdoQuery(TADOConnection* connection = nullptr);
  ~TMyAdoQuery() override;

  std::function<void(TMyAdoQuery*)> OnDestroy;
};

// The "Data" text that QueryDataXML wrote from a statement's rows.
struct TWrittenRows {
  // The text, in the parts it was written in: their concatenation.
  std::vector<std::string> Parts;
  // The size of the whole text.
  size_t Size = 0;
  // The writer knew the text to be one well-formed element.
  bool WellFormed = false;
  // What the writer raised (the text is then empty): the error that
  // writing the same rows from a data set raises.
  std::exception_ptr Failure;

  // The whole text, with room for `slack` more bytes after it.
  std::string Joined(size_t slack = 0) const;
};

class TDataController {
 public:
  // The connection; null until the first statement needs it (or the one
  // given to the constructor).
  TADOConnection* Connection = nullptr;
  // True when the controller made Connection itself; only then does it
  // close and destroy it.
  bool OwnsConnection = false;
  // Every query the controller made that is still alive, in creation order.
  // The controller owns them.
  std::vector<std::unique_ptr<TMyAdoQuery>> Queries;
  // The company database name that replaces "$$"; empty after construction.
  std::string Database;

  TDataController();
  // Uses `connection` (not owned): it is never closed or destroyed here.
  explicit TDataController(TADOConnection* connection);
  // Destroys the queries (open data sets included) first, then closes and
  // destroys an owned connection; errors while doing so are ignored.
  virtual ~TDataController();
  TDataController(const TDataController&) = delete;
  TDataController& operator=(const TDataController&) = delete;

  virtual const char* ClassName() const { return "TDataController"; }

  // Runs a statement that returns no rows, prepared, and returns the number
  // of rows affected. The database's error passes to the caller; the query
  // stays free either way.
  int ExecuteSQL(const std::string& statement);
  // Runs a statement that returns rows. The result is open and on its first
  // record, or closed when the database rejected the statement (nothing is
  // raised then; an owned connection that no open data set and no
  // transaction uses is then closed, and the next statement connects
  // again). A failure to connect raises.
  //
  // With a policy (a statement built from request text), the statement runs
  // under it (see TReadPolicy). A statement that the policy refuses, or
  // that runs over its deadline, raises with a message that says so.
  TMyAdoQuery* QueryData(const std::string& statement, const TReadPolicy* policy = nullptr);
  // QueryData for a caller that needs the rows only as the element
  // `node_name` of DataSetToXML (fields of `field_list`, every field in
  // field order when it is empty; hidden fields as DataSetToXML writes
  // them): the rows are written while the statement is read
  // (TADOQuery::OpenRows) and none is kept. The same statement, logs,
  // trace entries, deadline and read policy as QueryData, and the same
  // outcome: a statement that fails, at once or in the middle of its rows,
  // leaves the query closed (or raises) exactly as QueryData does; the
  // query of a statement that succeeds is open and empty, and `written`
  // holds the text that DataSetToCheckedXML would have written for its
  // records (or the writer's failure).
  TMyAdoQuery* QueryDataXML(const std::string& statement, const TReadPolicy* policy,
                            const std::vector<std::string>& field_list, const std::string& node_name,
                            TWrittenRows& written, const TRequestParams& params);
  // The engine's message (line breaks escaped) when the last statement of
  // QueryData or QueryDataXML was rejected for its text alone
  // (EDatabaseError::AboutTheTextOnly); empty otherwise. The query is
  // closed then, as for any rejected statement.
  const std::string& RejectedText() const { return rejected_text_; }
  // A query that is not open: with `create_new` false the first free one of
  // the pool, else a new one. Creates and configures the connection (not
  // opened) when there is none.
  TMyAdoQuery* GetQuery(bool create_new);
  // Reloads the gateway configuration and gives its connection text, with
  // the password unscrambled, to the connection. The trace entry shows the
  // text with the password's value emptied. A relative SQLite file is taken
  // from the installation root folder.
  void SetConnectionParam();
  // Puts the statement, "$$" replaced, into the query and writes the two
  // "ProgramList" lines. Never raises.
  void SetSQL(TMyAdoQuery* query, const std::string& statement);
  // Forgets the query (called while it is being destroyed).
  void QueryDestroyed(TMyAdoQuery* query);

  // --- Data sets as XML (DataSetXml.cc). These need no controller and touch
  // no database.
  //
  // The data set as the element `node_name` with one "DataSet" child whose
  // attribute "Field" joins the column names and whose "Row" children carry
  // each record's values in the attribute "Data", joined by the request
  // separator. A column whose name matches no field (fields of nested data
  // sets are searched too) or whose field is hidden while `all_fields` is
  // false is written with an empty name and empty values. Values: date-time
  // fields (dates and times too) through the request's DateFormat picture,
  // a null one as the zero date-time (30 December 1899 00:00); every other
  // field its standard text, null giving empty text. Raises -9009 for
  // an empty `node_name`, the data set's error when it is closed, and the
  // separator escape's error for a value holding "&stdd;". A `node_name`
  // that is not an XML name gives empty text. The data set is left after its
  // last record.
  // The separator and the picture are those of `params`.
  static std::string DataSetToXML(TDataSet& data_set, const std::vector<std::string>& field_list,
                                  bool all_fields, const std::string& node_name, const TRequestParams& params);
  // The same with every field of the data set, in field order.
  static std::string DataSetToXML(TDataSet& data_set, bool all_fields, const std::string& node_name,
                                  const TRequestParams& params);
  // Appends the rows of such an element to the data set: only the columns
  // named in `field_list` (ASCII case ignored) that are fields of the data
  // set are assigned, as text. Text that does not parse, or lacks "DataSet"
  // or its "Field" attribute, adds nothing. A conversion error raises;
  // records posted before it stay.
  // The rows' values are split at the separator of `params`.
  static void XMLToDataSet(TDataSet& data_set, const std::vector<std::string>& field_list,
                           const std::string& xml, const TRequestParams& params);
  // Reads with an empty field list: adds nothing.
  static void XMLToDataSet(TDataSet& data_set, const std::string& xml, const TRequestParams& params);

  // --- Temporary tables (TempTable.cc)
  //
  // The distinct rows of the data set as the element `node_name`: the rows
  // are copied into a new "##WS_<time stamp>" table inside a transaction,
  // "select distinct <field_list> from <table> [where <filter>] [Order by
  // <order_by>]" is opened through QueryData and written by DataSetToXML.
  // The transaction is rolled back in every case, so neither the table nor
  // the transaction outlives the call. A rejected select gives empty text;
  // a failing create or insert raises after the rollback. Each field-list
  // name must be a column name (ASCII letters, digits, "_" and "."):
  // another text raises with code 0 before the transaction begins.
  std::string TempTableToXML(TDataSet& data_set, const std::vector<std::string>& field_list,
                             const std::string& filter, const std::string& order_by,
                             const std::string& node_name, const TRequestParams& params);
  // Creates the table with one column per field that has a column type.
  void CreateTempTable(const std::vector<TField*>& fields, const std::string& table_name);

 private:
  // Writes the engine's message of a rejected statement to the trace and
  // the exception report (line breaks escaped).
  void ReportRejected(const Exception& error, const std::string& statement);
  // Closes an owned connection that no open data set and no transaction
  // uses.
  void CloseIdleConnection();

  std::string rejected_text_;
  // The body of QueryData and QueryDataXML; `open` opens the query. The
  // records a query keeps are bounded by the response budget: over it the
  // statement stops and EResponseTooLarge passes to the caller, unless
  // `rows_written` (the rows are written as they are read, and the writer
  // keeps that failure for the caller).
  template <class OpenFn>
  TMyAdoQuery* Query(const std::string& statement, const TReadPolicy* policy, OpenFn&& open,
                     bool rows_written = false);

  // Makes and configures the owned connection when there is none.
  void EnsureConnection();

  std::unique_ptr<TADOConnection> owned_connection_;
};

// `statement` with every "$$" replaced by `database` followed by "..", or
// removed when `database` is blank. A "$$" inside a string literal, a
// quoted identifier or a comment stays as it is.
std::string ReplacePrefix(const std::string& statement, const std::string& database);

// `statement` as the logs show it: every CR and LF inside a string literal
// or quoted identifier written as the two characters "\r" or "\n", so
// that a value cannot start a log line of its own; the line breaks of the
// statement text itself stay.
std::string EscapeQuotedLineBreaks(std::string_view statement);
// `text` with every CR and LF written as "\r" and "\n" (messages of the
// engine, which may quote a value).
std::string EscapeLineBreaks(std::string_view text);

// The connection text as a trace may show it: every item as written, but
// the value of each "Password" or "PWD" item (names trimmed, ASCII case
// ignored) emptied; a value in quotes or braces is emptied whole.
std::string ConnectionTextForTrace(const std::string& text);

// Appends `separator` and then `value` with every separator in it escaped
// as "&stdd;". The separator comes before every value, the first one
// included; the caller removes the leading one when the list is complete.
void AppendValue(std::string& list, const std::string& separator, const std::string& value);
// `text` := `item` when `text` is empty, else `text` + `separator` + `item`.
// Nothing is escaped.
void AppendSep(std::string& text, const std::string& separator, const std::string& item);

}  // namespace shift

#endif  // SHIFT_DATA_DATACONTROLLER_H_
