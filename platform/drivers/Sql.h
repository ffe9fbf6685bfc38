// SQL text helpers shared by the database layer and both drivers: the
// parameter markers, the SQLite dialect rewrite, the declared column types
// and the date-time texts of SQLite. All of them work on byte strings in the
// system code page and never look inside string literals ('...'), quoted
// identifiers ("...", [...], `...`) or comments (-- and /* */); a
// double-byte character is never split.
#ifndef SHIFT_PLATFORM_DRIVERS_SQL_H_
#define SHIFT_PLATFORM_DRIVERS_SQL_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/Database.h"
#include "platform/FastPath.h"

namespace shift::db {

// When sql[i] opens a string literal ('...'), a quoted identifier ("...",
// [...], `...`, the closing mark written twice standing for itself) or a
// comment (-- up to and with the line break, /* */), the index right after
// it (the end of the text when it is not closed); otherwise i.
size_t SkipOpaqueAt(std::string_view sql, size_t i);
inline size_t SkipOpaque(std::string_view sql, size_t i) {
  // Most bytes open nothing: answered without a call.
  if (SHIFT_FAST(InlineSkipOpaque)) {
    const char c = sql[i];
    if (c != '\'' && c != '"' && c != '`' && c != '[' && c != '-' && c != '/') return i;
  }
  return SkipOpaqueAt(sql, i);
}

// Replaces every ":name" marker by "?" and appends the name of each marker,
// in order, to `names`. "::" stays as it is. Names hold ASCII letters,
// digits, "_" and double-byte characters.
std::string ReplaceParameterMarkers(std::string_view sql, std::vector<std::string>* names);

// A T-SQL column type and what another engine calls it.
struct TypeRename {
  const char* tsql;     // lower case
  const char* replacement;
  bool drops_size;      // "(n)" after the type goes too
};

// How the Transact-SQL of the library is rewritten for one engine. Every
// rule applies outside string literals, quoted identifiers and comments.
struct DialectRules {
  const char* name;
  // The start of the DBMS name that selects the rules (ASCII case ignored).
  const char* dbms_prefix;
  // "DB..TABLE" -> "DB".TABLE: on SQLite DB is an attached database file, on
  // PostgreSQL a schema of the connection's database.
  bool quote_database = true;
  // The databases a statement names are attached on first use (SQLite).
  bool attach_databases = false;
  // "##name" -> "##name" in double quotes.
  bool quote_temp_names = true;
  // "create table ##name" -> "create temp table ..." (a session temporary
  // table).
  bool session_temp_tables = false;
  // The comma before the closing parenthesis of a CREATE TABLE column list
  // is dropped.
  bool drop_trailing_comma = true;
  // Column types of CREATE TABLE column lists renamed; null-terminated, or
  // null for none.
  const TypeRename* types = nullptr;
  // Result column names reported in lower case are given back the spelling
  // of the statement's text (PostgreSQL folds unquoted names to lower case).
  bool restore_name_case = false;
  // "like 'pattern'" (and "ilike") gets "escape ''" after the pattern when
  // the comparison ends there (a ")", "and", "or" or the end of the text
  // follows): a backslash in the pattern is then a plain character, as on
  // SQLite and SQL Server, where LIKE has no escape character unless one is
  // named.
  bool like_escape_none = false;
  // The items of the statement's own ORDER BY (outside parentheses) sort
  // nulls as SQLite and SQL Server do: first when ascending, last when
  // descending ("nulls first" / "nulls last" after each item that names no
  // placement of its own).
  bool nulls_as_sqlite = false;
  // "in ()" (an empty list, which SQLite reads as no value) -> "in (select
  // null where false)": IN is false and NOT IN true for every row, as on
  // SQLite.
  bool empty_in_list = false;
  // N'...' (a national character literal, which the engine does not read)
  // -> '...': the same text.
  bool drop_national_prefix = false;
};

// The rules of the engine whose DBMS name is `dbms_name` ("SQLite...",
// "PostgreSQL"), or null when the statements run as they are written.
const DialectRules* DialectFor(std::string_view dbms_name);
const DialectRules& SqliteDialect();
const DialectRules& PostgresDialect();

// The rewrite of `rules`. Each database named "DB..TABLE" is appended to
// `databases` once, as written. A database part that is not a plain
// identifier is appended as it is and left unquoted; the caller must refuse
// it.
std::string RewriteSql(std::string_view sql, const DialectRules& rules, std::vector<std::string>* databases);

// The Transact-SQL -> SQLite rewrite: "DB..TABLE" -> "DB".TABLE, "##name"
// -> "##name" in double quotes, and the comma before the closing
// parenthesis of a CREATE TABLE column list dropped.
std::string RewriteForSqlite(std::string_view sql, std::vector<std::string>* databases);

// The spelling of `name` in the text of `sql`: the first word outside
// literals, quoted identifiers and comments equal to it with ASCII case
// ignored inside parentheses (the query a column of the outer select comes
// from spells it as its table does, which is SQLite's name of the column),
// else the first such word anywhere, or `name` itself when there is none.
std::string SpellingInStatement(std::string_view sql, std::string_view name);

// ASCII letter or "_" first, then ASCII letters, digits and "_".
bool IsPlainIdentifier(std::string_view name);

// The field kind and size of a declared column type (see the table in
// platform/Database.h). False when the type is not in the table; `kind` and
// `size` are then unchanged.
bool KindOfDeclaredType(std::string_view declared, TFieldKind* kind, int* size);

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fff]]" (also with "T"), or
// "HH:MM[:SS[.fff]]"; blanks around are allowed. False when the text is none
// of them or names a date that does not exist.
bool ParseIsoDateTime(std::string_view text, TDateTime* value);
// The text (UTF-8) of a date-time column as the drivers read it: false when
// it is blank (no value), else its ParseIsoDateTime; any other text raises
// EDatabaseError naming the text and the column `utf8_column`.
bool ColumnDateTime(std::string_view text, std::string_view utf8_column, TDateTime* value);
// "YYYY-MM-DD HH:MM:SS", with ".fff" when the milliseconds are not zero.
std::string FormatIsoDateTime(TDateTime value);
// The calendar arithmetic behind them (proleptic Gregorian calendar; a
// negative value counts days back from 30 December 1899, its fraction still
// being the time of day).
TDateTime DateTimeFromParts(int year, int month, int day, int hour, int minute, int second,
                            int millisecond);
void DateTimeToParts(TDateTime value, int* year, int* month, int* day, int* hour, int* minute,
                     int* second, int* millisecond);

// ASCII case-insensitive equality.
bool SameText(std::string_view a, std::string_view b);

}  // namespace shift::db

#endif  // SHIFT_PLATFORM_DRIVERS_SQL_H_
