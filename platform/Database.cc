// The connection and the query.
#include "platform/FastPath.h"
#include "platform/Database.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/CodePage.h"
#include "platform/DataSetStore.h"
#include "platform/DateTime.h"
#include "platform/drivers/Driver.h"
#include "platform/drivers/Sql.h"

namespace shift {

namespace {

// Makes the key by which names match without regard to ASCII case, so "OrderNo" and "ORDERNO" both
// give "orderno". The locale plays no part. The result serves for lookup; callers keep the
// original spelling for display.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Both spellings of the name count. When this is true, texts from the driver need no conversion.
bool SystemIsUtf8() {
  const std::string& cp = codepage::SystemCodePage();
  return db::SameText(cp, "UTF-8") || db::SameText(cp, "UTF8");
}

// "file:" URI of a path, for ATTACH with mode=rw (RFC 3986 escapes).
std::string FileUri(std::string_view utf8_path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (char ch : utf8_path) {
    // The unsigned copy matters for bytes of 0x80 and above: with a signed char the shift below
    // could give a negative index into kHex.
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(ch);
    } else {
      // A space (0x20) becomes "%20", so "Data/a b.db" ends as "file:Data/a%20b.db?mode=rw". A
      // "?", "#" or "%" in the path has to be escaped too, or it would be read as part of the
      // URI's syntax.
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  // With mode=rw SQLite opens an existing file for writing but does not create one that is
  // missing.
  return uri + "?mode=rw";
}

}  // namespace

// How a column's cells are read, known once for the statement.
struct TQueryRow::Cell {
  TFieldKind kind = fkString;
  // DoOpen sets this from the field's kind before it reads a row; a column left at kNone is not
  // read and stays null.
  CellStorage storage = CellStorage::kNone;
  bool date = false;  // a date-time kept as a double
  bool text = false;  // a text (else bytes) kept as text
};

namespace {

// A text or blob cell as a data set keeps it: texts in the system code page
// (converted into `converted` when they need it), blobs as they are. False
// for null. `*stable`: the value is known to pass codepage::IsStableText.
bool ReadTextCell(db::Statement& statement, int c, const TQueryRow::Cell& cell, bool utf8, std::string& converted,
                  std::string_view* value, bool* stable) {
  *stable = false;
  // For a null, `converted` is left as it was and the caller gets false.
  if (!(cell.text ? statement.GetText(c, value) : statement.GetBytes(c, value))) return false;
  if (!cell.text || utf8) return true;
  if (SHIFT_FAST(StableConversion)) {
    *value = codepage::ViewFromUtf8(*value, converted, stable);
    return true;
  }
  // An ASCII text is handed on as the statement's own bytes, without a copy. Any other text is
  // converted into `converted`, and the view then lasts until that buffer is next changed.
  if (codepage::IsAscii(*value)) return true;
  converted.clear();
  codepage::AppendFromUtf8(converted, *value);
  *value = converted;
  return true;
}

bool ReadIntCell(db::Statement& statement, int c, const TQueryRow::Cell& cell, int64_t* value) {
  if (!statement.GetInt(c, value)) return false;
  // A stored 5 becomes 1, so a Boolean cell holds 0 or 1 whatever number the database keeps.
  if (cell.kind == fkBoolean) *value = *value != 0;
  return true;
}

bool ReadFloatCell(db::Statement& statement, int c, const TQueryRow::Cell& cell, double* value) {
  return cell.date ? statement.GetDateTime(c, value) : statement.GetFloat(c, value);
}

}  // namespace

// ---------------------------------------------------------------- TQueryRow

std::string_view TQueryRow::Text(int c, std::string& scratch, bool* stable) const {
  const Cell& cell = cells_[static_cast<size_t>(c)];
  *stable = false;
  // Without a statement the row already stands converted in the query's one record, so the field
  // supplies the text: a view for stored texts, else its standard text written into `scratch`.
  if (statement_ == nullptr) {
    const TField& field = record_.Fields(c);
    if (cell.storage == CellStorage::kText) return field.TextView();
    scratch.clear();
    field.AppendText(scratch);
    return scratch;
  }
  switch (cell.storage) {
    case CellStorage::kText: {
      std::string_view value;
      // A null gives an empty view, so the caller can't tell it from an empty text here.
      return ReadTextCell(*statement_, c, cell, utf8_, scratch, &value, stable) ? value : std::string_view();
    }
    case CellStorage::kInt: {
      int64_t value = 0;
      // Cleared before the read, so that a null returns "" and not what the last call left in the
      // buffer.
      scratch.clear();
      if (ReadIntCell(*statement_, c, cell, &value)) AppendIntCellText(cell.kind, value, scratch);
      return scratch;
    }
    case CellStorage::kFloat: {
      double value = 0;
      scratch.clear();
      if (ReadFloatCell(*statement_, c, cell, &value)) AppendFloatCellText(cell.kind, value, scratch);
      return scratch;
    }
    case CellStorage::kNone: break;
  }
  return {};
}

TDateTime TQueryRow::DateTime(int c) const {
  const Cell& cell = cells_[static_cast<size_t>(c)];
  double value = 0;
  if (statement_ == nullptr || cell.storage != CellStorage::kFloat) return record_.Fields(c).AsDateTime();
  // Null gives 0.0, the same value as a stored date-time of zero.
  return ReadFloatCell(*statement_, c, cell, &value) ? value : 0.0;
}

bool TQueryRow::DateTimeText(int c, std::string_view* text) const {
  // The statement is tested first because a row that stands in the record has none. The answer is
  // then false and the caller goes on to DateTime, which reads the field.
  return statement_ != nullptr && cells_[static_cast<size_t>(c)].date && statement_->GetDateTimeText(c, text);
}

void TQueryRow::Read(int c) const {
  // Nothing is left to check here: DoOpen read every cell when it stored the row in the record, so
  // an unreadable one has already raised.
  if (statement_ == nullptr) return;
  const Cell& cell = cells_[static_cast<size_t>(c)];
  switch (cell.storage) {
    case CellStorage::kText: {
      std::string_view value;
      // The value is dropped; the call is made for the error it may raise.
      cell.text ? statement_->GetText(c, &value) : statement_->GetBytes(c, &value);
      return;
    }
    case CellStorage::kInt: {
      int64_t value = 0;
      ReadIntCell(*statement_, c, cell, &value);
      return;
    }
    case CellStorage::kFloat: {
      double value = 0;
      ReadFloatCell(*statement_, c, cell, &value);
      return;
    }
    case CellStorage::kNone: return;
  }
}

void TQueryRow::ReadAll() const {
  for (size_t c = 0; c < cells_.size(); ++c) Read(static_cast<int>(c));
}

// ---------------------------------------------------------------- TADOConnection

TADOConnection::TADOConnection() = default;

TADOConnection::~TADOConnection() {
  // A destructor must not let an exception out, and the queries below have to be unlinked even
  // when closing fails.
  try {
    Close();
  } catch (...) {
  }
  // A query destroyed later would otherwise call Detach on a connection that is gone.
  for (TADOQuery* query : queries_) query->connection_ = nullptr;
}

void TADOConnection::SetConnectionString(std::string text) {
  // The open session belongs to the old string, so it is ended before the string changes. The next
  // Open or Prepare connects with the new one.
  Close();
  connection_string_ = std::move(text);
}

void TADOConnection::Open() {
  if (session_ != nullptr) return;
  db::ConnectOptions options;
  options.allow_privileged_login = allow_privileged_login_;
  // The session is kept in a local until everything about it has been read. If connecting or
  // asking its name raises, session_ is still null and the connection counts as closed.
  std::unique_ptr<db::Session> session = db::Connect(connection_string_, base_folder_, options);
  dbms_name_ = codepage::FromUtf8(session->DbmsName());
  sqlite_dialect_ = dbms_name_.size() >= 6 && db::SameText(std::string_view(dbms_name_).substr(0, 6), "SQLite");
  attached_.clear();
  in_transaction_ = false;
  session_ = std::move(session);
}

void TADOConnection::Close() {
  if (session_ == nullptr) return;
  // The order matters: data sets are closed and their statements released while the session still
  // exists, because the statements were prepared on it. Prepared queries keep their statement
  // across a Close of their own, hence the separate release.
  CloseDataSets();
  for (TADOQuery* query : queries_) query->ReleaseStatement();
  if (in_transaction_) {
    // Cleared before the rollback, so a failing rollback doesn't leave the flag set for the next
    // session.
    in_transaction_ = false;
    try {
      session_->Rollback();
    } catch (const Exception&) {
      // The session goes away next; the engine drops the transaction then.
    }
  }
  session_.reset();
  dbms_name_.clear();
  attached_.clear();
}

int TADOConnection::BeginTrans() {
  Open();
  if (in_transaction_) throw EDatabaseError("A transaction is already open on this connection");
  session_->Begin();
  // Set after Begin has succeeded; if Begin raises, the connection is not taken to be in a
  // transaction.
  in_transaction_ = true;
  return 1;
}

void TADOConnection::CommitTrans() {
  if (!in_transaction_ || session_ == nullptr) throw EDatabaseError("No transaction is open on this connection");
  // If the commit raises, the flag stays set, so the caller can still call RollbackTrans.
  session_->Commit();
  in_transaction_ = false;
}

void TADOConnection::RollbackTrans() {
  if (!in_transaction_ || session_ == nullptr) throw EDatabaseError("No transaction is open on this connection");
  // Unlike in CommitTrans, the flag goes first: after a failed rollback the connection no longer
  // counts as being in a transaction, and a second RollbackTrans raises.
  in_transaction_ = false;
  session_->Rollback();
}

void TADOConnection::CloseDataSets() {
  // Closing never detaches, so the list stays as it is.
  for (TADOQuery* query : queries_) query->Close();
}

void TADOConnection::Attach(TADOQuery* query) { queries_.push_back(query); }

void TADOConnection::Detach(TADOQuery* query) {
  queries_.erase(std::remove(queries_.begin(), queries_.end(), query), queries_.end());
}

std::unique_ptr<db::Statement> TADOConnection::Prepare(const std::string& sql, const TReadPolicy* policy) {
  // Connecting comes first because the dialect is chosen by dbms_name_, which is empty until then.
  Open();
  // The Transact-SQL of the library, rewritten for the engine's dialect
  // (platform/drivers/Sql.h); other engines run it as it is written.
  const db::DialectRules* dialect = db::DialectFor(dbms_name_);
  if (dialect == nullptr) return session_->Prepare(codepage::ToUtf8(sql), policy);
  // The rewrite reads the text by the code page's characters.
  if (!SHIFT_FAST(LastRewrite) || rewritten_.dialect != dialect || rewritten_.sql != sql || rewritten_.codepage != codepage::SystemCodePage()) {
    // Marks the remembered rewrite as invalid while it is replaced. The dialect is set again as
    // the last step, so an exception in between can't leave a half-filled entry that a later call
    // would match.
    rewritten_.dialect = nullptr;
    std::vector<std::string> names;
    std::string utf8 = codepage::ToUtf8(db::RewriteSql(sql, *dialect, &names));
    rewritten_.sql = sql;
    rewritten_.utf8 = std::move(utf8);
    rewritten_.databases = std::move(names);
    rewritten_.codepage = codepage::SystemCodePage();
    rewritten_.dialect = dialect;
  }
  const std::vector<std::string>& databases = rewritten_.databases;
  // This runs for a remembered rewrite as well: the policy may differ from the last call's, and a
  // reconnect empties attached_.
  for (const std::string& name : databases) {
    // Tested before anything is attached. With an empty policy database, a statement that names
    // any company database is refused.
    if (policy != nullptr && !db::SameText(name, policy->database)) {
      const std::string message = "The statement is refused: it names the database " + name;
      throw EDatabaseError(message, {{0, message}}, EDatabaseError::kRefused);
    }
    // An engine that can attach gets the company file now, since the statement wouldn't compile
    // without it. For the others the name is just checked and the rewritten text is left to reach
    // the database.
    if (dialect->attach_databases) {
      AttachCompanyDatabase(name);
    } else if (!db::IsPlainIdentifier(name)) {
      throw EDatabaseError("Invalid database name '" + name + "': a company database name is a plain identifier");
    }
  }
  return session_->Prepare(rewritten_.utf8, policy);
}

void TADOConnection::AttachCompanyDatabase(const std::string& name) {
  for (const std::string& known : attached_)
    if (db::SameText(known, name)) return;
  if (!db::IsPlainIdentifier(name))
    throw EDatabaseError("Invalid database name '" + name + "': a company database name is a plain identifier");
  // The company file lies beside the main database file.
  std::string main_file;
  {
    std::unique_ptr<db::Statement> list = session_->Prepare("PRAGMA database_list", nullptr);
    for (bool row = list->Execute(); row; row = list->Fetch()) {
      std::string_view schema, file;
      if (!list->GetText(1, &schema) || schema != "main") continue;
      if (list->GetText(2, &file)) main_file = std::string(file);
    }
    list->Reset();
  }
  // SQLite reports an empty file name for an in-memory or temporary database, which has no folder
  // to look in.
  if (main_file.empty()) throw EDatabaseError("Cannot attach the database " + name + ": the main database has no file");
  size_t slash = main_file.rfind('/');
  // "/data/master.db" gives the folder "/data/", and the company CO01 then the file
  // "/data/CO01.db". Without a slash the folder is empty and the name is relative.
  std::string folder = slash == std::string::npos ? std::string() : main_file.substr(0, slash + 1);
  std::string file = folder + name + ".db";
  try {
    session_->Run("ATTACH DATABASE ? AS ?", {TVariant(FileUri(file)), TVariant(name)});
  } catch (const EDatabaseError& e) {
    // The new message adds the database and the file, while the driver's diagnostics and the
    // failure kind are passed on so that callers can still tell failures apart.
    throw EDatabaseError("Cannot open the database " + name + " (" + codepage::FromUtf8(file) + "): " + e.Message(),
                         e.Errors(), e.FailureKind());
  }
  // Recorded once ATTACH has succeeded, so a failed one is tried again at the next use. It
  // precedes the settings because the database is attached whether or not they take.
  attached_.push_back(name);
  // The settings of every database of a SQLite connection (Database.h);
  // the database serves as well without them.
  const std::string schema = "\"" + name + "\".";
  try {
    // A negative cache_size is read by SQLite as KiB rather than pages: 16 * 1024 gives -16384, a
    // cache of 16 MiB.
    session_->Run("PRAGMA " + schema + "cache_size = -" + std::to_string(kSqlitePageCacheKiB), {});
    session_->Run("PRAGMA " + schema + "mmap_size = " + std::to_string(kSqliteMmapBytes), {});
  } catch (const EDatabaseError&) {
  }
}

// ---------------------------------------------------------------- TParameters

TParameter& TParameters::Items(int index) {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)];
}

TParameter* TParameters::FindParam(std::string_view name) {
  // A linear search. The pointer returned refers into the list and is no longer valid once
  // SetSQLText rebuilds it.
  for (TParameter& p : items_)
    if (db::SameText(p.Name(), name)) return &p;
  return nullptr;
}

TParameter& TParameters::ParamByName(std::string_view name) {
  TParameter* p = FindParam(name);
  if (p == nullptr) throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
  return *p;
}

// ---------------------------------------------------------------- TADOQuery

TADOQuery::TADOQuery(TADOConnection* connection) : connection_(connection) {
  // Registering lets the connection close this query and release its statement before its session
  // ends.
  if (connection_ != nullptr) connection_->Attach(this);
}

TADOQuery::~TADOQuery() {
  // Called here and not left to the base destructor, where a virtual call no longer reaches this
  // class's DoClose. The statement is released before detaching, while the connection still knows
  // this query.
  Close();
  ReleaseStatement();
  if (connection_ != nullptr) connection_->Detach(this);
}

void TADOQuery::SetConnection(TADOConnection* connection) {
  if (connection == connection_) return;
  Close();
  ReleaseStatement();
  if (connection_ != nullptr) connection_->Detach(this);
  connection_ = connection;
  if (connection_ != nullptr) connection_->Attach(this);
}

void TADOQuery::SetSQLText(std::string_view text) {
  Close();
  ReleaseStatement();
  // The markers are found by the code page's characters.
  if (read_text_.text != text || read_text_.codepage != codepage::SystemCodePage()) {
    // Emptied first and set again near the end, so that if the scan raises, a later non-empty text
    // isn't taken for one already read.
    read_text_.text.clear();
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
      size_t end = text.find_first_of("\r\n", i);
      if (end == std::string_view::npos) {
        lines.emplace_back(text.substr(i));
        break;
      }
      lines.emplace_back(text.substr(i, end - i));
      i = end + 1;
      // CR LF counts as one line end, a lone CR or LF as one each. "a\r\nb\n" gives the lines "a"
      // and "b"; "a\n\nb" gives "a", "" and "b". A line end that closes the text adds no empty
      // line.
      if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
    sql_lines_ = std::move(lines);
    read_text_.names.clear();
    // SQLText() joins sql_lines_, so the lines must be in place by now. The driver thus gets the
    // text with CR LF after each line, whatever line ends it came with.
    read_text_.driver_sql = db::ReplaceParameterMarkers(SQLText(), &read_text_.names);
    read_text_.lines = sql_lines_;
    read_text_.text = std::string(text);
    read_text_.codepage = codepage::SystemCodePage();
  } else {
    sql_lines_ = read_text_.lines;
  }
  driver_sql_ = read_text_.driver_sql;
  const std::vector<std::string>& names = read_text_.names;
  // Rebuilt even when the same text is set again, so earlier parameter values are gone and all
  // start as null.
  parameters_.items_.clear();
  markers_.clear();
  markers_.reserve(names.size());
  // One parameter per name, ASCII case ignored; hashed, so that a text of
  // many markers costs no more than its length.
  std::unordered_map<std::string, int> index_of;
  for (const std::string& name : names) {
    // Count() is the index the new parameter is about to get. Markers Id, From and ID give two
    // parameters, "Id" and "From", and markers_ becomes 0, 1, 0; the first spelling is the one
    // kept.
    auto [it, added] = index_of.try_emplace(LowerAscii(name), parameters_.Count());
    if (added) parameters_.items_.emplace_back(name);
    markers_.push_back(it->second);
  }
}

std::string TADOQuery::SQLText() const {
  std::string text;
  for (const std::string& line : sql_lines_) text.append(line).append("\r\n");
  return text;
}

void TADOQuery::SetPrepared(bool prepared) {
  // Switching on compiles nothing by itself: the next run does, and FinishRun then keeps the
  // statement.
  if (!prepared) ReleaseStatement();
  prepared_ = prepared;
}

void TADOQuery::ReleaseStatement() { statement_.reset(); }

void TADOQuery::SetReadPolicy(const TReadPolicy* policy) {
  if (policy == read_policy_) return;
  // A statement compiled under another policy is not reused.
  ReleaseStatement();
  read_policy_ = policy;
}

bool TADOQuery::Run() {
  if (connection_ == nullptr) throw EDatabaseError("Missing Connection or ConnectionString");
  // Refused before the statement is compiled or the connection opened.
  if (read_policy_ != nullptr && !markers_.empty()) {
    const std::string message = "The statement is refused: it holds parameter markers";
    throw EDatabaseError(message, {{0, message}}, EDatabaseError::kRefused);
  }
  // A statement still here was kept by a prepared query. Changing the text, the connection or the
  // policy has released any older one.
  if (statement_ == nullptr) statement_ = connection_->Prepare(driver_sql_, read_policy_);
  // The deadline covers this execution and the reading of all its rows.
  statement_->SetTimeout(connection_->CommandTimeout());
  // Bound once per marker, not per parameter, so a name used twice has its value bound at both
  // places. Indexes count from 0.
  for (size_t i = 0; i < markers_.size(); ++i) {
    const TVariant& value = parameters_.items_[static_cast<size_t>(markers_[i])].Value();
    if (value.kind() == TVariant::vkText && !codepage::IsAscii(value.AsText()))
      statement_->Bind(static_cast<int>(i), TVariant(codepage::ToUtf8(value.AsText())));
    else
      statement_->Bind(static_cast<int>(i), value);
  }
  return statement_->Execute();
}

void TADOQuery::FinishRun() {
  // The statement is null when compiling it failed. Resetting ends the run, so a kept statement
  // can be bound and executed again.
  if (statement_ != nullptr) statement_->Reset();
  if (!prepared_) ReleaseStatement();
}

int64_t TADOQuery::ExecSQL() {
  // The scope finishes the run on every way out, including an exception.
  RunScope scope{this};
  if (connection_ == nullptr) throw EDatabaseError("Missing Connection or ConnectionString");
  // The rows a statement returns are read and dropped.
  for (bool row = Run(); row; row = statement_->Fetch()) {
  }
  // Read before `scope` is destroyed, which happens after the return value is made; by then the
  // statement is reset and perhaps released.
  return statement_->RowsAffected();
}

void TADOQuery::OpenRows(const std::function<void()>& on_fields, const std::function<void()>& on_record) {
  OpenCalling(on_fields, &on_record, nullptr);
}

void TADOQuery::ReadRows(const std::function<void()>& on_fields,
                         const std::function<void(const TQueryRow&)>& on_row) {
  OpenCalling(on_fields, nullptr, &on_row);
}

void TADOQuery::OpenCalling(const std::function<void()>& on_fields, const std::function<void()>* on_record,
                            const std::function<void(const TQueryRow&)>* on_row) {
  // On an open query neither the fields nor the row callback is called.
  if (Active()) return;
  struct Calls {
    TADOQuery* query;
    // The members point at the caller's functions, which need not outlive this call. The
    // destructor clears them also when Open raises, so a later plain Open can't call them.
    ~Calls() {
      query->on_fields_ = query->on_record_ = nullptr;
      query->on_row_ = nullptr;
    }
  } calls{this};
  on_fields_ = &on_fields;
  on_record_ = on_record;
  on_row_ = on_row;
  Open();
}

void TADOQuery::DoOpen() {
  if (execute_options_ & eoExecuteNoRecords)
    throw EDatabaseError("A query with the execute-no-records option cannot be opened");
  RunScope scope{this};
  if (connection_ == nullptr) throw EDatabaseError("Missing Connection or ConnectionString");
  // Columns are looked at after the run, because a column without a known declared type takes its
  // kind from the first row's value.
  bool row = Run();  // on the first row, if any
  db::Statement& statement = *statement_;
  const std::vector<db::Column>& columns = statement.Columns();
  if (columns.empty()) throw EDatabaseError("The statement does not return a result set");
  ClearFields();
  // A name already taken (ASCII case ignored) gets the first free "_1",
  // "_2", ... suffix. The names taken and, for each name, the next suffix to
  // try are hashed: names are only added here, so every suffix below the
  // next one is taken already.
  std::unordered_set<std::string> taken;
  // Columns Name, NAME and name become "Name", "NAME_1" and "name_2": the counter is shared by
  // lower-case name. If a suffixed name is already a column, as in A, A_1, a, the loop moves on
  // and the third becomes "a_2".
  std::unordered_map<std::string, int> next_suffix;
  taken.reserve(columns.size() * 2);
  for (size_t i = 0; i < columns.size(); ++i) {
    std::string name = codepage::FromUtf8(columns[i].name);
    // An unnamed third column becomes "Column3"; such a name goes through the same duplicate
    // check.
    if (name.empty()) name = "Column" + std::to_string(i + 1);
    std::string unique = name;
    std::string key = LowerAscii(unique);
    if (taken.count(key) != 0) {
      const std::string base = LowerAscii(name);
      int& n = next_suffix.try_emplace(base, 1).first->second;
      do {
        unique = name + "_" + std::to_string(n++);
        key = LowerAscii(unique);
      } while (taken.count(key) != 0);
    }
    taken.insert(std::move(key));
    AddField(unique, columns[i].kind, columns[i].size);
  }
  // Must follow the last AddField, since the row layout is made from the fields defined by now,
  // and precede the first record.
  BeginRecords();
  if (on_fields_ != nullptr) (*on_fields_)();
  const int count = FieldCount();
  std::vector<TQueryRow::Cell> cells(static_cast<size_t>(count));
  for (int c = 0; c < count; ++c) {
    TQueryRow::Cell& cell = cells[static_cast<size_t>(c)];
    cell.kind = Fields(c).Kind();
    cell.storage = StorageOf(cell.kind);
    // Covers fkDate and fkTime too, as both descend from fkDateTime.
    cell.date = cell.storage == CellStorage::kFloat && FieldKindIsA(cell.kind, fkDateTime);
    // fkMemo is named outright because it descends from fkBlob. Blobs and bytes stay false here
    // and are read unconverted.
    cell.text = cell.kind == fkString || cell.kind == fkWideString || cell.kind == fkMemo;
  }
  const bool utf8 = SystemIsUtf8();
  std::string converted;
  const std::function<void()>* on_record = on_record_;
  const std::function<void(const TQueryRow&)>* on_row = on_row_;
  // Rows handed to `on_row` are read in place where the driver allows it,
  // else they stand in the one record first.
  const bool in_place = on_row != nullptr && statement.CellsReadAgain();
  // Holds references to `cells` and to this query, so it is valid during this call alone. A null
  // statement makes it read from the one record.
  const TQueryRow row_view(in_place ? &statement : nullptr, *this, cells, utf8);
  // Declared out here because on_record may point at it until the loop ends. It lets a row
  // callback use the same one-record path as OpenRows when cells can't be read twice.
  std::function<void()> on_only_record;
  if (on_row != nullptr && !in_place) on_only_record = [&] { (*on_row)(row_view); };
  if (on_record == nullptr && on_row != nullptr) on_record = &on_only_record;
  // What the kept records hold, counted before each is stored.
  constexpr size_t kCellBytes = 16;
  // Applies when the records are kept; with either callback the budget is 0 and nothing is
  // counted.
  const size_t budget = on_record == nullptr && on_row == nullptr ? record_budget_ : 0;
  size_t held = 0;
  auto hold = [&](size_t bytes) {
    // Reaching the budget exactly is allowed. With a budget of 1000, 10 columns and 40 text bytes
    // a row, each row counts 160 + 40 = 200: five rows fit, and the sixth raises on its cells,
    // before its record is made.
    held += bytes;
    if (budget == 0 || held <= budget) return;
    if (over_record_budget_) over_record_budget_();
    throw EDatabaseError("The rows are larger than the memory the query may hold");
  };
  for (; row; row = statement.Fetch()) {
    if (in_place) {
      (*on_row)(row_view);
      continue;
    }
    // Rows handed out one at a time all live in the one record.
    if (budget != 0) hold(kCellBytes * static_cast<size_t>(count));
    // Either way the record starts with all cells null, so a null cell needs no store below.
    size_t record = on_record != nullptr ? OnlyRecord() : NewRecord();
    for (int c = 0; c < count; ++c) {
      const TQueryRow::Cell& cell = cells[static_cast<size_t>(c)];
      switch (cell.storage) {
        case CellStorage::kInt: {
          int64_t v = 0;
          if (ReadIntCell(statement, c, cell, &v)) StoreInt(record, c, v);
          break;
        }
        case CellStorage::kFloat: {
          double v = 0;
          if (ReadFloatCell(statement, c, cell, &v)) StoreFloat(record, c, v);
          break;
        }
        case CellStorage::kText: {
          std::string_view v;
          bool stable = false;
          // This leaves the switch, not the loop: the cell stays null and the next column is read.
          if (!ReadTextCell(statement, c, cell, utf8, converted, &v, &stable)) break;
          // Counted before the bytes are copied, so a single huge text is refused before it is
          // stored.
          if (budget != 0) hold(v.size());
          StoreBytes(record, c, v);
          break;
        }
        case CellStorage::kNone: break;
      }
    }
    if (on_record != nullptr) VisitOnlyRecord(*on_record);
  }
  // The set is left open without records.
  if (on_record != nullptr) BeginRecords();
}

// The fields come from the statement's columns and are made anew by each open.
void TADOQuery::DoClose() { ClearFields(); }

}  // namespace shift
