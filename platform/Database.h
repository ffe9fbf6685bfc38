// The database layer: a connection, queries and in-memory data sets with
// typed fields.
//
//   TADOConnection  takes an ADO-style connection string, connects when first
//                   needed, runs transactions and tracks the queries that use
//                   it.
//   TDataSet        a record set held in memory (a client cursor): fields,
//                   navigation, in-memory editing, browse mode and a filter.
//                   A program can also define fields itself and fill the set
//                   (AddField, CreateDataSet, Append, Post).
//   TADOQuery       a TDataSet filled from an SQL statement, with ":name"
//                   parameters, a prepared flag, a lock type and execute
//                   options.
//   TField          one column of a data set, read and written through the
//                   current record.
//
// Texts everywhere are byte strings in the system code page
// (platform/CodePage.h); the drivers convert them to and from the database's
// encoding. Every failure raises EDatabaseError (platform/Error.h) unless said
// otherwise; errors of a driver carry its message and its diagnostics.
//
// Connection strings. Items of the form name=value separated by ";" (names
// without regard to ASCII case, values may be enclosed in double or single
// quotes to hold a ";").
//   "Provider=SQLite;Data Source=Data/master.db"
//       the embedded SQLite engine. A relative Data Source is resolved against
//       the connection's BaseFolder; "\" counts as "/". The file must exist:
//       the connection never creates a database.
//   "DSN=...;..." or "Driver=...;..."
//       ODBC through unixODBC; the string is handed to the driver manager as
//       it is.
//   "Provider=SQLOLEDB...", "Provider=SQLNCLI...", "Provider=MSOLEDBSQL..."
//       an ADO string for SQL Server, connected through ODBC: Data Source
//       becomes Server, Initial Catalog Database, User ID UID and Password
//       PWD; the other items are dropped. The ODBC driver is named by the
//       environment variable SHIFT_ODBC_DRIVER ("FreeTDS" when unset); for
//       FreeTDS "ClientCharset=UTF-8" is added. Values that need it are
//       written in braces, so no value can add an item of its own.
// The ODBC driver is expected to exchange UTF-8 texts through the narrow ODBC
// calls (as FreeTDS with ClientCharset=UTF-8 and the SQLite ODBC driver do).
//
// Dialect. Statements are written in Transact-SQL. On a SQLite database,
// whether reached directly or through ODBC, three rewrites are made outside
// string literals, quoted identifiers and comments: "DB..TABLE" becomes
// "DB".TABLE, the company database DB being attached on first use from the
// file "DB.db" beside the main database file (never created; a missing file
// or a DB that is not a plain identifier makes the statement fail); a
// "##name" table name is quoted as "##name"; and a comma right before the
// closing parenthesis of a CREATE TABLE column list is dropped. SQLite cannot
// attach inside a transaction, so the first use of a company database must
// come before a transaction begins.
//
// Field kinds and the declared column types they come from (ASCII case
// ignored, the size in parentheses where the type has one):
//   char(n), varchar(n), character(n), varchar2(n),
//     uniqueidentifier (38)                         fkString of size n
//   nchar(n), nvarchar(n), nvarchar2(n)             fkWideString of size n
//   text, ntext, clob, longvarchar, xml             fkMemo
//   int, integer, mediumint                         fkInteger
//   smallint                                        fkSmallint
//   tinyint                                         fkWord
//   bigint, int8                                    fkLargeint
//   a type naming "identity" or "autoincrement"     fkAutoInc
//   numeric, decimal (any precision)                fkBCD (held as a double)
//   float, real, double, double precision           fkFloat
//   money, smallmoney                               fkCurrency
//   bit, bool, boolean                              fkBoolean
//   date                                            fkDate
//   time                                            fkTime
//   datetime, smalldatetime, datetime2, timestamp   fkDateTime
//   blob, varbinary(max), image                     fkBlob
//   binary(n), varbinary(n)                         fkBytes of size n
// A type not in the table, or a column without a declared type (an
// expression), takes its kind from the first row's value: integer ->
// fkLargeint, real -> fkFloat, blob -> fkBlob, text or null -> fkString of
// size 0 (no limit). Over ODBC, the described SQL type decides when the type
// name is not in the table. SQLite date-times are texts "YYYY-MM-DD
// HH:MM:SS[.SSS]", "YYYY-MM-DD" or "HH:MM:SS[.SSS]"; a date-time parameter is
// written to SQLite in the same form (milliseconds only when not zero).
// Stored values that do not fit the declared kind (a text in an integer
// column) are converted as the engine converts them; an unreadable date-time
// text raises when the data set opens.
#ifndef SHIFT_PLATFORM_DATABASE_H_
#define SHIFT_PLATFORM_DATABASE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Env.h"
#include "platform/Error.h"
#include "platform/Variant.h"

namespace shift {

// SQLite connections are set up for reading whole tables. Every database of
// a connection, the main file and each company file attached to it, gets
//   - a page cache of kSqlitePageCacheKiB kilobytes (PRAGMA cache_size;
//     SQLite's own default is 2,000 KB), and
//   - reads through a memory mapping of up to kSqliteMmapBytes bytes of its
//     file (PRAGMA mmap_size; SQLite's own default is 0, no mapping).
// The mapping is off: with it, a database file that another program
// truncates or overwrites in place while it is open (copying a file over
// it does) kills the process with SIGBUS instead of failing a statement.
// These are the library's settings, not the host's.
inline constexpr int kSqlitePageCacheKiB = 16 * 1024;
inline constexpr long long kSqliteMmapBytes = 0;

// What a request statement on SQLite (one run under a read policy) may
// build: values of at most kSqliteRequestValueBytes bytes (the library's own
// statements may build 64 MB), LIKE and GLOB patterns of at most
// kSqliteRequestPatternBytes and a text of at most kSqliteRequestSqlBytes.
// The shift tables hold short texts: these bound the work of one function
// call and the memory of a statement far below the request limits.
inline constexpr int kSqliteRequestValueBytes = 2 << 20;
inline constexpr int kSqliteRequestPatternBytes = 4096;
inline constexpr int kSqliteRequestSqlBytes = 4 << 20;
// The SQLite engine's memory in the whole process (sqlite3_hard_heap_limit64,
// set by the first connection unless the host set one): page caches,
// statements, values, sorting and temporary tables held in memory. Above
// kSqliteSoftHeapBytes the page caches reuse their pages instead of growing.
// The engine's temporary files (sorting, temporary tables, DISTINCT and IN
// sets) hold at most SqliteTempFileLimit() bytes together in the whole
// process ([Options] MaxTempBytes, default 256 MB). A statement over either
// fails; a request statement is refused with an Error that names the limit.
inline constexpr long long kSqliteHeapBytes = 192LL << 20;
inline constexpr long long kSqliteSoftHeapBytes = 128LL << 20;
void SetSqliteTempFileLimit(long long bytes);
long long SqliteTempFileLimit();

namespace db {
class Session;
class Statement;
}  // namespace db

class TADOConnection;
class TADOQuery;
class TDataSet;
class TFilter;

// The field classes. Their tree (IsA follows it):
//   fkString      <- fkWideString
//   fkInteger     <- fkSmallint, fkWord, fkAutoInc
//   fkFloat       <- fkCurrency
//   fkDateTime    <- fkDate, fkTime
//   fkBlob        <- fkMemo, fkGraphic
//   fkBytes, fkLargeint, fkBCD, fkBoolean, fkDataSet stand alone.
// Because fkMemo is an fkBlob, code that treats memos apart from blobs must
// test fkMemo first.
enum TFieldKind : uint8_t {
  fkString,
  fkWideString,
  fkSmallint,
  fkInteger,
  fkWord,
  fkAutoInc,
  fkLargeint,
  fkFloat,
  fkCurrency,
  fkBCD,
  fkBoolean,
  fkDate,
  fkTime,
  fkDateTime,
  fkBlob,
  fkMemo,
  fkGraphic,
  fkBytes,
  fkDataSet,
};

// The parent kind in the tree above, or the kind itself for a root.
TFieldKind ParentFieldKind(TFieldKind kind);
// True when `kind` is `ancestor` or descends from it.
bool FieldKindIsA(TFieldKind kind, TFieldKind ancestor);
// The class name of the kind ("TStringField", "TMemoField", ...).
const char* FieldClassName(TFieldKind kind);

// One column of a data set. Fields belong to their data set; a query's
// fields are made when it opens and destroyed when it closes, so a TField
// reference must not be kept across Close. Values are read from the current
// record (the edit buffer while editing); reading a field of a closed or
// empty data set gives null. Writing needs the data set in dsEdit or dsInsert
// state.
class TField {
 public:
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  const std::string& FieldName() const { return name_; }
  TFieldKind Kind() const { return kind_; }
  bool IsA(TFieldKind ancestor) const { return FieldKindIsA(kind_, ancestor); }
  const char* ClassName() const { return FieldClassName(kind_); }
  // The declared size: bytes for fkString and fkBytes, characters for
  // fkWideString; 0 means no limit (and is the size of every other kind).
  int Size() const { return size_; }
  int Index() const { return index_; }
  bool Visible() const { return visible_; }
  void SetVisible(bool visible) { visible_ = visible; }
  TDataSet& DataSet() const { return *owner_; }
  // The nested data set of an fkDataSet field (owned by the field); null for
  // every other kind.
  TDataSet* NestedDataSet() const { return nested_.get(); }

  bool IsNull() const;
  // Makes the value null.
  void Clear();

  // The value as a variant: text kinds, memos, blobs and bytes give vkText,
  // the integer kinds and fkLargeint vkInt, fkBoolean vkBool, fkFloat,
  // fkCurrency and fkBCD vkFloat, the date-time kinds vkDateTime; null gives
  // null (and so does fkDataSet).
  TVariant AsVariant() const;
  // Stores a variant with the conversions of SetAsString for texts; a null
  // variant makes the field null. Raises EConvertError when the value does
  // not fit the kind.
  void SetAsVariant(const TVariant& value);

  // The standard text: texts, memos and blobs as stored; integers in
  // decimal; fkFloat, fkCurrency and fkBCD by FloatToStr (general format, 15
  // digits, the locale's decimal separator); fkBoolean "True" or "False";
  // fkDate in the locale's short date format, fkTime in its long time format,
  // fkDateTime by FormatDateTime("c", ...); null gives "".
  std::string AsString() const;
  // Appends AsString() to `out`. For texts, memos and blobs this copies the
  // stored bytes without any allocation of its own.
  void AppendText(std::string& out) const;
  // The stored bytes of a text, memo, blob or bytes field; empty for null and
  // for every other kind. Valid until the record or the data set changes.
  std::string_view TextView() const;
  // Assigns a text. Text kinds and memos take it unchanged, cut to Size()
  // (never inside a double-byte character); blobs and bytes take it
  // unchanged. For the other kinds empty text makes the field null, and
  // otherwise the text is converted with the locale conventions: integers by
  // StrToInt64 (range checked for fkSmallint and fkWord), numbers by
  // StrToFloat, date-times by StrToDateTime (the locale's short date and long
  // time formats), Booleans from "True"/"False"/"1"/"0" (ASCII case ignored).
  // Text that does not convert raises EConvertError; the value is then
  // unchanged.
  void SetAsString(std::string_view text);

  // The value as a date-time: the date-time kinds as stored, texts converted
  // by StrToDateTime, numbers taken as a day count; null gives 0 (30 December
  // 1899 00:00). Raises EConvertError for a text that is no date-time.
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime value);
  // Numbers: null gives 0; a text is converted (EConvertError when it is not
  // a number); a date-time gives its day count; a Boolean 0 or 1.
  int64_t AsLargeInt() const;
  int32_t AsInteger() const { return static_cast<int32_t>(AsLargeInt()); }
  double AsFloat() const;
  bool AsBoolean() const;
  void SetAsInteger(int64_t value);
  void SetAsFloat(double value);
  void SetAsBoolean(bool value);

 private:
  friend class TDataSet;
  TField(TDataSet* owner, std::string name, TFieldKind kind, int size, int index);
  // Stores the parsed text without the closed or edit-mode checks.
  void StoreText(std::string_view text);
  void StoreFromText(std::string_view text);

  TDataSet* owner_;
  std::string name_;
  TFieldKind kind_;
  int size_;
  int index_;
  bool visible_ = true;
  std::unique_ptr<TDataSet> nested_;
};

enum TDataSetState : uint8_t { dsInactive, dsBrowse, dsEdit, dsInsert };

// A set of records held in memory with a cursor on one of them.
//
// Storage: each record is a fixed row of 8-byte cells (integers and doubles
// inline, texts as a reference into one byte arena of the data set) plus a
// null bit per cell, so a record costs little more than its data. Edits never
// reach a database: Edit, Append, Post, Cancel and Delete change the records
// in memory only.
//
// Cursor rules: after Open the cursor is on the first record. Next on the
// last record sets Eof and stays there; Prior on the first sets Bof. First
// clears Eof (unless the set is empty) and sets Bof; Last sets Eof.
class TDataSet {
 public:
  TDataSet();
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  // --- Fields
  // Defines a field of a data set filled by the program; only while closed.
  // An fkDataSet field gets an empty nested data set of its own. Raises when
  // the name is empty or already taken (ASCII case ignored).
  TField& AddField(std::string name, TFieldKind kind, int size = 0);
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  // Raises EListError for an index outside 0..FieldCount()-1.
  TField& Fields(int index) const;
  // The field of that name (ASCII case ignored), or null. No nested search.
  TField* FindField(std::string_view name) const;
  // As FindField, raising "Field 'NAME' not found" when there is none.
  TField& FieldByName(std::string_view name) const;

  // --- Opening and closing
  // Opens the data set: a TDataSet starts empty with its defined fields, a
  // query runs its statement. No effect when already open.
  void Open();
  void CreateDataSet() { Open(); }
  // Discards the records and any pending edit. No effect when closed.
  void Close();
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool active) { active ? Open() : Close(); }
  TDataSetState State() const { return state_; }

  // --- Navigation (a closed data set raises, except Eof, Bof, IsEmpty and
  // RecordCount, which answer as for an empty set)
  void First();
  void Next();
  void Prior();
  void Last();
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  // No record visible (filter applied).
  bool IsEmpty() const { return VisibleCount() == 0; }
  // The number of visible records.
  int RecordCount() const { return static_cast<int>(VisibleCount()); }
  // 1-based position of the current record among the visible ones; 0 when
  // there is none or while a new record is being appended.
  int RecNo() const;

  // --- Editing in memory
  // Starts editing the current record (appends when the set is empty).
  void Edit();
  // Starts a new record, all fields null, to be added at the end by Post.
  void Append();
  // Stores the pending edit or the new record; the cursor stays on it.
  void Post();
  // Drops the pending edit or the new record. No effect in dsBrowse.
  void Cancel();
  // Removes the current record (drops a new record instead). The cursor
  // moves to the next record, or to the new last one.
  void Delete();
  // Brings the set to dsBrowse: a pending edit is posted when a field was
  // changed and cancelled when none was. Raises "Cannot perform this
  // operation on a closed dataset" when closed.
  void CheckBrowseMode();
  // True when a field was written since Edit or Append.
  bool Modified() const { return modified_; }

  // --- Filter
  // The filter condition: comparisons of a column with string literals
  // (=, <>, <, <=, >, >=, like with % and _, in (...), not in (...),
  // between ... and ...), joined by and / or with parentheses; keywords in
  // any ASCII case; literals in single quotes with '' for a quote. Column
  // names may hold letters, digits, "_" and "."; a dotted name that is no
  // field is looked up by its last part. Setting a text that does not parse
  // raises EDatabaseError and keeps the previous filter. Empty text means no
  // condition.
  //
  // Comparison rules: with a text field (and memos) the values compare byte
  // for byte with ASCII case ignored and trailing blanks ignored; "like"
  // matches the whole value, % any run of characters, _ one character. With
  // a numeric field the literal is read as a number (StrToFloat, blanks
  // trimmed); with a date-time field as "YYYY-MM-DD[ HH:MM:SS[.ZZZ]]",
  // "YYYYMMDD" or in the locale formats (StrToDateTime); with a Boolean
  // field as True/False/1/0; a literal that does not convert makes the
  // filter fail with EDatabaseError when it is applied. "like" on a non-text
  // field matches the field's standard text. A null value satisfies no
  // comparison (neither "in" nor "not in").
  void SetFilter(std::string_view text);
  const std::string& Filter() const { return filter_text_; }
  // Switches the filter on or off. Applying it to an open set checks the
  // column names and literals (EDatabaseError naming the fault) and moves the
  // cursor to the first visible record; a failure leaves the filter off.
  void SetFiltered(bool filtered);
  bool Filtered() const { return filtered_; }

  // --- Notifications to data-aware controls (kept as a counter only: this
  // library has no controls).
  void DisableControls() { ++controls_disabled_; }
  void EnableControls() {
    if (controls_disabled_ > 0) --controls_disabled_;
  }
  bool ControlsDisabled() const { return controls_disabled_ > 0; }

  // Bytes held for the records (cells, null bits, text arena, record order).
  size_t MemoryUsage() const;

  // The record storage (platform/DataSetStore.h); opaque to callers.
  struct Store;

 protected:
  // Fills the data set on Open: the base class keeps the defined fields and
  // no records; a query defines its fields from the statement's columns and
  // adds its records with the Store calls below.
  virtual void DoOpen();
  // Called by Close after the records are gone; a query drops its fields.
  virtual void DoClose();
  // A closed data set must raise EDatabaseError in every call but the state
  // queries; this is the common message.
  [[noreturn]] static void RaiseClosed();

  // --- Storage for DoOpen of derived classes.
  void ClearFields();
  // Makes an empty record storage for the fields defined now; call it after
  // the fields and before NewRecord.
  void BeginRecords();
  // Starts a new record at the end (all fields null) and returns its index.
  size_t NewRecord();
  void StoreInt(size_t record, int column, int64_t value);
  void StoreFloat(size_t record, int column, double value);
  void StoreBytes(size_t record, int column, std::string_view bytes);
  // For a DoOpen that hands its rows out one at a time instead of keeping
  // them: the index of the set's only record, emptied (all fields null, its
  // texts dropped), made on first use.
  size_t OnlyRecord();
  // Runs `visit` with the set in browse state on that record, the cursor on
  // it, so that the fields read it; the set is inactive again afterwards
  // (also when `visit` raises).
  void VisitOnlyRecord(const std::function<void()>& visit);

 private:
  friend class TField;
  friend class TFilter;

  size_t VisibleCount() const;
  const std::vector<uint32_t>& Visible() const;
  void RequireActive() const;
  void RequireEditing() const;
  // The row the fields read: the edit buffer while editing, else the
  // current record; null when there is none.
  const uint64_t* CurrentRow() const;
  uint64_t* EditRow();
  void AfterCursorChange();
  void ApplyFilter();
  bool RecordMatches(const uint64_t* row) const;

  std::vector<std::unique_ptr<TField>> fields_;
  std::unique_ptr<Store> store_;
  TDataSetState state_ = dsInactive;
  size_t pos_ = 0;  // index into the visible records
  bool eof_ = true;
  bool bof_ = true;
  bool modified_ = false;
  std::vector<uint64_t> edit_row_;
  std::string filter_text_;
  std::unique_ptr<TFilter> filter_;
  bool filtered_ = false;
  bool filter_applied_ = false;
  std::vector<uint32_t> filtered_rows_;
  int controls_disabled_ = 0;
};

// One ":name" parameter of a query. The value is null until set.
class TParameter {
 public:
  explicit TParameter(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  const TVariant& Value() const { return value_; }
  void SetValue(TVariant value) { value_ = std::move(value); }
  void Clear() { value_ = TVariant(); }

 private:
  std::string name_;
  TVariant value_;
};

// The parameters of a query, one per distinct name (ASCII case ignored) in
// the order of first appearance in the SQL text; a name used twice is bound
// at both places.
class TParameters {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  // Raises EListError for an index outside 0..Count()-1.
  TParameter& Items(int index);
  TParameter& operator[](int index) { return Items(index); }
  // The parameter of that name, or null.
  TParameter* FindParam(std::string_view name);
  // As FindParam, raising "Parameter 'NAME' not found".
  TParameter& ParamByName(std::string_view name);

 private:
  friend class TADOQuery;
  std::vector<TParameter> items_;
};

// The lock types, with the values ADO gives them.
// What a statement built from request text may do. While a query runs under
// a policy, its text must be exactly one statement without parameter
// markers; on SQLite an authorizer lets it only select, read the named
// tables of one database and call the core scalar, aggregate and date-time
// functions (no writes, ATTACH, PRAGMA, recursive queries, schema tables or
// table-valued functions); over ODBC the statement runs with the driver's
// read-only hint. A statement that breaks the policy fails with
// EDatabaseError of kind kRefused.
struct TReadPolicy {
  // The database whose tables may be read, as the statement names it
  // ("CO01" in "CO01..PALNO"); empty for the connection's main database.
  std::string database;
  // The tables of that database that may be read (ASCII case ignored).
  std::vector<std::string> tables;
};

enum TLockType : int {
  ltUnspecified = -1,
  ltReadOnly = 1,
  ltPessimistic = 2,
  ltOptimistic = 3,
  ltBatchOptimistic = 4,
};

// Execute options, a set of flags.
enum TExecuteOption : unsigned {
  eoAsyncExecute = 1u << 0,
  eoAsyncFetch = 1u << 1,
  eoAsyncFetchNonBlocking = 1u << 2,
  // The statement returns no records: Open refuses to run it; ExecSQL is
  // unaffected.
  eoExecuteNoRecords = 1u << 3,
};
using TExecuteOptions = unsigned;

// A connection to one database. Not copyable; the queries that use it refer
// to it and must not outlive it unless moved to another connection first
// (destroying the connection closes them and detaches them).
class TADOConnection {
 public:
  TADOConnection();
  virtual ~TADOConnection();
  TADOConnection(const TADOConnection&) = delete;
  TADOConnection& operator=(const TADOConnection&) = delete;

  // The connection string (see the top of this header). Changing it closes
  // an open connection first.
  void SetConnectionString(std::string text);
  const std::string& ConnectionString() const { return connection_string_; }
  // The folder a relative SQLite Data Source is resolved against; empty
  // means the working folder.
  void SetBaseFolder(std::string folder) { base_folder_ = std::move(folder); }
  const std::string& BaseFolder() const { return base_folder_; }
  // Kept for callers that switch it off; the connection never asks for a
  // login whatever its value.
  void SetLoginPrompt(bool) {}
  bool LoginPrompt() const { return false; }

  // Connects (raising the driver's error, or "Missing connection string"
  // for an empty one). No effect when connected.
  void Open();
  // Closes every data set that uses the connection, rolls back an open
  // transaction and disconnects. No effect when not connected.
  void Close();
  bool Connected() const { return session_ != nullptr; }
  void SetConnected(bool connected) { connected ? Open() : Close(); }

  // Transactions (no nesting). BeginTrans connects when needed and returns
  // the nesting level, 1. CommitTrans and RollbackTrans raise when no
  // transaction is open.
  int BeginTrans();
  void CommitTrans();
  void RollbackTrans();
  bool InTransaction() const { return in_transaction_; }

  // Closes every open data set that uses this connection.
  void CloseDataSets();
  // The queries that use this connection, in the order they were attached.
  const std::vector<TADOQuery*>& DataSets() const { return queries_; }

  // The database's product name as its driver reports it ("SQLite", ...);
  // empty when not connected.
  // The deadline of every statement, in seconds (0: none); 30 after
  // construction. A statement over it fails with EDatabaseError of kind
  // kDeadline, and the connection stays usable.
  void SetCommandTimeout(int seconds) { command_timeout_ = seconds < 0 ? 0 : seconds; }
  // A PostgreSQL login that is a superuser or bypasses row-level security
  // may connect (see db::ConnectOptions; unsafe). Off after construction;
  // takes effect on the next Open.
  void SetAllowPrivilegedLogin(bool allow) { allow_privileged_login_ = allow; }
  int CommandTimeout() const { return command_timeout_; }

  const std::string& DbmsName() const { return dbms_name_; }

 private:
  friend class TADOQuery;
  void Attach(TADOQuery* query);
  void Detach(TADOQuery* query);
  // Prepares `sql` (system code page, "?" markers) for this database:
  // the dialect rewrite and the attachment of company databases. Under a
  // `policy` only the policy's own database is attached: a statement that
  // names another one is refused.
  std::unique_ptr<db::Statement> Prepare(const std::string& sql, const TReadPolicy* policy);
  void AttachCompanyDatabase(const std::string& name);

  std::string connection_string_;
  std::string base_folder_;
  std::unique_ptr<db::Session> session_;
  std::string dbms_name_;
  bool sqlite_dialect_ = false;
  bool in_transaction_ = false;
  int command_timeout_ = 30;
  bool allow_privileged_login_ = false;
  std::vector<std::string> attached_;
  std::vector<TADOQuery*> queries_;
  // The last text Prepare rewrote for the dialect, and what came of it: a
  // repeated statement is not rewritten again.
  struct Rewritten {
    const void* dialect = nullptr;
    std::string codepage, sql, utf8;
    std::vector<std::string> databases;
  };
  Rewritten rewritten_;
};

// The row a query stands on while TADOQuery::ReadRows hands it out, read in
// place from the statement where the driver allows it: no record is kept,
// and each cell gives what the query's field would give for the value Open
// keeps (the same conversion of texts to the system code page, of numbers
// and of date-times). A cell that cannot be read raises the EDatabaseError
// that Open raises for it.
class TQueryRow {
 public:
  // Column `c`'s text as TField::AppendText writes it (empty for null): a
  // view of the statement's bytes or of `scratch`, valid until the next
  // call on the row. `*stable`: the text is known to pass
  // codepage::IsStableText (false: not known).
  std::string_view Text(int c, std::string& scratch, bool* stable) const;
  // A date-time column's value as TField::AsDateTime gives it (0 for null).
  TDateTime DateTime(int c) const;
  // A date-time column the engine gives as text: true with that text, which
  // DateTime reads with the library's reader of database date-times; false
  // when the cell is null or not text (DateTime then reads it).
  bool DateTimeText(int c, std::string_view* text) const;
  // Reads column `c`, or every column, as Open reads them, for the errors
  // only.
  void Read(int c) const;
  void ReadAll() const;

  // How a column's cells are read (inside the query layer).
  struct Cell;

 private:
  friend class TADOQuery;
  // From `statement`'s current row; or, with `statement` null, from the
  // only record of `record` (for a driver whose cells are read once, in
  // order).
  TQueryRow(db::Statement* statement, const TDataSet& record, const std::vector<Cell>& cells, bool utf8)
      : statement_(statement), record_(record), cells_(cells), utf8_(utf8) {}

  db::Statement* statement_;
  const TDataSet& record_;
  const std::vector<Cell>& cells_;
  bool utf8_;
};

// A data set filled by an SQL statement.
//
// SQL text: set with SetSQLText; SQLText() gives it back as lines, each
// followed by CR LF. Setting it closes the query, releases a prepared
// statement and makes a fresh parameter list from the ":name" markers found
// outside string literals, quoted identifiers and comments ("::" is left as
// it is).
//
// Prepared: while Prepared() is true the compiled statement is kept and
// reused by every Open and ExecSQL with the current parameter values;
// switching it off, changing the SQL text or the connection releases it.
class TADOQuery : public TDataSet {
 public:
  explicit TADOQuery(TADOConnection* connection = nullptr);
  ~TADOQuery() override;

  TADOConnection* Connection() const { return connection_; }
  // Closes the query and releases its statement; null detaches it.
  void SetConnection(TADOConnection* connection);

  void SetSQLText(std::string_view text);
  std::string SQLText() const;
  TParameters& Parameters() { return parameters_; }

  // The policy of the statement's next runs (see TReadPolicy); null for the
  // library's own statements. The policy must outlive the runs.
  void SetReadPolicy(const TReadPolicy* policy);
  const TReadPolicy* ReadPolicy() const { return read_policy_; }

  bool Prepared() const { return prepared_; }
  void SetPrepared(bool prepared);
  // Kept for callers; records are always held in memory and edits never
  // reach the database, whatever the lock type. ltOptimistic after
  // construction.
  TLockType LockType() const { return lock_type_; }
  void SetLockType(TLockType lock_type) { lock_type_ = lock_type; }
  TExecuteOptions ExecuteOptions() const { return execute_options_; }
  void SetExecuteOptions(TExecuteOptions options) { execute_options_ = options; }

  // Runs the statement (connecting when needed) and returns the number of
  // rows it inserted, changed or deleted as the driver reports it. Rows that
  // the statement returns are read and dropped.
  int64_t ExecSQL();

  // Opens the query without keeping its records, for a caller that reads
  // each row once, in order: the statement runs as for Open and the fields
  // are defined from its columns; then `on_fields` is called once, and
  // `on_record` once per row with the query standing on that row as its only
  // record (browse state). The rows are read and converted exactly as Open
  // reads them. Afterwards the query is open and empty. A failure of the
  // statement, of reading a row or of a call closes the query and passes to
  // the caller, as a failure of Open does. No effect when already open.
  void OpenRows(const std::function<void()>& on_fields, const std::function<void()>& on_record);
  // As OpenRows, with each row handed to `on_row` in place (TQueryRow)
  // instead of standing in the query: the query has its fields but no
  // record while `on_row` runs.
  void ReadRows(const std::function<void()>& on_fields, const std::function<void(const TQueryRow&)>& on_row);

  // The most bytes that the records Open keeps may take (their texts and a
  // few bytes per cell), 0 for no limit: over it, Open calls `over`, which
  // raises, and fails as a failing statement does (an `over` that returns
  // gives an EDatabaseError). The rows are bounded before they are held.
  // Rows that OpenRows hands out one at a time are not kept and not
  // counted.
  void SetRecordBudget(size_t bytes, std::function<void()> over) {
    record_budget_ = bytes;
    over_record_budget_ = std::move(over);
  }

 protected:
  void DoOpen() override;
  void DoClose() override;

 private:
  friend class TADOConnection;
  // Binds the parameters to the statement (compiling it when there is none)
  // and runs it; true when it stands on a first row.
  bool Run();
  void ReleaseStatement();
  // After a run, failing or not: the statement is reset, and dropped unless
  // the query is prepared.
  void FinishRun();
  struct RunScope {
    TADOQuery* query;
    ~RunScope() { query->FinishRun(); }
  };

  TADOConnection* connection_ = nullptr;
  std::vector<std::string> sql_lines_;
  std::string driver_sql_;  // the text with "?" markers
  std::vector<int> markers_;  // parameter index of each "?" marker
  TParameters parameters_;
  bool prepared_ = false;
  TLockType lock_type_ = ltOptimistic;
  TExecuteOptions execute_options_ = 0;
  std::unique_ptr<db::Statement> statement_;
  const TReadPolicy* read_policy_ = nullptr;
  // The last text SetSQLText read, with its lines, its driver text and its
  // marker names: setting the same text again does not scan it again.
  struct ReadText {
    std::string codepage, text;
    std::vector<std::string> lines;
    std::string driver_sql;
    std::vector<std::string> names;
  };
  ReadText read_text_;
  // Opens the query with these calls of OpenRows or ReadRows in force.
  void OpenCalling(const std::function<void()>& on_fields, const std::function<void()>* on_record,
                   const std::function<void(const TQueryRow&)>* on_row);

  // The calls of OpenRows or ReadRows while it runs; null otherwise.
  const std::function<void()>* on_fields_ = nullptr;
  const std::function<void()>* on_record_ = nullptr;
  const std::function<void(const TQueryRow&)>* on_row_ = nullptr;
  size_t record_budget_ = 0;
  std::function<void()> over_record_budget_;
};

}  // namespace shift

#endif  // SHIFT_PLATFORM_DATABASE_H_
