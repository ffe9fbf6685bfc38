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

namespace shift::db {

// Replaces every ":name" marker by "?" and appends the name of each marker,
// in order, to `names`. "::" stays as it is. Names hold ASCII letters,
// digits, "_" and double-byte characters.
std::string ReplaceParameterMarkers(std::string_view sql, std::vector<std::string>* names);

// The Transact-SQL -> SQLite rewrite: "DB..TABLE" -> "DB".TABLE (DB is then
// appended to `databases` once, as written), "##name" -> "##name" in double
// quotes, and the comma before the closing parenthesis of a CREATE TABLE
// column list dropped. A database part that is not a plain identifier is
// appended as it is and left unquoted; the caller must refuse it.
std::string RewriteForSqlite(std::string_view sql, std::vector<std::string>* databases);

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
