/*
 * Opens the driver session that a connection string asks for. Connect calls OpenSession, which
 * parses the string, picks the driver by its kind and hands it the text or items in its own form;
 * Connect then makes sure that an EDatabaseError from there carries the kind kConnection.
 * Session::Run is built on the virtual Prepare, so it works the same for each driver.
 */
#include "platform/drivers/Driver.h"

#include <cstdlib>

#include "platform/CodePage.h"
#include "platform/drivers/ConnectionString.h"
#include "platform/drivers/odbc/Backend.h"
#include "platform/drivers/postgres/Backend.h"
#include "platform/drivers/sqlite/Backend.h"

namespace shift::db {

// Values bind by position, the first to marker 0. If a call throws, Reset is skipped and the
// statement is destroyed with its pointer.
void Session::Run(const std::string& utf8_sql, const std::vector<TVariant>& values) {
  std::unique_ptr<Statement> statement = Prepare(utf8_sql, nullptr);
  for (size_t i = 0; i < values.size(); ++i) statement->Bind(static_cast<int>(i), values[i]);
  statement->Execute();
  statement->Reset();
}

namespace {

// `db\main.db` under `/srv/app` gives `/srv/app/db/main.db`. Backslashes are turned first, so a
// path with a leading one counts as absolute.
std::string ResolveDataSource(std::string path, const std::string& base_folder) {
  for (char& c : path)
    if (c == '\\') c = '/';
  bool absolute = !path.empty() && path[0] == '/';
  bool uri = path.compare(0, 5, "file:") == 0;
  if (!absolute && !uri && !base_folder.empty()) {
    std::string base = base_folder;
    for (char& c : base)
      if (c == '\\') c = '/';
    if (base.back() != '/') base.push_back('/');
    path = base + path;
  }
  return path;
}

}  // namespace

namespace {

std::unique_ptr<Session> OpenSession(const std::string& connection_string, const std::string& base_folder,
                                     const ConnectOptions& options) {
  std::vector<ConnectionItem> items = ParseConnectionString(connection_string);
  switch (KindOfConnectionString(items)) {
    case DriverKind::kNone:
      throw EDatabaseError("Missing connection string");
    case DriverKind::kUnknownProvider:
      throw EDatabaseError("Provider not supported: " + FindConnectionItem(items, "Provider"));
    case DriverKind::kSqlite: {
      std::string source = FindConnectionItem(items, "Data Source");
      if (source.empty()) throw EDatabaseError("Missing Data Source in the connection string");
      return std::make_unique<sqlite::SqliteSession>(codepage::ToUtf8(ResolveDataSource(source, base_folder)));
    }
    case DriverKind::kPostgres:
      return std::make_unique<postgres::PgSession>(LibpqItems(connection_string), options);
    case DriverKind::kOdbc: {
      const char* driver = std::getenv("SHIFT_ODBC_DRIVER");
      // An unset and an empty variable both fall back to FreeTDS. The driver name matters only for
      // OLE DB strings, as DSN and Driver strings pass through unchanged.
      std::string odbc = OdbcConnectionString(connection_string, driver != nullptr && *driver ? driver : "FreeTDS");
      return std::make_unique<odbc::OdbcSession>(codepage::ToUtf8(odbc), options);
    }
  }
  throw EDatabaseError("Missing connection string");
}

}  // namespace

std::unique_ptr<Session> Connect(const std::string& connection_string, const std::string& base_folder,
                                 const ConnectOptions& options) {
  try {
    return OpenSession(connection_string, base_folder, options);
  } catch (const EDatabaseError& e) {
    // Whatever kept the session from being made, it is the connection that
    // failed.
    if (e.FailureKind() == EDatabaseError::kConnection) throw;
    // Message and diagnostics are kept and only the kind changes. Exceptions of other types pass
    // through untouched.
    throw EDatabaseError(e.Message(), e.Errors(), EDatabaseError::kConnection);
  }
}

}  // namespace shift::db
