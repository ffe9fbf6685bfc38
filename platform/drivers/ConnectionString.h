// ADO-style connection strings: items name=value separated by ";". Names are
// trimmed and compared without regard to ASCII case; a value may be enclosed
// in double or single quotes (the quote doubled inside) to hold a ";".
#ifndef SHIFT_PLATFORM_DRIVERS_CONNECTIONSTRING_H_
#define SHIFT_PLATFORM_DRIVERS_CONNECTIONSTRING_H_

#include <string>
#include <string_view>
#include <vector>

namespace shift::db {

struct ConnectionItem {
  std::string name;
  std::string value;
};

// The items in order; empty items and items without "=" are skipped.
std::vector<ConnectionItem> ParseConnectionString(std::string_view text);
// The value of the first item of that name, or "" when there is none.
std::string FindConnectionItem(const std::vector<ConnectionItem>& items, std::string_view name);

enum class DriverKind { kNone, kSqlite, kOdbc, kPostgres, kUnknownProvider };
// kSqlite for "Provider=SQLite"; kPostgres for "Provider=PostgreSQL"; kOdbc for strings with DSN, Driver or
// FileDSN and for the SQL Server OLE DB providers (SQLOLEDB, SQLNCLI...,
// MSOLEDBSQL...); kNone for a string without items; kUnknownProvider for any
// other provider.
DriverKind KindOfConnectionString(const std::vector<ConnectionItem>& items);

// An ODBC attribute value: as it is when it needs no quoting, otherwise in
// braces with "}" doubled (values holding ";", "{", "}", "=" or leading or
// trailing blanks).
std::string OdbcValue(std::string_view value);

// The ODBC connection string for `text`: DSN/Driver strings unchanged; an
// OLE DB string for SQL Server mapped to Driver=`driver`, Server, Database,
// UID and PWD (other items dropped; "ClientCharset=UTF-8" added for
// FreeTDS).
std::string OdbcConnectionString(std::string_view text, std::string_view driver);

// The libpq connection keywords and values of a "Provider=PostgreSQL"
// string: Server (also Host, Data Source, Address, Addr) -> host, Port ->
// port, Database (also Initial Catalog) -> dbname, UID (also User ID,
// User) -> user, PWD (also Password) -> password, SSLMode -> sslmode; the
// first item found wins, other items are dropped. Each value goes to libpq
// as one value: no item can add a keyword of its own.
std::vector<ConnectionItem> LibpqItems(std::string_view text);

}  // namespace shift::db

#endif  // SHIFT_PLATFORM_DRIVERS_CONNECTIONSTRING_H_
