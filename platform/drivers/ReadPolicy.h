// What a request statement may do, written once for every engine that
// judges one (see TReadPolicy in platform/Database.h for the tables and the
// database a statement may read):
//   - SQLite judges through its authorizer (sqlite/Session.cc): it may
//     select, read the policy's tables of the policy's database and call
//     the functions of its list below;
//   - PostgreSQL statements are parsed with PostgreSQL's own grammar
//     (odbc/PostgresJudge.cc) and their tree walked: one select (set
//     operations of selects too), every relation a table of the policy,
//     every node of a kind of the list below, every function of its list,
//     every type and operator of theirs.
// The engines name the same functions differently: each has its list, and
// each list holds the plain scalar, aggregate and date-time functions only.
// Left out everywhere: functions of unbounded work from a small text
// (printf, format, repeat, lpad, rpad), random values, functions that tell
// about the session, the server, other statements or other sessions, that
// lock, read files, read catalogs or build XML, and every function of an
// extension.
#ifndef SHIFT_PLATFORM_DRIVERS_READPOLICY_H_
#define SHIFT_PLATFORM_DRIVERS_READPOLICY_H_

#include <span>
#include <string>
#include <string_view>

#include "platform/Database.h"

namespace shift::db::policy {

struct EnginePolicy {
  const char* engine;
  // Function names, ASCII lower case.
  std::span<const std::string_view> functions;
  // PostgreSQL: the parse tree's node kinds a statement may hold (the
  // field names of pg_query's Node), the types it may cast to and the
  // operators it may use; empty for SQLite, whose authorizer is asked only
  // about reads and function calls.
  std::span<const std::string_view> node_kinds;
  std::span<const std::string_view> types;
  std::span<const std::string_view> operators;
};

const EnginePolicy& Sqlite();
const EnginePolicy& Postgres();

// `name` (ASCII case ignored) is in `list`.
bool Allows(std::span<const std::string_view> list, std::string_view name);

// The PostgreSQL judge (odbc/PostgresJudge.cc): empty when `utf8_sql`, read
// by PostgreSQL's grammar, is one select that does only what `policy` and
// the PostgreSQL list allow; otherwise why not ("it calls the function
// pg_catalog.pg_sleep"). A text the grammar cannot read is refused.
// Schema and table names compare with ASCII case ignored, as the SQLite
// authorizer compares them; a relation without a schema is allowed only
// under a policy without a database (the connection's own tables, the
// request's temporary table) or as a WITH query of the statement.
// Verdicts are kept by the text's shape (its constants taken out) and the
// policy, so that requests that differ in their values are judged once.
std::string PostgresViolation(const std::string& utf8_sql, const TReadPolicy& policy);

// What a server driver checks before a text goes anywhere, for the
// library's own statements (`policy` null) and request statements alike:
// no zero byte (drivers stop reading a text there, so what follows would be
// text no check has seen), one statement per text (a ";" outside '...'
// literals followed by more than blanks is a second one, which some
// drivers run), and under a policy no "?" marker outside '...' literals
// and, with `postgres`, the PostgreSQL judge's leave. Every other quoting
// is ignored by these readings, so a ";" or "?" that some reader takes for
// text counts. Raises EDatabaseError, kRefused under a policy, kStatement
// otherwise.
void CheckStatementText(const std::string& utf8_sql, const TReadPolicy* policy, bool postgres);
// Where the statement of a text that CheckStatementText let pass ends: the
// first ";" outside '...' literals (only blanks and ";" follow it), or the
// text's size.
size_t StatementEnd(std::string_view utf8_sql);
// The refusal of a request statement holding parameter markers (kRefused).
[[noreturn]] void RefuseMarkers();

}  // namespace shift::db::policy

#endif  // SHIFT_PLATFORM_DRIVERS_READPOLICY_H_
