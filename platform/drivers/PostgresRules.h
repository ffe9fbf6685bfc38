// What every PostgreSQL session of the library does, whichever driver
// carries it (odbc/ through psqlODBC, postgres/ through libpq): the texts
// it sends to set a session up, to bracket a request statement and to put
// the session back afterwards, and how the answers are judged. The drivers
// decide only how the texts travel (one at a time, or several in one
// round trip).
#ifndef SHIFT_PLATFORM_DRIVERS_POSTGRESRULES_H_
#define SHIFT_PLATFORM_DRIVERS_POSTGRESRULES_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace shift::db::pg {

// The kind of a failure of one diagnostic (SQLSTATE and message): class 08,
// the server's shutdown states 57P01-57P03 and a general error (HY000 or
// none) that says the connection to the server was lost are kConnection;
// HYT00, HYT01 and the cancellation 57014 kDeadline; the rest kStatement.
EDatabaseError::Kind KindOfDiagnostic(std::string_view sqlstate, std::string_view message);

// A failure of a run that ended `elapsed_seconds` after it started under a
// deadline of `timeout_seconds` (0: none): a cancellation before the
// deadline is none (an administrator's pg_cancel_backend, say) and becomes
// a statement failure saying so; any other failure is returned as it is.
EDatabaseError JudgeRunFailure(const EDatabaseError& failure, double elapsed_seconds, int timeout_seconds);

// The libpq options of every session (keyword, value): literals follow the
// standard from the first statement on, and a connection whose peer stops
// answering fails within seconds instead of waiting for ever (TCP
// keepalives, and a limit on unacknowledged data).
struct LibpqOption {
  const char* keyword;
  const char* value;
};
const std::vector<LibpqOption>& SessionOptions();
inline constexpr int kLoginTimeoutSeconds = 5;

// After connecting, in this order:
//   kLoginQuery           answered by CheckLogin (unless privileged logins
//                         are allowed);
//   kStandardLiteralsSet, then kStandardLiteralsShow answered by
//                         CheckStandardLiterals;
//   kSettingsQuery        answered by RestoreQuery, which gives the text
//                         that puts those settings back.
extern const char kLoginQuery[];
extern const char kStandardLiteralsSet[];
extern const char kStandardLiteralsShow[];
extern const char kSettingsQuery[];
// Raise kConnection when the session cannot serve.
void CheckLogin(const std::string& answer);
void CheckStandardLiterals(const std::string& answer);
std::string RestoreQuery(const std::string& settings);

// The reset after a request statement: nothing the statement could have
// left in the session stays. Session advisory locks outlive a rollback,
// settings made by SET do outside a transaction; temporary tables stay
// (the temporary table of a request lives until its transaction ends, and
// DISCARD ALL would drop it). The texts of ResetTexts run in order; the
// answer of the last one (the restore query) goes to CheckReset, which
// raises kConnection unless standard_conforming_strings is on again.
std::vector<std::string> ResetTexts(const std::string& restore_query);
void CheckReset(const std::string& answer);

// The text that makes the server stop the next statement after `seconds`
// (0: never): statement_timeout for the session outside a transaction,
// SET LOCAL inside one (it ends with the transaction). Empty when
// `session_seconds` (the session's value, -1 unknown) makes it needless:
// a deadline is set again before every statement, as the session's value
// does not survive every cancel; no deadline only once.
std::string TimeoutText(int seconds, int session_seconds, bool in_transaction);

// A request statement runs read-only: in a transaction of its own outside
// the library's transactions, in a savepoint rolled back after the run
// inside one (which may hold the temporary table it reads).
extern const char kReadOnlySavepoint[];
extern const char kReadOnlySavepointRollback[];
extern const char kReadOnlySavepointRelease[];
extern const char kReadOnlyTransaction[];
// The same for a driver that begins transactions itself: one text.
extern const char kReadOnlyBegin[];

}  // namespace shift::db::pg

#endif  // SHIFT_PLATFORM_DRIVERS_POSTGRESRULES_H_
