// The interface between the database layer (platform/Database.h) and its
// drivers. Each driver folder (sqlite/, odbc/, postgres/) holds the same files:
//   Backend.h     the driver's session and statement classes
//   Session.cc    connecting, transactions, the product name
//   Statement.cc  preparing, binding, running and reading rows
//   Error.cc      turning the engine's diagnostics into EDatabaseError
// Nothing outside the driver folders includes an engine header.
//
// Texts crossing this interface (SQL, parameter texts, cell texts) are UTF-8;
// the database layer converts them from and to the system code page.
// Every failure raises EDatabaseError with the engine's message (converted to
// the system code page) and its diagnostics, and with the kind of the failure
// (platform/Error.h): kConnection when the connection itself is broken,
// kDeadline when the statement ran over its timeout, kRefused when it breaks
// its read policy, kStatement for everything else.
#ifndef SHIFT_PLATFORM_DRIVERS_DRIVER_H_
#define SHIFT_PLATFORM_DRIVERS_DRIVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Database.h"
#include "platform/Variant.h"

namespace shift::db {

struct Column {
  std::string name;  // UTF-8
  TFieldKind kind = fkString;
  int size = 0;
};

class Statement {
 public:
  virtual ~Statement() = default;
  // Binds marker `index` (0-based, counted over the whole text). Texts are
  // UTF-8; a date-time is bound as the database expects it. Bindings stay
  // until replaced; markers never bound are null.
  virtual void Bind(int index, const TVariant& value) = 0;
  // Runs the statement with the current bindings and moves to its first row.
  // Returns false when there is no row. A statement may be run again after
  // Reset.
  virtual bool Execute() = 0;
  // The result columns, known after Execute (kinds of untyped columns are
  // taken from the first row).
  virtual const std::vector<Column>& Columns() = 0;
  // Moves to the next row; false at the end.
  virtual bool Fetch() = 0;
  // Cell readers of the current row; false for null. The text view stays
  // valid until the next call on this statement.
  virtual bool GetInt(int column, int64_t* value) = 0;
  virtual bool GetFloat(int column, double* value) = 0;
  virtual bool GetText(int column, std::string_view* utf8) = 0;
  virtual bool GetBytes(int column, std::string_view* bytes) = 0;
  virtual bool GetDateTime(int column, TDateTime* value) = 0;
  // For an engine that gives date-times as text: true with the cell's text
  // when GetDateTime would read the value from that text (with
  // ColumnDateTime); false for null and for every other cell, which only
  // GetDateTime reads.
  virtual bool GetDateTimeText(int /*column*/, std::string_view* /*utf8*/) { return false; }
  // True when the cells of the current row may be read in any order and
  // more than once; false when each is read once, in column order.
  virtual bool CellsReadAgain() const { return true; }
  // Rows inserted, changed or deleted by the last Execute and the reading of
  // its rows.
  virtual int64_t RowsAffected() = 0;
  // Ends the current execution (the rows not read are dropped) so that the
  // statement can run again.
  virtual void Reset() = 0;
  // The deadline of the runs that follow, in seconds (0: none): it starts
  // with each Execute and covers the Fetch calls after it. A run over it
  // fails with kDeadline; the statement and its session stay usable.
  virtual void SetTimeout(int seconds) = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // Compiles one statement. With a `policy` (a statement built from request
  // text; it must outlive the statement) the statement may hold no
  // parameter markers and may do only what the policy allows (see
  // TReadPolicy); a statement that breaks it fails with kRefused, here or
  // when it runs. Null: a statement of the library itself.
  virtual std::unique_ptr<Statement> Prepare(const std::string& utf8_sql, const TReadPolicy* policy) = 0;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // The product name of the database ("SQLite" for SQLite).
  virtual std::string DbmsName() = 0;
  // Runs a statement of the library that only needs its bindings and no
  // rows.
  void Run(const std::string& utf8_sql, const std::vector<TVariant>& values);
};

// How a session may be made.
struct ConnectOptions {
  // PostgreSQL: a login that is a superuser or bypasses row-level security
  // may serve. Unsafe: such a login reads files and every schema through
  // functions and catalogs the read policy does not know. Without it such a
  // login fails to connect with a message that names the problem.
  bool allow_privileged_login = false;
};

// Connects with an ADO-style connection string (system code page): "Provider=
// SQLite" opens the SQLite driver; "Provider=PostgreSQL" the PostgreSQL
// driver over libpq (Server, Port, Database, UID, PWD; see LibpqItems in
// ConnectionString.h); "DSN=", "Driver=" and the SQL Server OLE DB providers
// open the ODBC driver. `base_folder` resolves a relative SQLite
// Data Source. Raises EDatabaseError of kind kConnection when it cannot
// connect, for an empty string or an unknown provider too.
std::unique_ptr<Session> Connect(const std::string& connection_string,
                                 const std::string& base_folder, const ConnectOptions& options = {});

}  // namespace shift::db

#endif  // SHIFT_PLATFORM_DRIVERS_DRIVER_H_
